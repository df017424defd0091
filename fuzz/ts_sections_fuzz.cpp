// Transport streams through the tools' section reader and the gateway's
// program filter. The input's first byte is the program to cut out, its
// second picks the reader's size limit and whether sync bytes are forced;
// the rest is packets. The reader also reads every PID a PAT names for a
// program, from within its handler.
//
// Every section handed on must be a whole syntax section within the limit
// whose CRC checks, must come back the same through the packetizer, and
// must decode to what it encodes back to. The filter must write the same
// whatever the pieces it is fed in: whole packets, each one the input's or
// a PAT naming the one program alone, never a null packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "program_filter.h"
#include "ts_crc.h"
#include "ts_packet.h"
#include "ts_packetize.h"
#include "ts_psi.h"
#include "ts_sections.h"
#include "tscheck.h"

namespace {

using fuzz::check;
namespace ts = lt::ts;

constexpr size_t kPacket = ts::kPacketSize;

void check_section(const ts::Section &s, size_t limit) {
  check(s.size >= ts::kMinSyntaxSectionSize && s.size <= limit);
  check(s.size == 3u + ts::get12(s.data + 1));
  check((s.data[1] & 0x80) != 0);
  check(ts::crc32_mpeg(s.data, s.size) == 0);

  // Back into packets and out again.
  std::string packets;
  uint8_t cc = s.data[0] & 0x0F;
  ts::append_section_packets(s.pid, s.data, s.size, &cc, &packets);
  check(packets.size() == ts::section_packet_count(s.size) * kPacket);
  std::vector<uint8_t> again;
  ts::SectionReader reader(
      [&](const ts::Section &r) {
        check(again.empty() && r.pid == s.pid);
        again.assign(r.data, r.data + r.size);
      },
      limit);
  reader.add_pid(s.pid);
  reader.feed(reinterpret_cast<const uint8_t *>(packets.data()),
              packets.size());
  check(again.size() == s.size &&
        std::memcmp(again.data(), s.data, s.size) == 0);

  ts::Pat pat;
  if (ts::decode_pat(s, &pat)) {
    check(pat.programs.size() == s.body_size() / 4);
    uint8_t buf[ts::kMaxPsiSectionSize];
    size_t n = ts::encode_pat(pat, buf, sizeof(buf));
    if (s.size <= ts::kMaxPsiSectionSize) check(n == s.size);
    if (n > 0) {
      ts::Section encoded{s.pid, buf, n};
      ts::Pat back;
      check(ts::decode_pat(encoded, &back));
      check(back.transport_stream_id == pat.transport_stream_id &&
            back.version == pat.version && back.current == pat.current &&
            back.programs.size() == pat.programs.size());
      for (size_t i = 0; i < pat.programs.size(); i++)
        check(back.programs[i].number == pat.programs[i].number &&
              back.programs[i].pid == pat.programs[i].pid);
    }
  }
  ts::Pmt pmt;
  if (ts::decode_pmt(s, &pmt)) {
    check(pmt.section.size() == s.size);
    size_t end = s.size - 4;
    check(pmt.program_info.offset == 12 &&
          pmt.program_info.offset + pmt.program_info.size <= end);
    size_t at = pmt.program_info.offset + pmt.program_info.size;
    for (const ts::PmtStream &st : pmt.streams) {
      check(st.descriptors.offset == at + 5);
      at = st.descriptors.offset + st.descriptors.size;
      check(at <= end);
      ts::for_each_descriptor(
          pmt.at(st.descriptors), st.descriptors.size,
          [&](const ts::Descriptor &d) {
            check(d.data >= pmt.at(st.descriptors));
            check(d.data + d.size <=
                  pmt.at(st.descriptors) + st.descriptors.size);
          });
    }
    check(at == end);
  }
}

void read_sections(const std::vector<uint8_t> &stream, size_t limit) {
  ts::SectionReader *self = nullptr;
  ts::Pat pat;
  ts::SectionReader reader(
      [&](const ts::Section &s) {
        check_section(s, limit);
        if (s.pid == ts::kPatPid && ts::decode_pat(s, &pat))
          for (const ts::PatProgram &p : pat.programs) self->add_pid(p.pid);
      },
      limit);
  self = &reader;
  reader.add_pid(ts::kPatPid);
  reader.feed(stream.data(), stream.size());
  const ts::SectionStats &st = reader.stats();
  check(st.sections + st.crc_errors + st.dropped + st.too_long + st.malformed +
            st.no_syntax <=
        stream.size());
}

void filter(const std::vector<uint8_t> &stream, uint16_t program) {
  std::set<std::string> input;
  for (size_t at = 0; at + kPacket <= stream.size(); at += kPacket)
    input.insert(std::string(reinterpret_cast<const char *>(stream.data() + at),
                             kPacket));

  std::string whole, pieces;
  lumaserve::ProgramFilter a(program), b(program);
  a.feed(stream.data(), stream.size(), &whole);
  for (size_t at = 0; at < stream.size(); at += 3 * kPacket)
    b.feed(stream.data() + at, std::min(3 * kPacket, stream.size() - at),
           &pieces);
  check(whole == pieces);
  check(a.ready() == b.ready() && a.pmt_pid() == b.pmt_pid());
  check(!a.ready() || (a.pmt_pid() != 0 && a.pmt_pid() != ts::kNullPid));

  check(whole.size() % kPacket == 0);
  std::string pat_packets;
  for (size_t at = 0; at < whole.size(); at += kPacket) {
    const auto *p = reinterpret_cast<const uint8_t *>(whole.data() + at);
    check(ts::has_sync(p));
    uint16_t pid = ts::pid_of(p);
    check(pid != ts::kNullPid);
    if (pid == ts::kPatPid)
      pat_packets.append(whole, at, kPacket);
    else
      check(input.count(whole.substr(at, kPacket)) == 1);
  }
  // The PATs written: continuous, whole, each naming the program alone.
  lt::TsReport r =
      lt::check_ts(reinterpret_cast<const uint8_t *>(pat_packets.data()),
                   pat_packets.size());
  check(r.cc_gaps == 0 && r.repeats == 0 && r.pat_errors == 0);
  size_t pats = 0;
  ts::Pat pat;
  ts::SectionReader reader([&](const ts::Section &s) {
    check(ts::decode_pat(s, &pat));
    check(pat.programs.size() == 1 && pat.programs[0].number == program);
    uint16_t pid = pat.programs[0].pid;
    check(pid != 0 && pid != ts::kNullPid);
    pats++;
  });
  reader.add_pid(ts::kPatPid);
  reader.feed(reinterpret_cast<const uint8_t *>(pat_packets.data()),
              pat_packets.size());
  check(pats == pat_packets.size() / kPacket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 2 + 128 * kPacket) return 0;
  uint16_t program = data[0];
  uint8_t flags = data[1];
  static const size_t kLimits[] = {ts::kMaxSectionSize, ts::kMaxPsiSectionSize,
                                   200, 12};
  size_t limit = kLimits[flags & 3];
  std::vector<uint8_t> stream(data + 2, data + size);
  if (!(flags & 4))
    for (size_t at = 0; at < stream.size(); at += kPacket)
      stream[at] = ts::kSyncByte;
  read_sections(stream, limit);
  filter(stream, program);
  return 0;
}

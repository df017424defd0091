// The tools' transport-stream module: sections reassembled from packets
// laid out by hand (each case fed whole and packet by packet), the PAT and
// PMT, the program filter of the gateway and the saved-stream check of the
// demo, then the same code over broadcast captures with a reference
// decoding beside each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "program_filter.h"
#include "support/allocation_count.h"
#include "ts/ts_mux.h"
#include "ts_crc.h"
#include "ts_packet.h"
#include "ts_packetize.h"
#include "ts_psi.h"
#include "ts_sections.h"
#include "tscheck.h"

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace ts = lt::ts;
using Bytes = std::vector<uint8_t>;

// PID that read_sections listens on by default and that the packets of the single-PID reader cases
// carry; a packet built with another PID goes past that reader unread.
constexpr uint16_t kPid = 0x100;

// --- Building streams --------------------------------------------------

// A section with the syntax indicator around body, its CRC computed.
Bytes section(uint8_t table_id, uint16_t extension, uint8_t version,
              const Bytes &body, uint8_t number = 0, uint8_t last = 0) {
  // The length field counts what follows it: five more header bytes, the body and the four CRC
  // bytes. An empty body gives 9, and the section is always three bytes longer than the field
  // says, here 12.
  size_t length = 5 + body.size() + 4;
  // 0xB0 sets the syntax indicator over the top four bits of the 12-bit length, so sections up to
  // 4098 bytes can state their true length. 0xC1 sets the current bit, with the version in the
  // five bits above it: version 17 gives 0xC1 | 0x22 = 0xE3.
  Bytes s = {table_id,
             static_cast<uint8_t>(0xB0 | (length >> 8 & 0x0F)),
             static_cast<uint8_t>(length),
             static_cast<uint8_t>(extension >> 8),
             static_cast<uint8_t>(extension),
             static_cast<uint8_t>(0xC1 | (version & 0x1F) << 1),
             number,
             last};
  s.insert(s.end(), body.begin(), body.end());
  // The four zero bytes only make room. put_section_crc is given the size with them included and
  // writes the CRC over them, so body bytes must all be in place first.
  s.resize(s.size() + 4);
  ts::put_section_crc(s.data(), s.size());
  return s;
}

// A section of exactly size bytes (at least 12), its body a pattern.
Bytes sized_section(uint8_t table_id, uint16_t extension, size_t size) {
  // A size under the minimum would wrap around in unsigned arithmetic and ask for an enormous
  // body, so callers have to keep to the stated lower bound.
  Bytes body(size - ts::kMinSyntaxSectionSize);
  // Since 7 is odd, the pattern repeats only after 256 bytes, and one packet's shift of 184 bytes
  // changes every value. A piece lost, doubled or joined in the wrong place therefore shows when
  // sections are compared, and the extension keeps different sections apart.
  for (size_t i = 0; i < body.size(); i++)
    body[i] = static_cast<uint8_t>(i * 7 + extension);
  return section(table_id, extension, 1, body);
}

// One packet: an adaptation field of the given bytes (after its length)
// when there is one, then the payload, 0xFF after it to the end.
Bytes packet(uint16_t pid, bool unit_start, uint8_t cc, const Bytes &payload,
             std::optional<Bytes> adaptation = std::nullopt) {
  // Starting from 0xFF means that whatever the payload leaves free is already stuffing; nothing
  // has to be filled in afterwards.
  Bytes p(ts::kPacketSize, 0xFF);
  p[0] = ts::kSyncByte;
  p[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8 & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  // The two control bits are set independently: 0x10 for a payload, 0x20 for an adaptation field.
  // An empty payload leaves its bit clear, which is how the cases make packets of adaptation field
  // alone.
  uint8_t control = payload.empty() ? 0x00 : 0x10;
  size_t at = 4;
  // No value and an empty value differ. Without one the payload starts at byte 4; an empty field
  // still has its length byte, 0, and moves the payload to byte 5. A field of 183 bytes fills the
  // packet, as 5 + 183 = 188.
  if (adaptation) {
    control |= 0x20;
    p[4] = static_cast<uint8_t>(adaptation->size());
    std::copy(adaptation->begin(), adaptation->end(), p.begin() + 5);
    at = 5 + adaptation->size();
  }
  p[3] = static_cast<uint8_t>(control | (cc & 0x0F));
  EXPECT_LE(at + payload.size(), ts::kPacketSize);
  std::copy(payload.begin(), payload.end(), p.begin() + at);
  return p;
}

// Sections back to back on one PID as a multiplexer packs them without
// stuffing between: each packet where a section starts gets the unit-start
// flag and a pointer field to it. A section that would start on the last
// byte of a packet, where no pointer field could reach, starts the next.
std::vector<Bytes> pack(uint16_t pid, const std::vector<Bytes> &sections,
                        uint8_t *cc) {
  // The sections are first joined into one run of bytes with the offset of each start noted, so
  // the loop below can cut packets without caring which section a byte belongs to.
  Bytes stream;
  std::set<size_t> starts;
  for (const Bytes &s : sections) {
    starts.insert(stream.size());
    stream.insert(stream.end(), s.begin(), s.end());
  }
  std::vector<Bytes> packets;
  size_t pos = 0;
  while (pos < stream.size()) {
    // First section start at or after this packet's first byte. Starts before pos were already
    // announced by an earlier packet.
    auto next = starts.lower_bound(pos);
    // With no start left, a position far beyond this packet makes both comparisons below false, so
    // the packet simply carries on with the last section.
    size_t start = next == starts.end() ? stream.size() + 1000 : *next;
    Bytes payload;
    // The pointer field takes one of the 184 payload bytes, so a packet that announces a start
    // holds only 183 stream bytes, and the start has to be at pos + 182 or before.
    bool unit_start = start < pos + 183;
    // A start at exactly pos + 183 would fall on the last payload byte of a packet without a
    // pointer field. That packet takes 183 bytes and leaves its last byte 0xFF, so the section
    // opens the next packet with a pointer of 0.
    size_t take = start == pos + 183 ? 183 : unit_start ? 183 : 184;
    take = std::min(take, stream.size() - pos);
    // The pointer counts the bytes of the earlier section still to come before the new start. It
    // is 0 when the section begins right after the pointer field and at most 182.
    if (unit_start) payload.push_back(static_cast<uint8_t>(start - pos));
    payload.insert(payload.end(), stream.begin() + pos,
                   stream.begin() + pos + take);
    // The counter is used first and stepped after, modulo 16, and is left at the next value. A
    // caller that keeps its variable can continue the same PID over several calls without a gap.
    packets.push_back(packet(pid, unit_start, *cc, payload));
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
    pos += take;
  }
  return packets;
}

Bytes concat(const std::vector<Bytes> &packets) {
  Bytes all;
  for (const Bytes &p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A PMT of the program: the PCR PID, then (type, PID, descriptor bytes)
// for each stream.
struct StreamSpec {
  uint8_t type;
  uint16_t pid;
  // Descriptors already encoded, tag and size included; pmt() only puts their total length in
  // front.
  Bytes descriptors;
};

Bytes pmt(uint16_t program, uint16_t pcr_pid, const Bytes &program_info,
          const std::vector<StreamSpec> &streams, uint8_t version = 1) {
  // PIDs take 13 bits under three reserved ones and lengths 12 bits under four, hence 0xE0 and
  // 0xF0. Program info of 306 bytes, 0x132, is written as 0xF1 0x32.
  Bytes body = {static_cast<uint8_t>(0xE0 | pcr_pid >> 8),
                static_cast<uint8_t>(pcr_pid),
                static_cast<uint8_t>(0xF0 | program_info.size() >> 8),
                static_cast<uint8_t>(program_info.size())};
  body.insert(body.end(), program_info.begin(), program_info.end());
  // Each stream is a five-byte entry followed by its descriptors, so the decoder can only find the
  // next entry by trusting the length in this one. The Pmt cases further down edit that length.
  for (const StreamSpec &s : streams) {
    body.push_back(s.type);
    body.push_back(static_cast<uint8_t>(0xE0 | s.pid >> 8));
    body.push_back(static_cast<uint8_t>(s.pid));
    body.push_back(static_cast<uint8_t>(0xF0 | s.descriptors.size() >> 8));
    body.push_back(static_cast<uint8_t>(s.descriptors.size()));
    body.insert(body.end(), s.descriptors.begin(), s.descriptors.end());
  }
  return section(ts::kPmtTableId, program, version, body);
}

Bytes pat(uint16_t stream_id,
          const std::vector<std::pair<uint16_t, uint16_t>> &programs,
          uint8_t version = 1) {
  Bytes body;
  // Four bytes for each entry, in the order given. Program number 0 is written like the others,
  // though its PID is that of the network table and not of a PMT.
  for (auto [number, pid] : programs) {
    body.push_back(static_cast<uint8_t>(number >> 8));
    body.push_back(static_cast<uint8_t>(number));
    body.push_back(static_cast<uint8_t>(0xE0 | pid >> 8));
    body.push_back(static_cast<uint8_t>(pid));
  }
  return section(ts::kPatTableId, stream_id, version, body);
}

// A descriptor of the tag whose bytes are a pattern.
Bytes descriptor(uint8_t tag, uint8_t size) {
  Bytes d = {tag, size};
  for (uint8_t i = 0; i < size; i++) d.push_back(static_cast<uint8_t>(tag + i));
  return d;
}

// A PMT long enough to take three packets.
Bytes long_pmt(uint16_t program, uint16_t first_pid) {
  Bytes info;
  // Three descriptors of 102 bytes with their headers make 306 bytes of program info. With streams
  // of 67 and 97 bytes the body is 474 and the section 486 bytes, more than the 367 that two
  // packets hold.
  for (int i = 0; i < 3; i++) {
    Bytes d = descriptor(static_cast<uint8_t>(0x80 + i), 100);
    info.insert(info.end(), d.begin(), d.end());
  }
  Bytes pmt_section =
      pmt(program, first_pid, info,
          {{0x02, first_pid, descriptor(0x02, 60)},
           {0x81, static_cast<uint16_t>(first_pid + 1), descriptor(0x05, 90)}});
  // Callers count on three packets, for instance the nine PMT packets expected from three rounds,
  // so a change to the sizes above fails here first.
  EXPECT_EQ(ts::section_packet_count(pmt_section.size()), 3u);
  return pmt_section;
}

std::vector<Bytes> es_packets(uint16_t pid, int count, uint8_t *cc) {
  std::vector<Bytes> out;
  for (int i = 0; i < count; i++) {
    // Only the first packet of each call has the unit-start flag, and the payload is the packet's
    // index, so equal runs come out of each call apart from the counter.
    out.push_back(
        packet(pid, i == 0, *cc, Bytes(184, static_cast<uint8_t>(i))));
    *cc = static_cast<uint8_t>((*cc + 1) & 0x0F);
  }
  return out;
}

std::string as_string(const Bytes &b) {
  return std::string(b.begin(), b.end());
}

// --- Reading them ------------------------------------------------------

struct Read {
  std::vector<std::pair<uint16_t, Bytes>> sections;
  ts::SectionStats stats;
};

Read read_sections(const std::vector<Bytes> &packets, bool whole,
                   std::set<uint16_t> pids = {kPid},
                   size_t limit = ts::kMaxSectionSize) {
  Read r;
  // The bytes are copied out in the handler because the reader is local and is gone by the time
  // the result is compared.
  ts::SectionReader reader(
      [&](const ts::Section &s) {
        r.sections.emplace_back(s.pid, Bytes(s.data, s.data + s.size));
      },
      limit);
  for (uint16_t pid : pids) reader.add_pid(pid);
  // The two ways of feeding go through different entry points, one buffer of many packets against
  // one packet at a time, and have to give the same sections and counts.
  if (whole) {
    Bytes all = concat(packets);
    reader.feed(all.data(), all.size());
  } else {
    for (const Bytes &p : packets) reader.feed_packet(p.data());
  }
  r.stats = reader.stats();
  return r;
}

struct ReaderCase {
  std::string name;
  std::vector<Bytes> packets;
  std::vector<Bytes> expected;
  ts::SectionStats stats;  // sections is the size of expected
  size_t limit = ts::kMaxSectionSize;
};

std::vector<ReaderCase> reader_cases() {
  std::vector<ReaderCase> cases;
  // The reference returned lets a case set its expected counts in the same statement. It points
  // into the vector, so it must not be used after the next add, which may move the elements.
  auto add = [&](std::string name, std::vector<Bytes> packets,
                 std::vector<Bytes> expected) -> ReaderCase & {
    cases.push_back(ReaderCase{std::move(name),
                               std::move(packets),
                               std::move(expected),
                               {},
                               ts::kMaxSectionSize});
    return cases.back();
  };
  uint8_t cc = 0;
  {
    Bytes p = long_pmt(1, 0x101);
    cc = 0;
    add("PmtSpanningThreePackets", pack(kPid, {p}, &cc), {p});
  }
  {
    // The pointer field and 60 + 70 bytes fit the 184 of one payload. Only the first start is
    // named by the pointer; the reader has to find the second from the length of the first.
    Bytes a = sized_section(0x40, 1, 60), b = sized_section(0x41, 2, 70);
    cc = 0;
    auto packets = pack(kPid, {a, b}, &cc);
    EXPECT_EQ(packets.size(), 1u);
    add("TwoSectionsInOnePacket", packets, {a, b});
  }
  // The first packet holds 183 bytes of the first section; the second
  // ends it and starts the next on its last byte or two, or the next
  // starts the third packet.
  for (auto [name, first] : {std::pair<const char *, size_t>{
                                 "SectionSplitRightAfterThePointerField", 365},
                             {"HeaderSplitAfterTwoBytes", 364},
                             {"SectionStartingThePacketAfter", 366}}) {
    // With 365 bytes the second packet has pointer 182 and ends with one byte of b; with 364 the
    // pointer is 181 and two bytes of b fit, so its length field is cut in half. With 366 the
    // start would be at 183 + 183, and b moves to the third packet.
    Bytes a = sized_section(0x42, 3, first), b = sized_section(0x43, 4, 300);
    cc = 0;
    add(name, pack(kPid, {a, b}, &cc), {a, b});
  }
  {
    // The first section takes three packets; the next starts in the third.
    Bytes a = sized_section(0x44, 5, 500), b = sized_section(0x45, 6, 40);
    // The packets hold 183 bytes, 184 bytes, then the last 133 of a with pointer 133 in front of
    // b. The third packet's pointer is what lets the reader take up b in the cases where a is
    // broken.
    cc = 0;
    auto packets = pack(kPid, {a, b}, &cc);
    EXPECT_EQ(packets.size(), 3u);
    // The counters then run 0, 2. The start of a cannot be joined to its end, so a is dropped
    // once, and the pointer of the last packet still leads to b.
    auto lost = packets;
    lost.erase(lost.begin() + 1);
    add("LostPacketInTheMiddle", lost, {b}).stats.dropped = 1;
    // The copy has the same counter and bytes as the packet before it. It has to be counted but
    // not added to the section; otherwise a would have 184 bytes too many.
    auto repeated = packets;
    repeated.insert(repeated.begin() + 1, packets[1]);
    add("DuplicatePacket", repeated, {a, b}).stats.duplicates = 1;
    // 0x80 in the second header byte is the transport error flag. The packet's contents cannot be
    // relied on, so the outcome is the same as if it had been lost.
    auto in_error = packets;
    in_error[1][1] |= 0x80;
    add("TransportErrorInTheMiddle", in_error, {b}).stats.dropped = 1;
    // The later position is filled first so that the earlier insertion does not shift it. The
    // strangers' counters, 3 and 5, fit neither each other nor this PID's, and no count may change
    // because of them.
    auto interleaved = packets;
    interleaved.insert(interleaved.begin() + 2,
                       packet(0x200, true, 5, Bytes(184, 0x00)));
    interleaved.insert(interleaved.begin() + 1,
                       packet(0x200, false, 3, Bytes(184, 0x47)));
    add("OtherPidsBetween", interleaved, {a, b});
  }
  {
    // The packet lost also started the next section; what follows it
    // belongs to that one, not to the section being collected.
    Bytes a = sized_section(0x56, 21, 300), b = sized_section(0x57, 22, 300),
          c = sized_section(0x58, 23, 40);
    cc = 0;
    // Packet 1 has the end of a and, after pointer 117, the start of b. Packet 2 is the middle of
    // b with no unit start, and packet 3 has pointer 50 to c. Without packet 1, neither a nor b
    // can be completed, but only a had been begun, so one drop is counted.
    auto packets = pack(kPid, {a, b, c}, &cc);
    EXPECT_EQ(packets.size(), 4u);
    packets.erase(packets.begin() + 1);
    add("LostPacketHoldingTheNextStart", packets, {c}).stats.dropped = 1;
  }
  {
    Bytes a = sized_section(0x46, 7, 500), b = sized_section(0x47, 8, 40);
    cc = 0;
    auto first = pack(kPid, {a}, &cc);
    cc = 1;  // no packet missing between
    // The counter follows on correctly, so only the unit start with pointer 0 tells the reader
    // that the section of 500 bytes stopped after 183. It has to give up a and begin b in the same
    // packet.
    auto second = pack(kPid, {b}, &cc);
    add("NextSectionBeforeThisOneEnds", {first[0], second[0]}, {b})
        .stats.dropped = 1;
  }
  {
    Bytes a = sized_section(0x48, 9, 100), b = sized_section(0x49, 10, 40);
    Bytes bad = a;
    // One bit of the body is flipped and the CRC left as it was. The length is still right, so the
    // reader can step over the bad section and find b behind it.
    bad[50] ^= 0x01;
    cc = 0;
    add("BadCrc", pack(kPid, {bad, b}, &cc), {b}).stats.crc_errors = 1;
  }
  {
    // After 0xFF the rest of the packet is stuffing, even bytes that look
    // like a whole section with its CRC.
    Bytes a = sized_section(0x4A, 11, 50), fake = sized_section(0x4B, 12, 30),
          b = sized_section(0x4C, 13, 40);
    Bytes payload = {0};
    payload.insert(payload.end(), a.begin(), a.end());
    payload.push_back(0xFF);
    payload.insert(payload.end(), fake.begin(), fake.end());
    Bytes next = {0};
    next.insert(next.end(), b.begin(), b.end());
    add("StuffingEndsThePacket",
        {packet(kPid, true, 0, payload), packet(kPid, true, 1, next)}, {a, b});
  }
  {
    // A PCR in front of the payload, a packet of adaptation field alone
    // (which does not step the counter) and an adaptation field of no
    // bytes but its length.
    Bytes a = sized_section(0x4D, 14, 300);
    // A flags byte and six PCR bytes make an adaptation field of seven, so the payload starts at
    // byte 12 and has 176 bytes: the pointer field and the first 175 of the section. The other 125
    // come in the last packet.
    Bytes pcr = {0x10, 1, 2, 3, 4, 5, 6};
    Bytes first = {0};
    first.insert(first.end(), a.begin(), a.begin() + 175);
    Bytes rest(a.begin() + 175, a.end());
    add("AdaptationFieldBeforeThePayload",
        {packet(kPid, true, 4, first, pcr),
         packet(kPid, false, 4, {}, Bytes(183, 0xFF)),
         packet(kPid, false, 5, rest, Bytes{})},
        {a});
  }
  {
    Bytes longest = sized_section(0x80, 15, ts::kMaxSectionSize);
    cc = 14;  // the counter wraps on the way
    add("LongestSectionAcrossTwentyThreePackets", pack(kPid, {longest}, &cc),
        {longest});
  }
  {
    // The section is two bytes over the reader's limit. It has to be refused from its length yet
    // measured correctly, or b behind it would not be found.
    Bytes too_long = sized_section(0x81, 16, ts::kMaxSectionSize + 2);
    Bytes b = sized_section(0x82, 17, 40);
    cc = 0;
    add("SectionLongerThanTheLimit", pack(kPid, {too_long, b}, &cc), {b})
        .stats.too_long = 1;
    Bytes over = sized_section(0x83, 18, 1500);
    cc = 0;
    // The refused section comes both before and after b, so the count of 2 also covers one reached
    // after a good section. The reference is used up before the next add.
    ReaderCase &c = add("SectionLongerThanALowerLimit",
                        pack(kPid, {over, b, over}, &cc), {b});
    c.stats.too_long = 2;
    c.limit = 1024;
  }
  {
    // A time table without the syntax indicator (and so without a CRC)
    // is read past; the section after it is taken.
    Bytes short_section = {0x70, 0x70, 0x05, 1, 2, 3, 4, 5};
    Bytes b = sized_section(0x84, 19, 40);
    cc = 0;
    // The second byte, 0x70, has the top bit clear, and the length of 5 makes the section 8 bytes
    // in all. The reader needs that length to reach b in the same packet, even though it does not
    // hand the short section over.
    add("SectionWithoutSyntaxIndicator", pack(kPid, {short_section, b}, &cc),
        {b})
        .stats.no_syntax = 1;
  }
  {
    Bytes b = sized_section(0x85, 20, 40);
    // The payload is the pointer field and 183 bytes, so 182 is the largest pointer that still
    // names a byte in the packet; 183 names the first byte after it. The next packet starts
    // cleanly and shows that the reader goes on.
    Bytes bad_pointer = {183};
    bad_pointer.resize(184, 0x00);
    Bytes next = {0};
    next.insert(next.end(), b.begin(), b.end());
    add("PointerFieldPastThePacket",
        {packet(kPid, true, 0, bad_pointer), packet(kPid, true, 1, next)}, {b})
        .stats.malformed = 1;
  }
  return cases;
}

TEST(SectionReader, TableOfCasesFedWholeAndPacketByPacket) {
  for (const ReaderCase &c : reader_cases()) {
    for (bool whole : {true, false}) {
      SCOPED_TRACE(c.name + (whole ? ", whole" : ", packet by packet"));
      Read r = read_sections(c.packets, whole, {kPid}, c.limit);
      // This has to stop the case before the loop, which indexes both lists by the same number.
      ASSERT_EQ(r.sections.size(), c.expected.size());
      for (size_t i = 0; i < c.expected.size(); i++) {
        EXPECT_EQ(r.sections[i].first, kPid);
        EXPECT_EQ(r.sections[i].second, c.expected[i]) << "section " << i;
      }
      // The number of sections comes from the expected list, the other counts from the case.
      // Counts a case does not set stay zero and are compared too, so a fault the reader counts
      // without cause fails the test.
      EXPECT_EQ(r.stats.sections, c.expected.size());
      EXPECT_EQ(r.stats.dropped, c.stats.dropped);
      EXPECT_EQ(r.stats.crc_errors, c.stats.crc_errors);
      EXPECT_EQ(r.stats.too_long, c.stats.too_long);
      EXPECT_EQ(r.stats.duplicates, c.stats.duplicates);
      EXPECT_EQ(r.stats.no_syntax, c.stats.no_syntax);
      EXPECT_EQ(r.stats.malformed, c.stats.malformed);
    }
  }
}

TEST(SectionReader, PidsInterleavedAreReadEachOnItsOwn) {
  Bytes a = sized_section(0x50, 1, 600), b = sized_section(0x51, 2, 450);
  // The counters start at different values, so a reader that kept a single counter for both PIDs
  // would see gaps at nearly each change of PID.
  uint8_t cc_a = 3, cc_b = 9;
  auto pa = pack(0x100, {a, a}, &cc_a);
  auto pb = pack(0x200, {b}, &cc_b);
  std::vector<Bytes> mixed;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    if (i < pa.size()) mixed.push_back(pa[i]);
    if (i < pb.size()) mixed.push_back(pb[i]);
  }
  Read r = read_sections(mixed, false, {0x100, 0x200});
  ASSERT_EQ(r.sections.size(), 3u);
  // Sections of the two PIDs finish in an order that depends on the mixing, so order is ignored. A
  // plain set would also merge the two copies of a and hide the loss of one.
  std::multiset<std::pair<uint16_t, Bytes>> got(r.sections.begin(),
                                                r.sections.end());
  EXPECT_EQ(got, (std::multiset<std::pair<uint16_t, Bytes>>{
                     {0x100, a}, {0x100, a}, {0x200, b}}));
}

TEST(SectionReader, ManyPidsRemovedAndAddedAgainEachKeepTheirOwn) {
  // As many PIDs as a week of guide tables; removing half and adding
  // others reuses their places, and a section half read on a removed PID
  // does not carry over to the PID that takes its place.
  std::vector<std::pair<uint16_t, Bytes>> got;
  ts::SectionReader reader([&](const ts::Section &s) {
    got.emplace_back(s.pid, Bytes(s.data, s.data + s.size));
  });
  for (uint16_t pid = 0x100; pid < 0x100 + 150; pid++) reader.add_pid(pid);
  Bytes big = sized_section(0x50, 7, 400);
  uint8_t cc = 0;
  // 400 bytes take three packets and only the first is fed, so the PID is removed while a section
  // is still being collected on it.
  auto half = pack(0x101, {big}, &cc);
  reader.feed_packet(half[0].data());
  // This removes the odd offsets, 75 of the 150 PIDs, and the next loop adds exactly 75 new ones.
  for (uint16_t pid = 0x101; pid < 0x100 + 150; pid += 2)
    reader.remove_pid(pid);
  for (uint16_t pid = 0x1000; pid < 0x1000 + 75; pid++) reader.add_pid(pid);
  EXPECT_FALSE(reader.has_pid(0x101));
  EXPECT_TRUE(reader.has_pid(0x100));
  EXPECT_TRUE(reader.has_pid(0x1000 + 74));
  EXPECT_FALSE(reader.has_pid(0x2000)) << "past the last PID";
  // PIDs have 13 bits, so 0x1FFF is the highest. Adding 0x2000 must have no effect, and asking for
  // it must simply give false.
  reader.add_pid(0x2000);
  EXPECT_FALSE(reader.has_pid(0x2000));
  // The rest of the half-read section, now on a PID that took its place,
  // is no section.
  Bytes tail = half[1];
  // Rewrites the PID of the second packet to 0x1000 and keeps its flags and counter. To a reader
  // that had kept the old state it would look like the proper continuation of the half-read
  // section.
  tail[1] = static_cast<uint8_t>((tail[1] & 0xE0) | 0x10);
  tail[2] = 0x00;
  reader.feed_packet(tail.data());
  EXPECT_TRUE(got.empty());
  std::vector<std::pair<uint16_t, Bytes>> want;
  // 0x101 is fed as well although it was removed; nothing may come of it. On 0x1000 the counter
  // steps back from 1 to 0 here, and the section must still be read because its first packet is a
  // unit start.
  for (uint16_t pid : {0x100, 0x102, 0x1000, 0x1000 + 74, 0x101}) {
    Bytes s = sized_section(0x51, pid, 200);
    uint8_t c = 0;
    for (const Bytes &p : pack(pid, {s}, &c)) reader.feed_packet(p.data());
    if (reader.has_pid(pid)) want.emplace_back(pid, s);
  }
  EXPECT_EQ(got, want);
  // The wanted list depends on has_pid, so a has_pid that was wrong in the same way as the reader
  // could make both lists agree. The fixed number, four of the five PIDs, rules that out.
  EXPECT_EQ(want.size(), 4u);
}

TEST(SectionReader, HandlerMayChangeThePidsItReads) {
  // Two sections share a packet; the handler stops reading the PID at the
  // first and starts another, whose packets then count.
  Bytes a = sized_section(0x52, 1, 40), b = sized_section(0x53, 2, 40);
  uint8_t cc = 0;
  auto first = pack(0x100, {a, b}, &cc);
  cc = 0;
  auto second = pack(0x300, {b}, &cc);
  std::vector<Bytes> got;
  // The handler needs the reader, which is not yet constructed when the lambda is written. The
  // pointer is set before the first packet is fed and the handler is called.
  ts::SectionReader *self = nullptr;
  ts::SectionReader reader([&](const ts::Section &s) {
    got.emplace_back(s.data, s.data + s.size);
    if (s.pid == 0x100) {
      self->remove_pid(0x100);
      self->add_pid(0x300);
    }
  });
  self = &reader;
  reader.add_pid(0x100);
  reader.feed_packet(first[0].data());
  reader.feed_packet(second[0].data());
  // The b here is the one from PID 0x300. Had the reader gone on with the rest of the first packet
  // after its PID was removed, b would appear twice.
  EXPECT_EQ(got, (std::vector<Bytes>{a, b}));
  EXPECT_FALSE(reader.has_pid(0x100));
  EXPECT_TRUE(reader.has_pid(0x300));
}

TEST(SectionReader, PacketizedSectionsComeBackWhole) {
  // Section size: packets; a section takes one byte less of the first
  // packet, for the pointer field.
  const std::pair<size_t, size_t> sizes[] = {{12, 1},   {182, 1},  {183, 1},
                                             {184, 2},  {367, 2},  {368, 3},
                                             {1024, 6}, {4096, 23}};
  // The sizes sit on both sides of each step: 183 bytes fill one packet, 183 + 184 = 367 fill two,
  // and one byte more needs another. The last, 4096, takes the first packet and 22 more.
  for (auto [size, count] : sizes) {
    SCOPED_TRACE(size);
    Bytes s = sized_section(0x60, static_cast<uint16_t>(size), size);
    // Starting from 15 makes the counter wrap even for a section of one packet, after which it
    // must be 0.
    uint8_t cc = 15;
    std::string out;
    ts::append_section_packets(kPid, s.data(), s.size(), &cc, &out);
    EXPECT_EQ(ts::section_packet_count(size), count);
    ASSERT_EQ(out.size(), count * ts::kPacketSize);
    EXPECT_EQ(cc, (15 + count) & 0x0F);
    std::vector<Bytes> packets;
    for (size_t at = 0; at < out.size(); at += ts::kPacketSize)
      packets.emplace_back(out.begin() + at, out.begin() + at + 188);
    EXPECT_EQ(packets[0][1] & 0x40, 0x40);
    EXPECT_EQ(packets[0][4], 0) << "pointer field";
    for (size_t i = 1; i < packets.size(); i++)
      EXPECT_EQ(packets[i][1] & 0x40, 0) << "packet " << i;
    // Payload room of all packets less the pointer field and the section. For 184 bytes that is 2
    // * 184 - 1 - 184 = 183 bytes of stuffing; for 183 bytes it is 0 and the comparison is between
    // two empty ranges.
    size_t stuffing = count * 184 - 1 - size;
    EXPECT_EQ(Bytes(packets.back().end() - stuffing, packets.back().end()),
              Bytes(stuffing, 0xFF));
    Read r = read_sections(packets, true);
    ASSERT_EQ(r.sections.size(), 1u);
    EXPECT_EQ(r.sections[0].second, s);
  }
}

// --- Packets and the CRC ------------------------------------------------

TEST(Crc32Mpeg, CheckValueAndSectionsCheckToZero) {
  // The nine digits are the customary input for comparing CRC variants, and the value is the
  // published one for CRC-32/MPEG-2. With no input the register keeps its starting value, all
  // ones, and the null pointer is not read.
  const char *digits = "123456789";
  EXPECT_EQ(ts::crc32_mpeg(reinterpret_cast<const uint8_t *>(digits), 9),
            0x0376E6E7u);
  EXPECT_EQ(ts::crc32_mpeg(nullptr, 0), 0xFFFFFFFFu);
  Bytes s = pat(1, {{1, 0x100}});
  // Running the CRC over a section together with its own stored CRC leaves zero, which lets a
  // reader check a section without taking the stored value apart.
  EXPECT_EQ(ts::crc32_mpeg(s.data(), s.size()), 0u);
  // The CRC is stored most significant byte first.
  uint32_t crc = ts::crc32_mpeg(s.data(), s.size() - 4);
  EXPECT_EQ(s[s.size() - 4], crc >> 24);
  EXPECT_EQ(s[s.size() - 1], crc & 0xFF);
}

TEST(Packet, HeaderFieldsAndPayload) {
  struct Case {
    const char *name;
    Bytes packet;
    bool valid;
    size_t payload_offset;  // 0: no payload
  };
  Bytes bad = packet(0x1ABC, false, 0, Bytes(1, 0), Bytes(182, 0));
  // The header still promises a payload, but a field of 183 bytes after its length byte reaches
  // the end of the packet at 5 + 183 = 188. That contradiction is what makes the packet invalid,
  // unlike the case with no payload flag.
  bad[4] = 183;
  // The PID 0x1ABC has bits in both header bytes, so a reader that lost the upper part or took the
  // flags for part of it would give another number.
  const Case cases[] = {
      {"PayloadOnly", packet(0x1ABC, true, 9, Bytes(184, 1)), true, 4},
      {"AdaptationFieldOfLengthZero", packet(0x1ABC, true, 9, {1}, Bytes{}),
       true, 5},
      {"AdaptationFieldLeavingOneByte",
       packet(0x1ABC, true, 9, {1}, Bytes(182, 0)), true, 187},
      {"AdaptationFieldOnly", packet(0x1ABC, true, 9, {}, Bytes(183, 0)), true,
       0},
      {"AdaptationFieldPastThePacket", bad, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t *p = c.packet.data();
    EXPECT_TRUE(ts::has_sync(p));
    EXPECT_EQ(ts::pid_of(p), 0x1ABC);
    ts::Payload payload = ts::payload_of(p);
    EXPECT_EQ(payload.valid, c.valid);
    // Payload cannot start before byte 4, which leaves 0 free to mean none. A packet of adaptation
    // field alone is valid with an empty payload, so validity and size are checked apart.
    if (c.payload_offset) {
      EXPECT_TRUE(ts::unit_start(p));
      EXPECT_EQ(ts::continuity_counter(p), 9);
      EXPECT_EQ(payload.data, p + c.payload_offset);
      EXPECT_EQ(payload.size, ts::kPacketSize - c.payload_offset);
    } else {
      EXPECT_EQ(payload.size, 0u);
    }
  }
}

// --- PAT and PMT ---------------------------------------------------------

ts::Section view(const Bytes &s, size_t size = 0) {
  ts::Section v;
  v.pid = 0;
  v.data = s.data();
  // The section only points at the bytes, so the vector has to outlive it. A size other than 0
  // lets a case claim fewer bytes than the section's own length field states.
  v.size = size ? size : s.size();
  return v;
}

TEST(Pat, TableOfCases) {
  Bytes no_syntax = pat(1, {{1, 0x100}});
  // Clears the syntax indicator, the top bit of the second byte, and leaves the rest of the table
  // as it was.
  no_syntax[1] &= 0x7F;
  Bytes three = pat(7, {{0, 0x10}, {1, 0x100}, {2, 0x1FFE}});
  struct Case {
    const char *name;
    Bytes section;
    size_t size;  // 0: the section's
    bool ok;
    std::vector<std::pair<uint16_t, uint16_t>> programs;
  };
  // Each refused case breaks one thing: three body bytes where an entry needs four, the table id
  // of a PMT over a proper entry, a view four bytes shorter than the length field says, and the
  // missing syntax indicator.
  const Case cases[] = {
      {"NetworkPidAndTwoPrograms",
       three,
       0,
       true,
       {{0, 0x10}, {1, 0x100}, {2, 0x1FFE}}},
      {"NoPrograms", pat(1, {}), 0, true, {}},
      {"EntryCutShort", section(0, 1, 1, {0, 1, 0xE1}), 0, false, {}},
      {"NotAPat",
       section(ts::kPmtTableId, 1, 1, {0, 1, 0xE1, 0}),
       0,
       false,
       {}},
      {"LengthPastTheSection", three, three.size() - 4, false, {}},
      {"NoSyntaxIndicator", no_syntax, 0, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ts::Pat out;
    ASSERT_EQ(ts::decode_pat(view(c.section, c.size), &out), c.ok);
    if (!c.ok) continue;
    std::vector<std::pair<uint16_t, uint16_t>> got;
    for (const auto &p : out.programs) got.emplace_back(p.number, p.pid);
    EXPECT_EQ(got, c.programs);
  }
  ts::Pat out;
  ASSERT_TRUE(ts::decode_pat(view(three), &out));
  EXPECT_EQ(out.transport_stream_id, 7);
  EXPECT_EQ(out.version, 1);
  EXPECT_TRUE(out.current);
  // pmt_pid answers 0 for a program that is not listed, and gives the same for program 0, whose
  // entry is present but leads to no PMT. Callers can treat both as having no PMT.
  EXPECT_EQ(out.pmt_pid(2), 0x1FFE);
  EXPECT_EQ(out.pmt_pid(0), 0) << "program 0 names the network PID";
  EXPECT_EQ(out.pmt_pid(3), 0);
}

TEST(Pat, EncodedAsDecoded) {
  ts::Pat in;
  in.transport_stream_id = 0x1234;
  in.version = 17;
  in.programs = {{0, 0x10}, {3, 0x1FFE}, {0xFFFF, 0x20}};
  uint8_t buf[64];
  size_t n = ts::encode_pat(in, buf, sizeof(buf));
  // Eight header bytes, three entries of four and the CRC make 24. The last check offers 23 bytes,
  // one too few, and expects 0 instead of a table cut short.
  ASSERT_EQ(n, 24u);
  EXPECT_EQ(ts::crc32_mpeg(buf, n), 0u);
  Bytes s(buf, buf + n);
  EXPECT_EQ(s, pat(0x1234, {{0, 0x10}, {3, 0x1FFE}, {0xFFFF, 0x20}}, 17));
  ts::Pat out;
  ASSERT_TRUE(ts::decode_pat(view(s), &out));
  EXPECT_EQ(out.transport_stream_id, 0x1234);
  EXPECT_EQ(out.version, 17);
  EXPECT_EQ(out.programs.size(), 3u);
  EXPECT_EQ(ts::encode_pat(in, buf, 23), 0u) << "no room";
}

TEST(Pmt, TableOfCases) {
  Bytes info = descriptor(0x09, 4);
  Bytes es1 = descriptor(0x0A, 4);
  Bytes es2 = descriptor(0x05, 4);
  es2.insert(es2.end(), es1.begin(), es1.end());
  Bytes full = pmt(3, 0x31, info, {{0x02, 0x31, es1}, {0x81, 0x34, es2}}, 2);
  // Lengths that run past the section, each edited in with the CRC redone.
  auto edited = [](Bytes s, size_t at, uint8_t value) {
    // The CRC is computed again after the edit, so a refusal has to come from the length that was
    // changed and not from a checksum that no longer fits.
    s[at] = value;
    ts::put_section_crc(s.data(), s.size());
    return s;
  };
  // Byte 11 is the low half of the program info length: eight header bytes, two for the PCR PID,
  // then the two of the length. 0xFF claims 255 bytes, far more than the section has.
  Bytes info_past = edited(full, 11, 0xFF);
  // The first stream entry starts at 12 + 6 = 18, after the program info, and the low byte of its
  // descriptor length is the fifth of the entry, at 22.
  Bytes es_past = edited(full, 12 + info.size() + 4, 0xFF);
  Bytes cut = pmt(3, 0x31, {}, {});
  // Three bytes go in before the CRC, where a stream entry needs five. The length is then
  // corrected to 19 - 3 = 16 and the CRC redone, so the short entry is the only thing wrong.
  cut.insert(cut.end() - 4, {0x02, 0xE0, 0x31});
  cut[2] = static_cast<uint8_t>(cut.size() - 3);
  ts::put_section_crc(cut.data(), cut.size());
  struct Case {
    const char *name;
    Bytes section;
    bool ok;
  };
  const Case cases[] = {
      {"ProgramInfoAndTwoStreams", full, true},
      {"NoStreamsAndNoPcr", pmt(4, ts::kNullPid, {}, {}), true},
      {"ProgramInfoPastTheSection", info_past, false},
      {"StreamInfoPastTheSection", es_past, false},
      {"StreamEntryCutShort", cut, false},
      {"NotAPmt", pat(1, {{1, 0x100}}), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ts::Pmt out;
    EXPECT_EQ(ts::decode_pmt(view(c.section), &out), c.ok);
  }

  ts::Pmt out;
  ASSERT_TRUE(ts::decode_pmt(view(full), &out));
  EXPECT_EQ(out.program_number, 3);
  EXPECT_EQ(out.version, 2);
  EXPECT_EQ(out.pcr_pid, 0x31);
  // The decoded table holds ranges, and at() turns one into a pointer that is read through the
  // same Pmt, so that object must stay alive while descriptors are looked at.
  EXPECT_EQ(Bytes(out.at(out.program_info),
                  out.at(out.program_info) + out.program_info.size),
            info);
  ASSERT_EQ(out.streams.size(), 2u);
  EXPECT_EQ(out.streams[0].type, 0x02);
  EXPECT_EQ(out.streams[0].pid, 0x31);
  EXPECT_EQ(out.streams[1].type, 0x81);
  EXPECT_EQ(out.streams[1].pid, 0x34);
  std::vector<std::pair<int, int>> tags;
  EXPECT_TRUE(ts::for_each_descriptor(
      out.at(out.streams[1].descriptors), out.streams[1].descriptors.size,
      [&](const ts::Descriptor &d) { tags.emplace_back(d.tag, d.size); }));
  EXPECT_EQ(tags, (std::vector<std::pair<int, int>>{{0x05, 4}, {0x0A, 4}}));
  // A descriptor that runs past its loop.
  Bytes loop = {0x05, 4, 1, 2, 3, 4, 0x0A, 9, 1};
  // The second descriptor claims nine bytes where one is left. The walk must report failure, yet
  // the whole descriptor before it has already been passed to the callback, so a caller cannot
  // take the callbacks alone as success.
  tags.clear();
  EXPECT_FALSE(ts::for_each_descriptor(
      loop.data(), loop.size(),
      [&](const ts::Descriptor &d) { tags.emplace_back(d.tag, d.size); }));
  EXPECT_EQ(tags, (std::vector<std::pair<int, int>>{{0x05, 4}}));
}

// --- The program filter ---------------------------------------------------

std::map<uint16_t, int> pid_counts(const std::string &ts_bytes) {
  std::map<uint16_t, int> counts;
  // A remainder shorter than a packet at the end is left out, and an empty string gives an empty
  // map.
  for (size_t at = 0; at + 188 <= ts_bytes.size(); at += 188)
    counts[ts::pid_of(reinterpret_cast<const uint8_t *>(&ts_bytes[at]))]++;
  return counts;
}

std::set<uint16_t> pids_of(const std::string &ts_bytes) {
  std::set<uint16_t> pids;
  for (auto [pid, n] : pid_counts(ts_bytes)) pids.insert(pid);
  return pids;
}

// The PATs the filter wrote, decoded.
std::vector<ts::Pat> pats_of(const std::string &ts_bytes) {
  std::vector<ts::Pat> pats;
  // The output is read back with the same SectionReader, so a PAT written with a wrong CRC would
  // be missing from the list and not just look odd.
  ts::SectionReader reader([&](const ts::Section &s) {
    ts::Pat p;
    if (ts::decode_pat(s, &p)) pats.push_back(p);
  });
  reader.add_pid(ts::kPatPid);
  reader.feed(reinterpret_cast<const uint8_t *>(ts_bytes.data()),
              ts_bytes.size());
  return pats;
}

bool have(const char *tool) {
  // The shell's own lookup is used, with its output thrown away; a status of 0 means the tool was
  // found on the path.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

std::string output_of(const std::string &cmd) {
  std::string out;
  // If the command cannot be started the result is an empty string. The exit status is not looked
  // at, so callers judge by the text alone.
  if (FILE *f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// A multiplex of two programs: PAT, program 1's PMT (given), program 2's,
// each program's streams and null packets, over and over.
std::vector<Bytes> two_programs(
    const Bytes &pmt1, int rounds,
    const Bytes &pat_section = pat(9, {{1, 0x100}, {2, 0x200}})) {
  Bytes pmt2 = pmt(2, 0x201, {}, {{0x02, 0x201, {}}});
  // The counters live outside the rounds, so each PID counts on from one round to the next and a
  // gap in the filter's output would have to come from the filter.
  uint8_t cc_pat = 0, cc_pmt1 = 0, cc_pmt2 = 0, cc_101 = 0, cc_102 = 0,
          cc_201 = 0;
  std::vector<Bytes> out;
  auto append = [&](std::vector<Bytes> more) {
    out.insert(out.end(), more.begin(), more.end());
  };
  for (int i = 0; i < rounds; i++) {
    // The order matters to the tests: with both tables ahead of the streams in a round, a filter
    // can know its PIDs before the first stream packet arrives. Null packets stand between the
    // streams, to show whether they are let through.
    append(pack(ts::kPatPid, {pat_section}, &cc_pat));
    append(pack(0x100, {pmt1}, &cc_pmt1));
    append(pack(0x200, {pmt2}, &cc_pmt2));
    append(es_packets(0x101, 3, &cc_101));
    append(es_packets(0x201, 3, &cc_201));
    out.push_back(packet(ts::kNullPid, false, 0, Bytes(184, 0xFF)));
    append(es_packets(0x102, 2, &cc_102));
    out.push_back(packet(ts::kNullPid, false, 0, Bytes(184, 0xFF)));
  }
  return out;
}

struct Filtered {
  std::string out;
  bool ready = false;
  uint16_t pmt_pid = 0;
};

// The filter's output fed the stream whole, as datagrams of seven
// packets, and packet by packet; all three must agree.
Filtered filtered(uint16_t program, const std::vector<Bytes> &packets) {
  Bytes all = concat(packets);
  Filtered ways[3];
  for (int way = 0; way < 3; way++) {
    lumaserve::ProgramFilter f(program);
    // Seven packets of 188 bytes are 1316. All three steps are whole packets, so the cuts never
    // fall inside one; what changes is how many packets a single feed brings and whether a table
    // of several packets is split between calls.
    size_t step = way == 0 ? all.size() : way == 1 ? 7 * 188 : 188;
    for (size_t at = 0; at < all.size(); at += step)
      f.feed(all.data() + at, std::min(step, all.size() - at), &ways[way].out);
    ways[way].ready = f.ready();
    ways[way].pmt_pid = f.pmt_pid();
  }
  for (int way = 1; way < 3; way++) {
    // The output is compared byte for byte, so a filter that let packets through at another moment
    // for one way of feeding would fail even with the same final state.
    EXPECT_EQ(ways[way].out, ways[0].out)
        << (way == 1 ? "as datagrams" : "packet by packet");
    EXPECT_EQ(ways[way].ready, ways[0].ready);
  }
  return ways[0];
}

TEST(ProgramFilter, CutsOneProgramOutOfAMultiplex) {
  // A box that ignores "/tunerN/program" sends all three programs; the
  // gateway still serves only the one asked for.
  lumabox::TsMuxConfig cfg;
  cfg.programs.clear();
  for (uint16_t n : {1, 2, 3}) {
    lumabox::TsProgram p;
    p.number = n;
    // Each program gets its own group of PIDs: program 2 has its PMT on 0x120, video on 0x121 and
    // audio on 0x124, the set expected in the report below.
    p.pmt_pid = static_cast<uint16_t>(0x100 + 0x10 * n);
    p.video_pid = static_cast<uint16_t>(p.pmt_pid + 1);
    p.audio_pid = static_cast<uint16_t>(p.pmt_pid + 4);
    p.name = "P" + std::to_string(n);
    cfg.programs.push_back(p);
  }
  lumabox::TsMux mux(cfg);
  lumaserve::ProgramFilter filter(2);
  std::string out;
  std::vector<uint8_t> datagram(1316);
  // 3684 datagrams of seven packets, 25788 packets in all, are made and fed one datagram at a
  // time.
  for (int i = 0; i < 2 * 12894 / 7; i++) {
    for (size_t at = 0; at < datagram.size(); at += 188)
      mux.next_packet(&datagram[at]);
    filter.feed(datagram.data(), datagram.size(), &out);
  }
  EXPECT_TRUE(filter.ready());
  EXPECT_EQ(filter.pmt_pid(), 0x120);
  // Ensures there is enough output for the checks after it to mean something; an empty output
  // would also have no counter gaps.
  ASSERT_GT(out.size(), 188u * 1000);
  lt::TsReport report =
      lt::check_ts(reinterpret_cast<const uint8_t *>(out.data()), out.size());
  EXPECT_TRUE(report.whole);
  // Packets of a PID are passed or held back without rewriting their counters being visible as a
  // jump, so a receiver of the single program sees no loss.
  EXPECT_EQ(report.cc_gaps, 0u);
  EXPECT_EQ(report.programs, std::set<uint16_t>{2});
  EXPECT_EQ(report.pids, (std::set<uint16_t>{0, 0x120, 0x121, 0x124}));

  // The skip comes after the checks that need no outside tool, so those have run in either case.
  // Only the second opinion on the output depends on ffprobe.
  if (!have("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  std::string path = (fs::temp_directory_path() /
                      ("lt_filter_" + std::to_string(getpid()) + ".ts"))
                         .string();
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before ffprobe opens it.
  std::ofstream(path, std::ios::binary) << out;
  std::string probe = output_of(
      "ffprobe -v error -show_entries program=program_num -of csv " + path);
  fs::remove(path);
  // The line for program 2 has to be the very first text, and the search from position 1 must find
  // no other program line behind it.
  EXPECT_EQ(probe.rfind("program,2,", 0), 0u) << probe;
  EXPECT_EQ(probe.find("program,", 1), std::string::npos) << probe;
}

TEST(ProgramFilter, PmtLongerThanOnePacketMakesItReady) {
  Bytes pmt1 = long_pmt(1, 0x101);
  std::vector<Bytes> input = two_programs(pmt1, 3);
  // Each round gives one PAT, three PMT packets, three packets on 0x101 and two on 0x102; three
  // rounds make the 3, 9, 9 and 6 expected below.
  Filtered f = filtered(1, input);
  EXPECT_TRUE(f.ready);
  EXPECT_EQ(f.pmt_pid, 0x100);
  const std::string &out = f.out;
  // The PMT comes before the streams in each round, so they pass from the
  // first round on; the other program's PMT and streams and the null
  // packets do not.
  EXPECT_EQ(pid_counts(out), (std::map<uint16_t, int>{
                                 {0, 3}, {0x100, 9}, {0x101, 9}, {0x102, 6}}));
  for (const ts::Pat &p : pats_of(out)) {
    // The PAT in the output is a new one with a single entry, but the stream id is that of the
    // input, and its CRC has to hold, which pats_of and the report both check.
    EXPECT_EQ(p.transport_stream_id, 9);
    ASSERT_EQ(p.programs.size(), 1u);
    EXPECT_EQ(p.programs[0].number, 1);
    EXPECT_EQ(p.programs[0].pid, 0x100);
  }
  lt::TsReport report =
      lt::check_ts(reinterpret_cast<const uint8_t *>(out.data()), out.size());
  EXPECT_EQ(report.programs, std::set<uint16_t>{1});
  EXPECT_EQ(report.cc_gaps, 0u);
  EXPECT_EQ(report.pat_errors, 0u);
}

TEST(ProgramFilter, NullPidNeverPasses) {
  struct Case {
    const char *name;
    Bytes pmt1;
    Bytes pat_section;
    bool ready;
    std::set<uint16_t> pids;
  };
  Bytes two = pat(9, {{1, 0x100}, {2, 0x200}});
  // A PMT may name the null PID as its PCR or as a stream, and the multiplex does have null
  // packets for the filter to let through by mistake. In the last case the PAT puts the PMT itself
  // there, and then nothing comes out, not even a PAT.
  const Case cases[] = {
      {"PcrPidIsTheNullPid",
       pmt(1, ts::kNullPid, {}, {{0x02, 0x101, {}}, {0x03, 0x102, {}}}),
       two,
       true,
       {0, 0x100, 0x101, 0x102}},
      {"StreamOnTheNullPid",
       pmt(1, 0x101, {}, {{0x02, 0x101, {}}, {0x06, ts::kNullPid, {}}}),
       two,
       true,
       {0, 0x100, 0x101}},
      {"PmtOnTheNullPid",
       pmt(1, 0x101, {}, {{0x02, 0x101, {}}}),
       pat(9, {{1, ts::kNullPid}, {2, 0x200}}),
       false,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Filtered f = filtered(1, two_programs(c.pmt1, 3, c.pat_section));
    EXPECT_EQ(f.ready, c.ready);
    EXPECT_NE(f.pmt_pid, ts::kNullPid);
    EXPECT_EQ(pids_of(f.out), c.pids);
  }
}

TEST(ProgramFilter, TablesThatDoNotMakeItReady) {
  Bytes good_pmt = pmt(1, 0x101, {}, {{0x02, 0x101, {}}});
  Bytes bad_pat = pat(9, {{1, 0x100}, {2, 0x200}});
  // Byte 9 is the low half of the first program number, changed without a new CRC. In the PMT
  // below, byte 13 has the upper bits of the stream's PID, so accepting the table would make the
  // filter follow another PID.
  bad_pat[9] ^= 0x40;
  Bytes bad_pmt = good_pmt;
  bad_pmt[13] ^= 0x01;
  Bytes next_pat = pat(9, {{1, 0x100}, {2, 0x200}});
  next_pat[5] &= 0xFE;  // not yet in force
  // The CRC is made right again, so the cleared current bit is the only reason left not to use
  // this table.
  ts::put_section_crc(next_pat.data(), next_pat.size());
  struct Case {
    const char *name;
    Bytes pmt1;
    Bytes pat_section;
  };
  const Case cases[] = {
      {"PatWithABadCrc", good_pmt, bad_pat},
      {"PmtWithABadCrc", bad_pmt, pat(9, {{1, 0x100}, {2, 0x200}})},
      {"PmtOfAnotherProgram", pmt(5, 0x101, {}, {{0x02, 0x101, {}}}),
       pat(9, {{1, 0x100}, {2, 0x200}})},
      {"PatNotYetInForce", good_pmt, next_pat},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Filtered f = filtered(1, two_programs(c.pmt1, 2, c.pat_section));
    EXPECT_FALSE(f.ready);
    // Without both tables the filter cannot know the streams, so none may pass. PAT and PMT
    // packets are allowed, since a receiver can do nothing wrong with them alone.
    for (uint16_t pid : pids_of(f.out)) EXPECT_TRUE(pid == 0 || pid == 0x100);
  }
}

TEST(ProgramFilter, FollowsTheProgramToANewPmtPid) {
  std::vector<Bytes> before =
      two_programs(pmt(1, 0x101, {}, {{2, 0x101, {}}}), 2);
  // The counters carry on from the two rounds before: two PAT packets and six on 0x101 have gone
  // out. The new PIDs begin at 0.
  uint8_t cc_pat = 2, cc_pmt = 0, cc_es = 0, cc_old = 6;
  std::vector<Bytes> after =
      pack(ts::kPatPid, {pat(9, {{1, 0x300}}, 2)}, &cc_pat);
  for (auto &p : pack(0x300, {pmt(1, 0x301, {}, {{2, 0x301, {}}})}, &cc_pmt))
    after.push_back(p);
  for (auto &p : es_packets(0x301, 4, &cc_es)) after.push_back(p);
  // The old stream goes on after the change, so that its count can tell whether the filter stopped
  // it: 6 if it did, 10 if not.
  for (auto &p : es_packets(0x101, 4, &cc_old)) after.push_back(p);
  std::vector<Bytes> input = before;
  input.insert(input.end(), after.begin(), after.end());
  Filtered f = filtered(1, input);
  EXPECT_TRUE(f.ready);
  EXPECT_EQ(f.pmt_pid, 0x300);
  std::map<uint16_t, int> counts = pid_counts(f.out);
  EXPECT_EQ(counts[0x301], 4);
  EXPECT_EQ(counts[0x101], 6) << "the old stream stops with the new PAT";
  std::vector<ts::Pat> pats = pats_of(f.out);
  // Two PATs from the rounds before and one for the change. The last carries the new PMT PID and
  // the input's new version, by which receivers notice that the table is different.
  ASSERT_EQ(pats.size(), 3u);
  EXPECT_EQ(pats.back().programs[0].pid, 0x300);
  EXPECT_EQ(pats.back().version, 2);
}

TEST(SteadyState, ReadingFilteringAndCheckingAllocateNothing) {
  // Fifty rounds of a two-program multiplex: once the first has set the
  // PIDs and grown the buffers, the rest allocates nothing.
  if (!lttest::allocations_counted())
    GTEST_SKIP() << "the sanitizer owns operator new";
  std::vector<Bytes> packets = two_programs(long_pmt(1, 0x101), 50);
  Bytes all = concat(packets);
  // The rounds are of equal length, 15 packets, so a fiftieth of the bytes is exactly the first
  // round.
  size_t warm = all.size() / 50;

  size_t sections = 0;
  ts::SectionReader reader([&](const ts::Section &) { sections++; });
  for (uint16_t pid : {0x000, 0x100, 0x200}) reader.add_pid(pid);
  lumaserve::ProgramFilter filter(1);
  std::string out;
  // Room for the whole input is more than the filter's share of it, so growth of the output string
  // cannot be mistaken for an allocation by the filter.
  out.reserve(all.size());
  lt::TsChecker checker;
  filter.feed(all.data(), warm, &out);
  checker.feed(all.data(), warm);

  size_t before = lttest::allocations();
  // Unlike the other two, the reader gets no warm-up: adding its PIDs is all the preparation it
  // has, and even its first round must not allocate.
  reader.feed(all.data(), all.size());
  filter.feed(all.data() + warm, all.size() - warm, &out);
  checker.feed(all.data() + warm, all.size() - warm);
  EXPECT_EQ(lttest::allocations() - before, 0u);
  // One PAT and two PMTs in each of the fifty rounds. The counts after the measurement show that
  // the three really worked and did not stay quiet by doing nothing.
  EXPECT_EQ(sections, 150u);
  EXPECT_TRUE(filter.ready());
  EXPECT_EQ(checker.report().packets, packets.size());
}

// --- The saved-stream check ---------------------------------------------

struct CheckCase {
  std::string name;
  Bytes stream;
  lt::TsReport expect;  // packets, whole, gaps, repeats, errors, programs
};

std::vector<CheckCase> check_cases() {
  std::vector<CheckCase> cases;
  auto with_counters = [](const std::vector<int> &ccs) {
    Bytes s;
    for (int cc : ccs) {
      // A negative entry asks for a packet without payload, so one list of numbers can describe
      // both kinds: -1 gives counter 0, -6 gives counter 5.
      Bytes p = cc < 0 ? packet(0x100, false, static_cast<uint8_t>(-cc - 1), {},
                                Bytes(183, 0xFF))
                       : packet(0x100, false, static_cast<uint8_t>(cc),
                                Bytes(184, 0));
      s.insert(s.end(), p.begin(), p.end());
    }
    return s;
  };
  auto add = [&](std::string name, Bytes stream) -> lt::TsReport & {
    CheckCase c{std::move(name), std::move(stream), {}};
    // Each case starts from a clean report of whole packets and then sets what differs. The
    // reference returned holds only until the next add.
    c.expect.packets = c.stream.size() / 188;
    c.expect.whole = true;
    cases.push_back(c);
    return cases.back().expect;
  };
  add("RepeatedCounterIsNotAGap", with_counters({0, 1, 1, 2})).repeats = 1;
  // From 1 to 3 is one gap, however many packets are missing. The 4 follows the 3, so the check
  // goes on from the new value and does not count a second gap.
  add("JumpIsAGap", with_counters({0, 1, 3, 4})).cc_gaps = 1;
  add("CounterWraps", with_counters({14, 15, 0, 1}));
  // -1 - cc: a packet of adaptation field alone, with that counter.
  add("AdaptationOnlyPacketsKeepTheCounter", with_counters({0, -1, -1, 1}));
  {
    // After 0 and 1 come null packets with counters 7 and 3, which would be gaps on any ordinary
    // PID.
    Bytes s = with_counters({0, 1});
    for (int cc : {7, 3}) {
      Bytes p = packet(ts::kNullPid, false, static_cast<uint8_t>(cc),
                       Bytes(184, 0xFF));
      s.insert(s.end(), p.begin(), p.end());
    }
    add("NullPacketsHaveNoCounter", s);
  }
  {
    // Sixty programs: a PAT of two packets.
    std::vector<std::pair<uint16_t, uint16_t>> programs;
    std::set<uint16_t> numbers;
    for (uint16_t n = 1; n <= 60; n++) {
      programs.emplace_back(n, static_cast<uint16_t>(0x100 + n));
      numbers.insert(n);
    }
    // 61 entries make a section of 256 bytes, too long for one packet. Program 0 is in the table
    // but not among the expected numbers, since it stands for the network PID.
    programs.emplace_back(0, 0x10);
    uint8_t cc = 0;
    Bytes s = concat(pack(ts::kPatPid, {pat(1, programs)}, &cc));
    add("PatProgramsAcrossTwoPackets", s).programs = numbers;
    Bytes bad = pat(1, {{1, 0x100}});
    // The changed byte is the upper half of the program number. With the CRC no longer right, the
    // table counts as an error and its programs must not appear in the report.
    bad[8] ^= 0x01;
    cc = 0;
    add("PatWithABadCrc", concat(pack(ts::kPatPid, {bad}, &cc))).pat_errors = 1;
  }
  {
    Bytes s = with_counters({0, 5, 1});
    // Byte 188 is the sync byte of the second packet. Since that packet's 5 is passed over, the 1
    // after it is compared with the 0 before it and fits. The 100 bytes at the end make the stream
    // not whole but add no packet.
    s[188] = 0x46;  // the middle one, whose counter is not read
    s.resize(s.size() + 100);
    lt::TsReport &r = add("BadSyncAndAPartialPacket", s);
    r.whole = false;
    r.bad_sync = 1;
    r.packets = 3;
  }
  {
    Bytes s = with_counters({0, 1});
    s[189] |= 0x80;
    add("TransportErrorBit", s).error_bits = 1;
  }
  {
    // An errored packet's counter is not read: the one after it is
    // neither a repeat of it nor a gap from it.
    Bytes s = with_counters({0, 0, 5, 6});
    // Byte 189 is the second header byte of the second packet. After the error the 5 is accepted
    // as it comes, although the last good counter was 0, and the 6 follows it.
    s[189] |= 0x80;
    add("ErroredPacketsCounterIsNotJudged", s).error_bits = 1;
  }
  return cases;
}

void expect_report(const lt::TsReport &got, const CheckCase &c) {
  // The byte count is taken from the stream itself, so it includes a partial packet at the end,
  // which the packet count leaves out.
  EXPECT_EQ(got.bytes, c.stream.size());
  EXPECT_EQ(got.packets, c.expect.packets);
  EXPECT_EQ(got.whole, c.expect.whole);
  EXPECT_EQ(got.bad_sync, c.expect.bad_sync);
  EXPECT_EQ(got.cc_gaps, c.expect.cc_gaps);
  EXPECT_EQ(got.repeats, c.expect.repeats);
  EXPECT_EQ(got.error_bits, c.expect.error_bits);
  EXPECT_EQ(got.pat_errors, c.expect.pat_errors);
  EXPECT_EQ(got.programs, c.expect.programs);
}

TEST(TsCheck, TableOfCasesFedWholeInPiecesAndFromAFile) {
  std::string path = (fs::temp_directory_path() /
                      ("lt_tscheck_" + std::to_string(getpid()) + ".ts"))
                         .string();
  for (const CheckCase &c : check_cases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("whole");
      expect_report(lt::check_ts(c.stream.data(), c.stream.size()), c);
    }
    // None of these is a multiple of 188, so packets are cut at changing places and the checker
    // has to keep the unfinished part between calls. 187 and 189 move the cut by one byte each
    // time.
    for (size_t piece : {1u, 100u, 187u, 189u}) {
      SCOPED_TRACE("in pieces of " + std::to_string(piece));
      lt::TsChecker checker;
      for (size_t at = 0; at < c.stream.size(); at += piece)
        checker.feed(c.stream.data() + at,
                     std::min(piece, c.stream.size() - at));
      expect_report(checker.report(), c);
    }
    {
      SCOPED_TRACE("from a file");
      // Each case overwrites the same file, and the stream is closed at the end of the statement,
      // before the check reads it.
      std::ofstream(path, std::ios::binary) << as_string(c.stream);
      lt::TsReport r;
      ASSERT_TRUE(lt::check_ts_file(path, &r));
      expect_report(r, c);
    }
  }
  fs::remove(path);
  lt::TsReport r;
  EXPECT_FALSE(lt::check_ts_file(path, &r)) << "no such file";
}

// --- Broadcast captures -------------------------------------------------

// LUMATUNER_CAPTURES, else shared/captures beside the source tree.
fs::path captures_dir() {
  if (const char *dir = std::getenv("LUMATUNER_CAPTURES")) return dir;
  return fs::path(LT_SOURCE_DIR).parent_path() / "shared" / "captures";
}

struct Capture {
  fs::path stream;
  fs::path reference;  // the decoding of the same tables as text
};

// Each NAME.ts with its reference, NAME.<decoder>.txt.
std::vector<Capture> captures() {
  std::vector<Capture> out;
  std::error_code ec;
  // With an error code, a directory that does not exist gives an empty list instead of an
  // exception, and the tests then skip.
  for (const auto &e : fs::directory_iterator(captures_dir(), ec)) {
    if (e.path().extension() != ".ts") continue;
    // The dot belongs to the prefix so that A.ts does not take up AB.x.txt. A capture without a
    // reference is left out, and one with two references is listed once with each.
    std::string stem = e.path().stem().string() + ".";
    for (const auto &r : fs::directory_iterator(captures_dir(), ec)) {
      std::string name = r.path().filename().string();
      if (name.rfind(stem, 0) == 0 && r.path().extension() == ".txt")
        out.push_back({e.path(), r.path()});
    }
  }
  return out;
}

std::string no_captures() {
  return "no broadcast captures (NAME.ts with NAME.*.txt) in " +
         captures_dir().string() +
         "; set LUMATUNER_CAPTURES or put shared/captures beside the source "
         "tree";
}

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A table as the reference lists it: the header line "* NAME, TID 0x.. (),
// PID 0x.... ()" and the next, "Version: V, sections: S, total size: N
// bytes".
struct RefTable {
  int pid, table_id, version, sections, size;
};

std::vector<RefTable> reference_tables(const std::string &text) {
  static const std::regex header(
      R"(^\* .*TID 0x([0-9A-Fa-f]+) \(\d+\), PID 0x([0-9A-Fa-f]+) \(\d+\)\s*$)");
  static const std::regex counts(
      R"(^\s*Version: (\d+), sections: (\d+), total size: (\d+) bytes)");
  std::vector<RefTable> out;
  std::istringstream in(text);
  std::string line, next;
  std::smatch h, n;
  while (std::getline(in, line)) {
    // The whole line has to match; the trailing white space allowed for also covers the carriage
    // return of a text with such line ends.
    if (!std::regex_match(line, h, header)) continue;
    // The counts are only looked for on the very next line. A header without them gives no entry
    // and no error, which is why the test insists that the list is not empty.
    if (!std::getline(in, next) || !std::regex_search(next, n, counts))
      continue;
    // The header names the table id before the PID, while the struct has the PID first, so the two
    // captures are used in reverse order.
    out.push_back({std::stoi(h[2], nullptr, 16), std::stoi(h[1], nullptr, 16),
                   std::stoi(n[1]), std::stoi(n[2]), std::stoi(n[3])});
  }
  return out;
}

Bytes read_bytes(const fs::path &path) {
  std::string s = read_text(path);
  return Bytes(s.begin(), s.end());
}

// The sections of a table version as the reader gave them.
struct Table {
  int last_section = -1;
  // Tables are broadcast again and again. Keyed by number, a repeated section replaces the earlier
  // entry, so the total size counts it once.
  std::map<int, size_t> sizes;  // section number: size
  size_t size() const {
    size_t n = 0;
    for (auto [number, bytes] : sizes) n += bytes;
    return n;
  }
};
// pid, table id, table id extension, version
using TableKey = std::tuple<int, int, int, int>;

TEST(Captures, ReassemblerYieldsEveryTableOfTheReference) {
  std::vector<Capture> list = captures();
  if (list.empty()) GTEST_SKIP() << no_captures();
  for (const Capture &c : list) {
    SCOPED_TRACE(c.stream.filename().string());
    Bytes stream = read_bytes(c.stream);
    std::vector<RefTable> ref = reference_tables(read_text(c.reference));
    // A reference in a layout the patterns do not know would leave nothing to compare, and the
    // test would pass without having checked anything.
    ASSERT_FALSE(ref.empty()) << "nothing understood in " << c.reference;
    lt::TsReport check = lt::check_ts(stream.data(), stream.size());
    EXPECT_TRUE(check.whole);
    // The capture must be free of gaps for the demand below that the reader drops nothing to be
    // fair.
    EXPECT_EQ(check.cc_gaps, 0u);

    for (bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "whole" : "packet by packet");
      std::map<TableKey, Table> tables;
      ts::SectionReader reader([&](const ts::Section &s) {
        EXPECT_EQ(ts::crc32_mpeg(s.data, s.size), 0u);
        Table &t = tables[TableKey{s.pid, s.table_id(), s.table_id_extension(),
                                   s.version()}];
        t.last_section = s.last_section_number();
        t.sizes[s.section_number()] = s.size;
      });
      for (const RefTable &t : ref)
        reader.add_pid(static_cast<uint16_t>(t.pid));
      if (whole) {
        reader.feed(stream.data(), stream.size());
      } else {
        for (size_t at = 0; at + 188 <= stream.size(); at += 188)
          reader.feed_packet(stream.data() + at);
      }
      const ts::SectionStats &st = reader.stats();
      EXPECT_GT(st.sections, 0u);
      EXPECT_EQ(st.crc_errors, 0u);
      EXPECT_EQ(st.dropped, 0u);
      EXPECT_EQ(st.malformed, 0u);
      EXPECT_EQ(st.too_long, 0u);

      // Each table of the reference is one version of one table the reader
      // gave, with as many sections and as many bytes. Only a segmented
      // EIT schedule leaves sections out, which the reference lists empty:
      // its 14-byte header and the CRC.
      std::set<TableKey> used;
      // The reference gives no table id extension, so several tables on one PID can look alike,
      // for example those of different services. Marking each matched key as used makes every
      // entry of the reference find a table of its own.
      for (const RefTable &r : ref) {
        SCOPED_TRACE("table id " + std::to_string(r.table_id) + " on PID " +
                     std::to_string(r.pid) + ", version " +
                     std::to_string(r.version));
        bool found = false;
        for (const auto &[key, t] : tables) {
          auto [pid, table_id, extension, version] = key;
          if (used.count(key) || pid != r.pid || table_id != r.table_id ||
              version != r.version || t.last_section + 1 != r.sections)
            continue;
          // If the reference lists 8 sections and 308 bytes, and the reader has two sections of
          // 100 bytes, 6 are missing and 200 + 6 * 18 = 308 agrees. Outside the schedule table ids
          // a missing section is not accepted.
          size_t missing = r.sections - t.sizes.size();
          bool segmented = table_id >= 0x50 && table_id <= 0x6F;
          if (t.size() + 18 * missing != static_cast<size_t>(r.size) ||
              (missing > 0 && !segmented))
            continue;
          used.insert(key);
          found = true;
          break;
        }
        EXPECT_TRUE(found);
      }
    }
  }
}

// The PMT blocks of a reference: program, PCR PID, and the descriptors
// (tag, size) of the program and of each stream.
struct RefPmt {
  int pid = 0, version = 0, program = 0, pcr_pid = 0;
  std::vector<std::pair<int, int>> program_info;
  std::vector<std::tuple<int, int, std::vector<std::pair<int, int>>>> streams;
};

std::vector<RefPmt> reference_pmts(const std::string &text) {
  static const std::regex header(
      R"(^\* PMT, TID 0x02 \(2\), PID 0x([0-9A-Fa-f]+).*)");
  static const std::regex version(R"(^\s*Version: (\d+),)");
  static const std::regex program(
      R"(^\s*Program: 0x([0-9A-Fa-f]+) .*PCR PID: 0x([0-9A-Fa-f]+))");
  static const std::regex stream(
      R"(^\s*Elementary stream: type 0x([0-9A-Fa-f]+) .*PID: 0x([0-9A-Fa-f]+))");
  static const std::regex desc(
      R"(^    - Descriptor \d+: .*\(0x([0-9A-Fa-f]+), \d+\), (\d+) bytes)");
  std::vector<RefPmt> out;
  std::istringstream in(text);
  std::string line;
  // The PMT being filled, or null while the lines belong to some other table. Adding an entry may
  // move the list, so the pointer is taken afresh straight after each one is added.
  RefPmt *cur = nullptr;
  std::smatch m;
  while (std::getline(in, line)) {
    // Each table begins with such a line, so any of them ends the block before it. Without the
    // reset, the version and descriptor lines of the next table would be put into the last PMT.
    if (line.rfind("* ", 0) == 0) {
      cur = nullptr;
      if (std::regex_match(line, m, header)) {
        out.emplace_back();
        cur = &out.back();
        cur->pid = std::stoi(m[1], nullptr, 16);
      }
      continue;
    }
    if (!cur) continue;
    if (std::regex_search(line, m, version)) {
      cur->version = std::stoi(m[1]);
    } else if (std::regex_search(line, m, program)) {
      cur->program = std::stoi(m[1], nullptr, 16);
      cur->pcr_pid = std::stoi(m[2], nullptr, 16);
    } else if (std::regex_search(line, m, stream)) {
      cur->streams.emplace_back(std::stoi(m[1], nullptr, 16),
                                std::stoi(m[2], nullptr, 16),
                                std::vector<std::pair<int, int>>{});
    } else if (std::regex_search(line, m, desc)) {
      std::pair<int, int> d(std::stoi(m[1], nullptr, 16), std::stoi(m[2]));
      // The text lists the program's own descriptors before the first stream, and each stream's
      // after its line, so the latest stream is the one a descriptor belongs to.
      if (cur->streams.empty())
        cur->program_info.push_back(d);
      else
        std::get<2>(cur->streams.back()).push_back(d);
    }
  }
  return out;
}

std::vector<std::pair<int, int>> descriptors_of(const ts::Pmt &pmt,
                                                ts::ByteRange r) {
  std::vector<std::pair<int, int>> out;
  // Checks as well that the loop ends cleanly; a walk that broke off would otherwise only show as
  // a shorter list.
  EXPECT_TRUE(ts::for_each_descriptor(
      pmt.at(r), r.size,
      [&](const ts::Descriptor &d) { out.emplace_back(d.tag, d.size); }));
  return out;
}

TEST(Captures, PmtDecodedAsTheReferenceHasIt) {
  std::vector<Capture> list = captures();
  if (list.empty()) GTEST_SKIP() << no_captures();
  int compared = 0;
  for (const Capture &c : list) {
    std::vector<RefPmt> refs = reference_pmts(read_text(c.reference));
    if (refs.empty()) continue;
    SCOPED_TRACE(c.stream.filename().string());
    Bytes stream = read_bytes(c.stream);
    std::vector<ts::Pmt> pmts;
    ts::SectionReader reader([&](const ts::Section &s) {
      ts::Pmt p;
      // A PID that carries a PMT may carry other tables too, so the table id is checked before
      // decoding. Repeats of the same PMT are all kept.
      if (s.table_id() == ts::kPmtTableId && ts::decode_pmt(s, &p))
        pmts.push_back(p);
    });
    for (const RefPmt &r : refs) reader.add_pid(static_cast<uint16_t>(r.pid));
    reader.feed(stream.data(), stream.size());
    for (const RefPmt &r : refs) {
      SCOPED_TRACE("program " + std::to_string(r.program));
      const ts::Pmt *p = nullptr;
      // The last match wins, so with repeats the latest copy is compared. The pointer into the
      // list stays good because all feeding is over and nothing is added any more.
      for (const ts::Pmt &candidate : pmts)
        if (candidate.program_number == r.program &&
            candidate.version == r.version)
          p = &candidate;
      // Stops the test before the pointer is used, if no section with this program and version was
      // decoded.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->pcr_pid, r.pcr_pid);
      EXPECT_EQ(descriptors_of(*p, p->program_info), r.program_info);
      ASSERT_EQ(p->streams.size(), r.streams.size());
      for (size_t i = 0; i < r.streams.size(); i++) {
        EXPECT_EQ(p->streams[i].type, std::get<0>(r.streams[i]));
        EXPECT_EQ(p->streams[i].pid, std::get<1>(r.streams[i]));
        EXPECT_EQ(descriptors_of(*p, p->streams[i].descriptors),
                  std::get<2>(r.streams[i]));
      }
      compared++;
    }
  }
  // Captures whose references list no PMT are passed over above, so without this the test could
  // report success after comparing nothing.
  if (compared == 0) GTEST_SKIP() << "no capture's reference lists a PMT";
}

}  // namespace

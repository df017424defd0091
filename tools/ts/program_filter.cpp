#include "program_filter.h"

#include <cstring>

#include "ts_crc.h"
#include "ts_packetize.h"

namespace lumaserve {

namespace ts = lt::ts;

namespace {

// Where a PMT may be: not the PAT's PID nor the null PID.
bool usable_pmt_pid(uint16_t pid) {
  return pid != ts::kPatPid && pid != ts::kNullPid;
}

// DVB has its service descriptions on this PID. The PSIP tables below are ATSC's; their master
// guide table names the further PIDs that carry the guide.
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint8_t kSdtActualTableId = 0x42;
constexpr uint16_t kPsipBasePid = 0x1FFB;
constexpr uint8_t kMgtTableId = 0xC7;
constexpr uint8_t kTvctTableId = 0xC8;
constexpr uint8_t kCvctTableId = 0xC9;
constexpr uint8_t kEitTableId = 0xCB;
constexpr uint8_t kEttTableId = 0xCC;
// A virtual channel's fixed part, and where its numbers lie in it.
constexpr size_t kVctChannelSize = 32;
constexpr size_t kVctProgramAt = 24;
constexpr size_t kVctSourceAt = 28;
constexpr size_t kVctDescriptorsAt = 30;

// The bits above a length are flags or reserved, so they are masked off.
uint16_t length12(const uint8_t *p) { return ts::get16(p) & 0x0FFF; }
uint16_t length10(const uint8_t *p) { return ts::get16(p) & 0x03FF; }

// Section `out` of `size` bytes gets its length field, section numbers 0
// of 0 and its CRC.
void finish_section(uint8_t *out, size_t size) {
  // The length counts what follows its own field, the CRC included: a section of 40 bytes has
  // length 37. The upper four bits of out[1] are not part of it and stay.
  size_t length = size - 3;
  out[1] = static_cast<uint8_t>((out[1] & 0xF0) | ((length >> 8) & 0x0F));
  out[2] = static_cast<uint8_t>(length & 0xFF);
  out[6] = 0;
  out[7] = 0;
  // Comes last because the CRC covers the bytes set above.
  ts::put_section_crc(out, size);
}

}  // namespace

ProgramFilter::ProgramFilter(uint16_t program_number, bool keep_service_tables)
    : program_(program_number),
      keep_service_tables_(keep_service_tables),
      reader_(
          [this](const ts::Section &s) { on_section(s); },
          keep_service_tables ? ts::kMaxSectionSize : ts::kMaxPsiSectionSize) {
  // The PMT's PID is not known yet; on_pat adds it.
  reader_.add_pid(ts::kPatPid);
  if (keep_service_tables_) {
    reader_.add_pid(kSdtPid);
    reader_.add_pid(kPsipBasePid);
  }
  // One slot for the one program, which on_pat fills again for each PAT.
  own_pat_.programs.resize(1);
}

void ProgramFilter::on_section(const ts::Section &s) {
  if (s.pid == ts::kPatPid)
    on_pat(s);
  else if (s.pid == pmt_pid_)
    on_pmt(s);
  else if (s.pid == kSdtPid)
    on_sdt(s);
  else if (keep_service_tables_)
    on_psip(s);
}

void ProgramFilter::emit(uint16_t pid, const uint8_t *section, size_t size,
                         uint8_t *cc) {
  if (!out_) return;
  // A table goes out where the packet that ended it was, after what
  // passed before it.
  flush_run();
  // The largest section fills 23 packets.
  uint8_t packets[24][kTsPacket];
  size_t n = ts::section_packet_count(size);
  if (n > sizeof packets / sizeof packets[0]) return;
  ts::write_section_packets(pid, section, size, cc, packets[0]);
  out_->append(packets[0], n * kTsPacket);
}

void ProgramFilter::flush_run() {
  if (run_size_ > 0) out_->append(run_, run_size_);
  run_ = nullptr;
  run_size_ = 0;
}

void ProgramFilter::on_sdt(const ts::Section &s) {
  // Header, original network id and a reserved byte; then the services.
  constexpr size_t kServicesAt = 11;
  // The size test leaves room for the fixed part and the CRC, so end is never before the first
  // service.
  if (s.table_id() != kSdtActualTableId || s.size < kServicesAt + 4) return;
  size_t end = s.size - 4;
  for (size_t at = kServicesAt; end - at >= 5;) {
    // A service is 5 bytes, the last two with the length of its descriptors, and then those. With
    // 20 bytes of them entry is 25 and the new section 11 + 25 + 4 = 40.
    size_t entry = 5 + length12(s.data + at + 3);
    if (end - at < entry) return;
    if (ts::get16(s.data + at) == program_) {
      uint8_t out[ts::kMaxSectionSize];
      std::memcpy(out, s.data, kServicesAt);
      std::memcpy(out + kServicesAt, s.data + at, entry);
      size_t size = kServicesAt + entry + 4;
      finish_section(out, size);
      emit(kSdtPid, out, size, &table_cc_[kSdtPid]);
      return;
    }
    at += entry;
  }
}

void ProgramFilter::on_psip(const ts::Section &s) {
  const uint8_t *body = s.body();
  size_t body_size = s.body_size();
  uint8_t table = s.table_id();
  if (table == kTvctTableId || table == kCvctTableId) {
    if (body_size < 2) return;
    size_t at = 2;
    for (unsigned i = 0; i < body[1]; i++) {
      // at moves on only by entries that were found to fit, so this unsigned difference cannot
      // wrap.
      if (body_size - at < kVctChannelSize) return;
      const uint8_t *ch = body + at;
      size_t entry = kVctChannelSize + length10(ch + kVctDescriptorsAt);
      if (body_size - at < entry) return;
      if (ts::get16(ch + kVctProgramAt) == program_) {
        // Kept for the guide: EIT and ETT sections are matched by source id, not by program
        // number, and are dropped until a channel table has given it.
        source_id_ = ts::get16(ch + kVctSourceAt);
        // The additional descriptors follow the last channel.
        size_t after = at + entry;
        // Each channel has its own length, so the rest must be walked to find the end of the last.
        // The step may overshoot the body; the loop condition and the test after it catch that.
        for (unsigned j = i + 1; j < body[1] && after < body_size; j++) {
          if (body_size - after < kVctChannelSize) return;
          after += kVctChannelSize + length10(body + after + kVctDescriptorsAt);
        }
        if (after > body_size || body_size - after < 2) return;
        size_t rest = 2 + length10(body + after);
        if (body_size - after < rest) return;
        uint8_t out[ts::kMaxSectionSize];
        std::memcpy(out, s.data, 8);
        out[8] = body[0];
        out[9] = 1;
        std::memcpy(out + 10, ch, entry);
        std::memcpy(out + 10 + entry, body + after, rest);
        // The 10 are the header, the byte before the count and the count. A channel of 40 bytes
        // and an empty descriptor list of 2 give 10 + 40 + 2 + 4 = 56.
        size_t size = 10 + entry + rest + 4;
        finish_section(out, size);
        emit(s.pid, out, size, &table_cc_[s.pid]);
        return;
      }
      at += entry;
    }
    return;
  }
  if (table == kMgtTableId) {
    // The guide's tables are on the PIDs it names: EIT-k (types 0x100 to
    // 0x17F) and their ETT-k (0x200 to 0x27F).
    if (body_size < 3) return;
    size_t at = 3;
    for (unsigned i = 0, n = ts::get16(body + 1); i < n; i++) {
      // The first test guards the second: a descriptor length may put at past the end, and the
      // unsigned difference would then wrap.
      if (at > body_size || body_size - at < 11) break;
      uint16_t type = ts::get16(body + at);
      uint16_t pid = ts::get16(body + at + 2) & 0x1FFF;
      if (((type >= 0x100 && type <= 0x17F) ||
           (type >= 0x200 && type <= 0x27F)) &&
          pid != kPsipBasePid && pid != ts::kNullPid && pid != ts::kPatPid &&
          pid != pmt_pid_ && !pass_.test(pid))
        reader_.add_pid(pid);
      at += 11 + length12(body + at + 9);
    }
  } else if (table == kEitTableId) {
    // An EIT carries its source id in the table id extension. Negative means that no channel table
    // has named one yet.
    if (source_id_ < 0 || s.table_id_extension() != source_id_) return;
  } else if (table == kEttTableId) {
    // An ETT has it after the body's first byte, as the upper half of a longer identifier.
    if (source_id_ < 0 || body_size < 3 || ts::get16(body + 1) != source_id_)
      return;
  }
  // The master guide table, the time and the rating tables as they came.
  emit(s.pid, s.data, s.size, &table_cc_[s.pid]);
}

void ProgramFilter::on_pat(const ts::Section &s) {
  // A PAT not yet in force is not followed.
  if (!ts::decode_pat(s, &pat_) || !pat_.current) return;
  uint16_t pmt = pat_.pmt_pid(program_);
  if (!usable_pmt_pid(pmt)) return;
  if (pmt != pmt_pid_) {
    if (pmt_pid_ != 0) reader_.remove_pid(pmt_pid_);
    pmt_pid_ = pmt;
    pmt_seen_ = false;
    pass_.reset();
    reader_.add_pid(pmt);
  }
  // One section, whatever the sender split its PAT into.
  own_pat_.transport_stream_id = pat_.transport_stream_id;
  own_pat_.version = pat_.version;
  own_pat_.current = true;
  own_pat_.programs[0] = ts::PatProgram{program_, pmt};
  uint8_t section[ts::kMinSyntaxSectionSize + 4];
  size_t n = ts::encode_pat(own_pat_, section, sizeof(section));
  emit(ts::kPatPid, section, n, &pat_cc_);
}

void ProgramFilter::on_pmt(const ts::Section &s) {
  // Several programs may have their PMTs on one PID, so the program number is checked too.
  if (!ts::decode_pmt(s, &pmt_) || !pmt_.current ||
      pmt_.program_number != program_)
    return;
  // Built anew each time, so that a stream the PMT no longer lists stops passing.
  pass_.reset();
  pass_.set(pmt_.pcr_pid);
  for (const ts::PmtStream &st : pmt_.streams) pass_.set(st.pid);
  // 0x1FFF as the PCR PID means no PCR; null packets never belong.
  pass_.reset(ts::kNullPid);
  pass_.reset(ts::kPatPid);
  pmt_seen_ = true;
}

void ProgramFilter::feed(const uint8_t *data, size_t size, PacketOut *out) {
  out_ = out;
  auto pass = [this](const uint8_t *p) {
    if (run_ + run_size_ != p) flush_run();
    if (run_size_ == 0) run_ = p;
    run_size_ += kTsPacket;
  };
  for (size_t at = 0; size - at >= kTsPacket; at += kTsPacket) {
    const uint8_t *p = data + at;
    if (!ts::has_sync(p)) continue;
    uint16_t pid = ts::pid_of(p);
    if (pid == ts::kPatPid) {
      reader_.feed_packet(p);
      continue;
    }
    if (pmt_pid_ != 0 && pid == pmt_pid_) {
      // Passed before it is read: a PMT that this packet ends is read
      // and followed from the next packet on.
      pass(p);
      reader_.feed_packet(p);
      continue;
    }
    if (pmt_seen_ && pass_.test(pid)) {
      pass(p);
      continue;
    }
    // The service tables go out as they are rewritten.
    if (keep_service_tables_ && reader_.has_pid(pid)) reader_.feed_packet(p);
  }
  flush_run();
  out_ = nullptr;
}

void ProgramFilter::feed(const uint8_t *data, size_t size, std::string *out) {
  struct StringOut : PacketOut {
    std::string *s;
    void append(const uint8_t *d, size_t n) override {
      s->append(reinterpret_cast<const char *>(d), n);
    }
  } to;
  to.s = out;
  feed(data, size, &to);
}

}  // namespace lumaserve

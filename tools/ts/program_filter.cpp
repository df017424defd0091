#include "program_filter.h"

#include "ts_packetize.h"

namespace lumaserve {

namespace ts = lt::ts;

namespace {

// Where a PMT may be: not the PAT's PID nor the null PID.
bool usable_pmt_pid(uint16_t pid) {
  return pid != ts::kPatPid && pid != ts::kNullPid;
}

}  // namespace

ProgramFilter::ProgramFilter(uint16_t program_number)
    : program_(program_number),
      reader_([this](const ts::Section &s) { on_section(s); },
              ts::kMaxPsiSectionSize) {
  reader_.add_pid(ts::kPatPid);
  own_pat_.programs.resize(1);
}

void ProgramFilter::on_section(const ts::Section &s) {
  if (s.pid == ts::kPatPid)
    on_pat(s);
  else if (s.pid == pmt_pid_)
    on_pmt(s);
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
  ts::append_section_packets(ts::kPatPid, section, n, &pat_cc_, out_);
}

void ProgramFilter::on_pmt(const ts::Section &s) {
  if (!ts::decode_pmt(s, &pmt_) || !pmt_.current ||
      pmt_.program_number != program_)
    return;
  pass_.reset();
  pass_.set(pmt_.pcr_pid);
  for (const ts::PmtStream &st : pmt_.streams) pass_.set(st.pid);
  // 0x1FFF as the PCR PID means no PCR; null packets never belong.
  pass_.reset(ts::kNullPid);
  pass_.reset(ts::kPatPid);
  pmt_seen_ = true;
}

void ProgramFilter::feed(const uint8_t *data, size_t size, std::string *out) {
  out_ = out;
  for (size_t at = 0; size - at >= kTsPacket; at += kTsPacket) {
    const uint8_t *p = data + at;
    if (!ts::has_sync(p)) continue;
    uint16_t pid = ts::pid_of(p);
    if (pid == ts::kPatPid) {
      reader_.feed_packet(p);
      continue;
    }
    if (pmt_pid_ != 0 && pid == pmt_pid_) {
      reader_.feed_packet(p);
      out->append(reinterpret_cast<const char *>(p), kTsPacket);
      continue;
    }
    if (pmt_seen_ && pass_.test(pid))
      out->append(reinterpret_cast<const char *>(p), kTsPacket);
  }
  out_ = nullptr;
}

}  // namespace lumaserve

#include "tscheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ts_packet.h"

namespace lt {

TsChecker::TsChecker()
    : pat_reader_(
          [this](const ts::Section &s) {
            if (!ts::decode_pat(s, &pat_)) return;
            for (const ts::PatProgram &p : pat_.programs)
              if (p.number != 0) r_.programs.insert(p.number);
          },
          ts::kMaxPsiSectionSize) {
  // With -1 for none seen, a PID's first packet counts as neither repeat nor gap.
  for (int &cc : last_cc_) cc = -1;
  pat_reader_.add_pid(ts::kPatPid);
}

void TsChecker::packet(const uint8_t *p) {
  r_.packets++;
  if (!ts::has_sync(p)) {
    r_.bad_sync++;
    return;
  }
  uint16_t pid = ts::pid_of(p);
  r_.pids.insert(pid);
  if (ts::transport_error(p)) {
    // Its header cannot be trusted, the counter least of all: it is an
    // error, neither a gap nor a repeat, and the next packet of its PID
    // is taken as it comes. The PAT's reader drops what it was part of.
    r_.error_bits++;
    last_cc_[pid] = -1;
  } else if (pid != ts::kNullPid && ts::has_payload(p)) {
    int cc = ts::continuity_counter(p);
    int &last = last_cc_[pid];
    // A counter repeated once is a packet sent twice, which the standard
    // allows; anything but the next one is a gap.
    if (last >= 0 && cc == last)
      r_.repeats++;
    else if (last >= 0 && cc != ((last + 1) & 0x0F))
      r_.cc_gaps++;
    last = cc;
  }
  if (pid == ts::kPatPid) pat_reader_.feed_packet(p);
}

void TsChecker::feed(const uint8_t *data, size_t size) {
  r_.bytes += size;
  // With 100 bytes carried over, the first 88 of this chunk complete the packet; a smaller chunk
  // only adds to what is carried.
  if (carried_ > 0) {
    size_t k = std::min(size, ts::kPacketSize - carried_);
    std::memcpy(carry_ + carried_, data, k);
    carried_ += k;
    data += k;
    size -= k;
    if (carried_ < ts::kPacketSize) return;
    packet(carry_);
    carried_ = 0;
  }
  size_t at = 0;
  for (; size - at >= ts::kPacketSize; at += ts::kPacketSize) packet(data + at);
  std::memcpy(carry_, data + at, size - at);
  carried_ = size - at;
}

TsReport TsChecker::report() const {
  TsReport r = r_;
  const ts::SectionStats &st = pat_reader_.stats();
  r.pat_errors = st.crc_errors + st.dropped + st.too_long + st.malformed;
  // 400 bytes are two packets and 24 bytes over, so such a stream is not whole.
  r.whole = r.bytes % ts::kPacketSize == 0 && r.bad_sync == 0;
  return r;
}

TsReport check_ts(const uint8_t *data, size_t size) {
  TsChecker c;
  c.feed(data, size);
  return c.report();
}

bool check_ts_file(const std::string &path, TsReport *report) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  TsChecker c;
  std::vector<uint8_t> buf(ts::kPacketSize * 512);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
    c.feed(buf.data(), n);
  // fread gives 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before the file is closed.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return false;
  *report = c.report();
  return true;
}

}  // namespace lt

// Any bytes through the saved-stream check of the tool's demo: the report
// must count what is there (bytes, packets, bad syncs), stay within it,
// and be the same fed whole, in pieces of sizes the input picks, and read
// from a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "ts_packet.h"
#include "tscheck.h"

namespace {

using fuzz::check;

bool same(const lt::TsReport &a, const lt::TsReport &b) {
  return a.bytes == b.bytes && a.packets == b.packets &&
         a.bad_sync == b.bad_sync && a.whole == b.whole &&
         a.cc_gaps == b.cc_gaps && a.repeats == b.repeats &&
         a.error_bits == b.error_bits && a.pat_errors == b.pat_errors &&
         a.programs == b.programs && a.pids == b.pids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256 * lt::ts::kPacketSize) return 0;
  lt::TsReport r = lt::check_ts(data, size);
  check(r.bytes == size);
  check(r.packets == size / lt::ts::kPacketSize);
  uint64_t bad = 0;
  for (size_t at = 0; at + lt::ts::kPacketSize <= size;
       at += lt::ts::kPacketSize)
    bad += data[at] != lt::ts::kSyncByte;
  check(r.bad_sync == bad);
  check(r.whole == (size % lt::ts::kPacketSize == 0 && bad == 0));
  check(r.cc_gaps + r.repeats + r.error_bits <= r.packets);
  check(r.pids.size() <= r.packets - r.bad_sync);
  check(r.programs.count(0) == 0);

  // Pieces of 1 to 256 bytes, their sizes taken from the input itself.
  lt::TsChecker pieces;
  size_t at = 0;
  for (size_t i = 0; at < size; i++) {
    size_t n = std::min<size_t>(size - at, 1 + data[i % size]);
    pieces.feed(data + at, n);
    at += n;
  }
  check(same(pieces.report(), r));

  static const std::string path =
      "/tmp/lumatuner-ts-check-fuzz-" + std::to_string(getpid()) + ".ts";
  FILE *f = std::fopen(path.c_str(), "wb");
  check(f != nullptr);
  check(std::fwrite(data, 1, size, f) == size);
  check(std::fclose(f) == 0);
  lt::TsReport from_file;
  check(lt::check_ts_file(path, &from_file));
  check(same(from_file, r));
  return 0;
}

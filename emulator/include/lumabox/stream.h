// What an emulated tuner streams, as tests choose and observe it: the
// kind of content and the totals of what its sender has sent.
#ifndef LUMABOX_STREAM_H
#define LUMABOX_STREAM_H

#include <cstdint>

namespace lumabox {

enum class TsContent {
  kMux,      // a multiplex of the channel's programs
  kPattern,  // numbered test packets on one PID, every byte predictable
  kFile,     // the packets of a TS file, over and over
};

// What a stream sender has sent. checksum is FNV-1a (64 bits) over the bytes of
// every stream datagram in order; odd datagrams are left out of it.
struct TsSent {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t checksum = 0xcbf29ce484222325ull;
  uint64_t errors_set = 0;
  uint64_t packets_dropped = 0;
  uint64_t packets_repeated = 0;
  uint64_t odd_datagrams = 0;
  uint64_t send_failures = 0;
};
}  // namespace lumabox

#endif

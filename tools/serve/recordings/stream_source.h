// Where a recording's bytes come from, as the recorder sees the streams:
// a program's stream opened for a recording (which a viewer's tuner is
// given up for when none is free), the tuners there are, whether a box
// answers, and the line-up's programs.
//
// Thread safety: a source's members may be called from any thread; a
// held stream is used by one thread at a time.
#ifndef LUMATUNER_SERVE_STREAM_SOURCE_H
#define LUMATUNER_SERVE_STREAM_SOURCE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lineup/lineup_store.h"
#include "streams/relay_block.h"

namespace lumaserve {

// A program's stream held by a recording; dropping it gives it back.
class HeldStream {
 public:
  virtual ~HeldStream() = default;
  // Moves what has come, up to `max_bytes`, into `out`, waiting at most
  // `wait` for it; 0 when nothing came or the stream has ended.
  virtual size_t take(std::vector<Slice> *out, size_t max_bytes,
                      std::chrono::milliseconds wait) = 0;
  // The stream has ended and gives no more.
  virtual bool closed() const = 0;
  // The box whose tuner carries it; 0 when none is known.
  virtual uint32_t box() const = 0;
};

// What asking for a recording's stream gave: the stream, or why not.
struct StreamOpening {
  std::unique_ptr<HeldStream> stream;
  std::string refusal;
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The stream of the program `key` names, held as a recording holds it;
  // its takes wait for `batch_bytes` to be queued (or their wait to end),
  // so that a file gets few large writes.
  virtual StreamOpening open_recording(const std::string &key,
                                       size_t batch_bytes) = 0;
  // Tuners of the boxes that answer, whatever holds them.
  virtual size_t tuner_count() = 0;
  virtual bool box_online(uint32_t box) = 0;
  // The line-up's program that `key` names.
  virtual std::optional<Program> program(const std::string &key) = 0;
};

}  // namespace lumaserve

#endif

// What reads the whole multiplex of each stream the gateway runs beside
// its clients: the guide's collection. A stream asks for a reading as it
// is made and ends it as it ends, or as it fails to start.
//
// Thread safety: start_reading() may be called from any thread; a
// reading's tap is fed on its stream's reader thread, and its end is
// called once, from any thread.
#ifndef LUMATUNER_SERVE_STREAM_READERS_H
#define LUMATUNER_SERVE_STREAM_READERS_H

#include <cstdint>
#include <functional>

#include "streams/program_stream.h"

namespace lumaserve {

class StreamReaders {
 public:
  // Both empty when nothing reads the multiplex.
  struct Reading {
    ProgramStream::Tap tap;
    std::function<void()> end;
  };

  virtual ~StreamReaders() = default;
  virtual Reading start_reading(uint32_t frequency) = 0;
};

}  // namespace lumaserve

#endif

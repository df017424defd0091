// Every limit and interval of the gateway in one place. The serve command
// builds one from its options and hands each part its own section when it
// makes it, so a test that runs the parts in-process can shrink a wait
// instead of sleeping through it. The defaults are what a household needs.
#ifndef LUMATUNER_SERVE_CONFIG_H
#define LUMATUNER_SERVE_CONFIG_H

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/limits.h"

namespace lumaserve {

// Streams, their clients and the tuners under them.
struct StreamLimits {
  // A client's queue: 30 s and more at the highest broadcast rate (19.4
  // Mbit/s), so a paused player resumes; and the most queued in all.
  size_t client_queue_bytes = 80u << 20;
  size_t all_queues_bytes = 1024u << 20;
  // A recording's queue: its writer drains it at once, so this is room
  // for a disk that stalls for a while (about 25 s at 19.4 Mbit/s); it is
  // not counted with the viewers', so that they cannot crowd it out.
  size_t recording_queue_bytes = 64u << 20;
  // A client that has read nothing for this long is dropped.
  std::chrono::seconds client_pause{35};
  // No data from the box for this long ends a stream.
  std::chrono::seconds silence_limit{5};
  // How long a new stream waits for a tuner an ending stream hands over.
  std::chrono::seconds hand_over_wait{3};
  // Boxes are looked for again this often (and on demand).
  std::chrono::seconds rediscover_period{30};
  // A tuner another host tuned or locked this recently is its.
  std::chrono::seconds foreign_quiet{5};
  // A tuner's constellation is read in each monitor round for this long
  // after it was last asked for.
  std::chrono::seconds plot_interest{5};
};

// The sweep of the line-up's multiplexes on idle tuners.
struct SweepOptions {
  bool on = true;                           // --guide-sweep idle
  std::chrono::seconds interval{4 * 3600};  // --guide-interval
  std::chrono::seconds limit{120};          // the longest stay on one multiplex
};

// The guide read from streams, and the windows it is served in.
struct GuideTiming {
  // What a stream has read is written to the store this often, and
  // ended events are dropped from it this often.
  std::chrono::seconds put_interval{60};
  std::chrono::seconds expire_interval{3600};
  // /api/guide: its window when `to` is not given, and its longest.
  int64_t window_default = 3 * 3600;
  int64_t window_max = 14 * 24 * 3600;
};

// The recorder's clock.
struct RecordingTiming {
  // A stream is opened this long before its padded start, so that the
  // tuner has its lock by then.
  std::chrono::seconds warm_up{4};
  // Moved events and series rules are read from the guide this often.
  std::chrono::seconds guide_period{30};
  // How far ahead a series rule schedules showings, in seconds.
  int64_t series_horizon = 8 * 86400;
};

struct GatewayConfig {
  HttpLimits http;
  StreamLimits streams;
  SweepOptions sweep;
  GuideTiming guide;
  RecordingTiming recordings;
};

}  // namespace lumaserve

#endif

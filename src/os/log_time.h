// Calendar time split into the second and its local-time stamp, so that a
// caller can format the stamp once per second and reuse it: converting to
// local time takes a process-wide lock in common C libraries, which many
// threads logging at once would otherwise queue on.
#ifndef LUMATUNER_OS_LOG_TIME_H
#define LUMATUNER_OS_LOG_TIME_H

#include <cstddef>
#include <cstdint>

namespace lumatuner::os {

// The current calendar time in whole seconds since the Unix epoch.
int64_t calendar_seconds();

// Local-time stamp "%Y%m%d-%H:%M:%S " of calendar second `seconds` into
// out (at least 19 bytes); returns the characters written (18), or 0 with
// out emptied when the conversion fails.
size_t format_local_timestamp_at(int64_t seconds, char *out, size_t size);

}  // namespace lumatuner::os

#endif

// The tool's standard streams: descriptors 0 to 2 held open, so that no
// socket of the library can take one of their numbers (a stream saved to
// "stdout" would otherwise go into the box's control connection), and
// the one check of everything written to stdout, so that output that
// could not be written ends in exit code 4 instead of 0.
#ifndef LUMATUNER_TOOL_STANDARD_STREAMS_H
#define LUMATUNER_TOOL_STANDARD_STREAMS_H

#include <cstdio>

namespace lt {

// Opens /dev/null read-only on each of descriptors 0, 1 and 2 that is
// closed: writes to it fail as they did, and reads give nothing. Call
// before anything opens a descriptor.
void guard_standard_streams();
// Whether descriptor 1 takes writes: false when it was closed at the
// start or is open for reading only.
bool stdout_writable();

enum class Flush {
  kOk,
  kGone,    // the reader went away (EPIPE)
  kFailed,  // said on stderr, once per stream
};
// Flushes out and tells whether everything written to it so far arrived.
// What it learns (a reader gone, a failure said) it keeps for the
// process: the tool writes only stdout through it, from the main thread.
Flush flush_output(FILE *out);
// The exit code once a command has run: code, or 4 when it would be 0 but
// stdout could not be written (said on stderr).
int exit_after_output(int code);

}  // namespace lt

#endif

// Stopping on a signal: SIGINT, SIGTERM and SIGHUP set a flag instead of
// ending the process, so that a command can put the box back (stop a
// stream, release a tuner) before it exits. The flag is a sig_atomic_t
// written by the handler and read by the command's own thread.
#ifndef LUMATUNER_TOOL_STOP_SIGNALS_H
#define LUMATUNER_TOOL_STOP_SIGNALS_H

namespace lt {

// Installs the handlers, without SA_RESTART so that a blocked write or
// sleep returns; SIGPIPE is ignored, so writes to a reader that has gone
// fail with EPIPE instead.
void install_stop_signals();
bool stop_requested();
// The signal that asked to stop, 0 when none.
int stop_signal();
// Sleeps up to ms, returning early (true) when a stop was asked for.
bool sleep_or_stop(int ms);

}  // namespace lt

#endif

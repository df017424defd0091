// save: the tuner's transport stream to a file or to stdout, whole 188-byte
// packets, until the time is up, a signal or the reader going away; the
// stream is always stopped (target "none") before the command ends.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "lumatuner.h"
#include "save_output.h"
#include "standard_streams.h"
#include "stop_signals.h"
#include "stream_messages.h"
#include "stream_pump.h"
#include "terminal.h"
#include "tune_request.h"
#include "tuned_stream.h"
#include "validators.h"
#include "values.h"

namespace lt {

namespace {

// The words that the last line gives for the signal that stopped saving.
const char *stop_words() {
  switch (stop_signal()) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "interrupted";
  }
}

// A stdout that cannot take the stream is refused before anything else:
// kExitOk, or the usage exit with the reason said.
int check_stdout(const SaveOptions &o) {
  if (o.file != "-") return kExitOk;
  if (!stdout_writable()) {
    error(
        "save: stdout is closed; give a file, or pipe the stream into a "
        "player (lumatuner save DEVICE - | ffplay -)");
    return kExitUsage;
  }
  if (is_terminal(STDOUT_FILENO)) {
    error(
        "save: stdout is a terminal; give a file, or pipe the stream into "
        "a player (lumatuner save DEVICE - | ffplay -)");
    return kExitUsage;
  }
  return kExitOk;
}

// Whether --channel fits in a request to the box; said when it does not.
bool channel_fits(lumatuner_device_t *hd, const SaveOptions &o) {
  if (o.channel.empty()) return true;
  std::string value = o.channel;
  std::string why;
  std::string name = variable_name("channel", lumatuner_device_get_tuner(hd));
  if (getset_request_fits(name, &value, &why)) return true;
  error("--channel: %s", why.c_str());
  return false;
}

// Tunes to --channel and sets --program as asked: kExitOk, or the exit
// code with the reason said.
int tune_for_save(TunedStream *tuned, const SaveOptions &o) {
  TuneRequest request;
  request.channel = o.channel;
  if (o.program >= 0) request.program = std::to_string(o.program);
  return say_tuning(make_ready(tuned, request), request, tuned->device(),
                    o.device, o.quiet);
}

// The statistics on stderr, unless quiet: a line a second and the last
// one, rewritten in place on a terminal; and a warning, once, when
// nothing has come in 3 s.
class SaveReport {
 public:
  SaveReport(lumatuner_video_t *video, const SaveOptions &o)
      : video_(video),
        o_(o),
        live_(is_terminal(STDERR_FILENO)),
        t0_(now_seconds()),
        window_start_(t0_) {}

  void add(size_t written) {
    total_ += written;
    window_ += written;
  }
  uint64_t total() const { return total_; }

  void tick() {
    double now = now_seconds();
    if (now - window_start_ < 1.0) return;
    line(now, false);
    if (total_ == 0 && !warned_ && now - t0_ >= 3.0) {
      warned_ = true;
      error(
          "nothing has arrived in 3 s: does the tuner have a lock? "
          "(lumatuner status %s)",
          o_.device.c_str());
    }
  }

  void line(double now, bool last) {
    if (o_.quiet) return;
    lumatuner_video_stats_t st{};
    lumatuner_video_get_stats(video_, &st);
    double span = now - window_start_;
    double mbit = span > 0 ? window_ * 8.0 / span / 1e6 : 0;
    std::fprintf(stderr,
                 "%s%6.1f s  %6.2f Mbit/s  %llu bytes  datagrams %d  "
                 "transport errors %d  continuity gaps %d  drops %d%s",
                 live_ ? "\r" : "", now - t0_, mbit,
                 static_cast<unsigned long long>(total_), st.pkt_count,
                 st.te_count, st.miss_count, st.drop_count,
                 live_ ? (last ? "\033[K\n" : "\033[K") : "\n");
    std::fflush(stderr);
    window_ = 0;
    window_start_ = now;
  }

 private:
  lumatuner_video_t *const video_;
  const SaveOptions &o_;
  const bool live_;
  const double t0_;
  double window_start_;
  uint64_t total_ = 0;
  uint64_t window_ = 0;
  bool warned_ = false;
};

// How saving ended: the words of the last line and what failed.
struct SaveEnd {
  const char *words = "time is up";
  bool write_failed = false;
  int write_errno = 0;
  bool receiver_failed = false;
};

// The stream into fd until the time, a signal, the reader or a failure
// ends it.
SaveEnd pump_to(int fd, TunedStream *tuned, const SaveOptions &o,
                SaveReport *report) {
  SaveEnd end;
  PumpSettings settings;
  settings.run_for = std::chrono::duration<double>(o.seconds);
  auto before_pass = [&](const PumpProgress &) {
    if (stop_requested()) {
      end.words = stop_words();
      return false;
    }
    report->tick();
    return true;
  };
  auto on_block = [&](const uint8_t *data, size_t size) {
    size_t written = 0;
    WriteResult w = write_all(fd, data, size, &written, &end.write_errno);
    report->add(written);
    if (w == WriteResult::kOk) return true;
    end.words = w == WriteResult::kStopped ? stop_words()
                : w == WriteResult::kGone  ? "the reader went away"
                                           : "write failed";
    end.write_failed = w == WriteResult::kFailed;
    return false;
  };
  PumpEnd pumped =
      pump_stream(tuned->device(), settings, before_pass, on_block);
  if (pumped == PumpEnd::failed) {
    end.words = "the receiver failed";
    end.receiver_failed = true;
  }
  return end;
}

// Stops the stream, then closes the output and says what was saved: the
// command's exit code.
int finish_saving(TunedStream *tuned, Output *output, const SaveOptions &o,
                  SaveReport *report, SaveEnd end) {
  // First of all: the box stops sending to this host.
  int stopped = tuned->release();
  report->line(now_seconds(), true);
  if (!output->close_file() && !end.write_failed) {
    end.write_errno = errno;
    end.write_failed = true;
    end.words = "write failed";
  }
  const bool to_stdout = o.file == "-";
  const uint64_t total = report->total();
  if (!o.quiet)
    std::fprintf(stderr, "stopped (%s): %llu bytes, %llu packets%s%s\n",
                 end.words, static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(total / 188),
                 to_stdout ? "" : " in ", to_stdout ? "" : o.file.c_str());
  if (end.write_failed)
    error("%s: %s", to_stdout ? "stdout" : o.file.c_str(),
          std::strerror(end.write_errno));
  int code = say_stop(stopped, tuned->device());
  if (code != kExitOk) return code;
  return end.write_failed || end.receiver_failed ? kExitFailed : kExitOk;
}

}  // namespace

int cmd_save(const SaveOptions &o) {
  int r = check_stdout(o);
  if (r != kExitOk) return r;
  std::string why;
  Device hd = open_device(o.device, &why);
  if (!hd) {
    error("%s", why.c_str());
    return kExitUsage;
  }
  if (!channel_fits(hd.get(), o)) return kExitUsage;
  Output output;
  if (!output.open_for(o.file)) return kExitFailed;
  install_stop_signals();
  // From here on the tuner is put back however the command ends.
  TunedStream tuned(hd.release(), TunedStream::Release::target);
  r = tune_for_save(&tuned, o);
  if (r != kExitOk) return r;
  // A stop asked for while the tuner locked: nothing has been sent to
  // this host yet.
  if (stop_requested()) {
    error("stopped (%s) before the stream started", stop_words());
    return kExitOk;
  }
  int write_errno = 0;
  if (!output.begin(&write_errno)) {
    error("%s: %s", o.file.c_str(), std::strerror(write_errno));
    return kExitFailed;
  }
  r = say_start(tuned.start(), o.device);
  if (r != kExitOk) return r;
  SaveReport report(lumatuner_device_get_video_sock(tuned.device()), o);
  SaveEnd end = pump_to(output.fd(), &tuned, o, &report);
  return finish_saving(&tuned, &output, o, &report, end);
}

namespace {

class SaveCommand : public Command {
 public:
  SaveCommand()
      : Command("save",
                "Save the tuner's transport stream to FILE, or to stdout "
                "with -") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box and tuner")->required();
    cmd->add_option("FILE", options_.file, "Output file, - for stdout")
        ->required();
    cmd->add_option("--seconds", options_.seconds,
                    "Stop after this many seconds (default: at Ctrl-C)")
        ->check(positive_seconds());
    cmd->add_option("--program", options_.program,
                    "Only this program of the multiplex (sets "
                    "/tunerN/program)")
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--channel", options_.channel,
                    "Tune first (\"auto:473000000\", \"us-bcast:14\") and "
                    "wait for lock");
    cmd->add_flag("--quiet,-q", options_.quiet, "No statistics on stderr");
  }

  int run() override { return cmd_save(options_); }

 private:
  SaveOptions options_;
};

}  // namespace

std::unique_ptr<Command> save_command() {
  return std::make_unique<SaveCommand>();
}

}  // namespace lt

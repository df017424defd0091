// save: the tuner's transport stream to a file or to stdout, whole 188-byte
// packets, until the time is up, a signal or the reader going away; the
// stream is always stopped (target "none") before the command ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "clock.h"
#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "lumatuner.h"
#include "standard_streams.h"
#include "stop_signals.h"
#include "terminal.h"
#include "validators.h"
#include "values.h"

namespace lt {

namespace {

enum class WriteResult { kOk, kStopped, kGone, kFailed };

// How long a reader may take, once a stop is asked for, to take the rest
// of a packet that it took the start of.
constexpr int kPacketGraceMs = 1000;

// Writes all of data. A signal that asks to stop ends the write at the
// next packet boundary, so the output holds whole packets; a reader that
// does not take the rest of a begun packet within kPacketGraceMs is left
// with part of it, rather than holding the stop for ever.
WriteResult write_all(int fd, const uint8_t *data, size_t size, size_t *written,
                      int *saved_errno) {
  size_t &done = *written;
  done = 0;
  double grace_until = 0;
  while (done < size) {
    size_t chunk = size - done;
    if (stop_requested()) {
      size_t in_packet = done % 188;
      if (in_packet == 0) return WriteResult::kStopped;
      // Only what the packet lacks, and only once the reader can take
      // it, so that no write blocks past the grace.
      chunk = 188 - in_packet;
      double now = now_seconds();
      if (grace_until == 0) grace_until = now + kPacketGraceMs / 1000.0;
      int left_ms = static_cast<int>((grace_until - now) * 1000);
      pollfd p{fd, POLLOUT, 0};
      if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0 ||
          !(p.revents & (POLLOUT | POLLERR | POLLHUP)))
        return WriteResult::kStopped;
    }
    ssize_t n = write(fd, data + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    *saved_errno = n < 0 ? errno : EIO;
    return *saved_errno == EPIPE ? WriteResult::kGone : WriteResult::kFailed;
  }
  return WriteResult::kOk;
}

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

// The output, opened before anything is asked of the box, so that a path
// that cannot be written costs no tuning. An existing file is emptied
// only once the stream starts, and a file made here is removed when the
// command fails before that.
class Output {
 public:
  ~Output() {
    if (fd_ > STDOUT_FILENO) close(fd_);
    if (created_ && !kept_) unlink(path_.c_str());
  }

  // False with the reason said.
  bool open_for(const std::string &path) {
    if (path == "-") {
      fd_ = STDOUT_FILENO;
      return true;
    }
    path_ = path;
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
      fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      created_ = fd_ >= 0;
    }
    if (fd_ < 0) {
      error("%s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  // The stream is about to start: the file is the command's now.
  bool begin(int *saved_errno) {
    kept_ = true;
    if (fd_ == STDOUT_FILENO || ftruncate(fd_, 0) == 0) return true;
    *saved_errno = errno;
    return false;
  }

  // Closes a file; false with errno when what was written did not reach
  // it.
  bool close_file() {
    if (fd_ <= STDOUT_FILENO) return true;
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

int cmd_save(const SaveOptions &o) {
  bool to_stdout = o.file == "-";
  if (to_stdout && !stdout_writable()) {
    error(
        "save: stdout is closed; give a file, or pipe the stream into a "
        "player (lumatuner save DEVICE - | ffplay -)");
    return kExitUsage;
  }
  if (to_stdout && is_terminal(STDOUT_FILENO)) {
    error(
        "save: stdout is a terminal; give a file, or pipe the stream into "
        "a player (lumatuner save DEVICE - | ffplay -)");
    return kExitUsage;
  }
  std::string why;
  Device hd = open_device(o.device, &why);
  if (!hd) {
    error("%s", why.c_str());
    return kExitUsage;
  }
  uint32_t tuner = lumatuner_device_get_tuner(hd.get());
  if (!o.channel.empty()) {
    std::string value = o.channel;
    if (!getset_request_fits(variable_name("channel", tuner), &value, &why)) {
      error("--channel: %s", why.c_str());
      return kExitUsage;
    }
  }
  Output output;
  if (!output.open_for(o.file)) return kExitFailed;
  install_stop_signals();

  auto set_or_complain = [&](const char *leaf, const std::string &value) {
    std::string name = variable_name(leaf, tuner);
    char *err = nullptr;
    int r = lumatuner_device_set_var(hd.get(), name.c_str(), value.c_str(),
                                     nullptr, &err);
    if (r == 0)
      std::fprintf(stderr, "%s: %s\n", name.c_str(), err ? err : "refused");
    if (r < 0) error("%s: no answer from the box", o.device.c_str());
    return r;
  };
  if (!o.channel.empty()) {
    int r = set_or_complain("channel", o.channel);
    if (r <= 0) return exit_of(r);
    lumatuner_tuner_status_t s;
    r = lumatuner_device_wait_for_lock(hd.get(), &s);
    if (r <= 0) return exit_of(r);
    if (!o.quiet)
      std::fprintf(stderr, "%s: channel %s, lock %s, ss %u, snq %u, seq %u\n",
                   lumatuner_device_get_name(hd.get()), s.ch_text, s.lock_text,
                   s.ss, s.snq, s.seq);
    if (!s.locked) {
      error("%s: no lock on %s", lumatuner_device_get_name(hd.get()),
            o.channel.c_str());
      return kExitRefused;
    }
  }
  if (o.channel.empty()) {
    // Streaming an untuned tuner would record nothing for ever.
    char *channel = nullptr;
    int r = lumatuner_device_get_tuner_channel(hd.get(), &channel);
    if (r < 0) {
      error("%s: no answer from the box", o.device.c_str());
      return kExitUnreachable;
    }
    if (r == 1 && channel && std::strcmp(channel, "none") == 0) {
      error(
          "%s is not tuned (channel none): give --channel, or set its "
          "channel first",
          lumatuner_device_get_name(hd.get()));
      return kExitUsage;
    }
  }
  if (o.program >= 0) {
    int r = set_or_complain("program", std::to_string(o.program));
    if (r <= 0) return exit_of(r);
  }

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
  const int fd = output.fd();

  int r = lumatuner_device_stream_start(hd.get());
  if (r <= 0) {
    if (r == 0)
      std::fprintf(stderr, "%s\n",
                   "the box refused the stream target (see --debug)");
    else
      error("%s: no answer from the box", o.device.c_str());
    // A refused or unanswered start may still have set a target.
    lumatuner_device_stream_stop(hd.get());
    return exit_of(r);
  }
  lumatuner_video_t *video = lumatuner_device_get_video_sock(hd.get());

  const bool live = is_terminal(STDERR_FILENO);
  const double t0 = now_seconds();
  double window_start = t0;
  uint64_t total = 0, window = 0;
  const char *ended = "time is up";
  bool failed = false;
  bool warned = false;
  auto report = [&](double now, bool last) {
    if (o.quiet) return;
    lumatuner_video_stats_t st{};
    lumatuner_video_get_stats(video, &st);
    double span = now - window_start;
    double mbit = span > 0 ? window * 8.0 / span / 1e6 : 0;
    std::fprintf(stderr,
                 "%s%6.1f s  %6.2f Mbit/s  %llu bytes  datagrams %d  "
                 "transport errors %d  continuity gaps %d  drops %d%s",
                 live ? "\r" : "", now - t0, mbit,
                 static_cast<unsigned long long>(total), st.pkt_count,
                 st.te_count, st.miss_count, st.drop_count,
                 live ? (last ? "\033[K\n" : "\033[K") : "\n");
    std::fflush(stderr);
    window = 0;
    window_start = now;
  };
  for (;;) {
    double now = now_seconds();
    if (stop_requested()) {
      ended = stop_words();
      break;
    }
    if (o.seconds > 0 && now - t0 >= o.seconds) break;
    if (now - window_start >= 1.0) {
      report(now, false);
      if (total == 0 && !warned && now - t0 >= 3.0) {
        warned = true;
        error(
            "nothing has arrived in 3 s: does the tuner have a lock? "
            "(lumatuner status %s)",
            o.device.c_str());
      }
    }
    uint32_t size = 0;
    uint8_t *block =
        lumatuner_device_stream_recv(hd.get(), DATAGRAM_SIZE * 64, &size);
    if (!block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    size_t written = 0;
    WriteResult w = write_all(fd, block, size, &written, &write_errno);
    total += written;
    window += written;
    if (w == WriteResult::kOk) continue;
    if (w == WriteResult::kStopped) {
      ended = stop_words();
    } else if (w == WriteResult::kGone) {
      ended = "the reader went away";
    } else {
      ended = "write failed";
      failed = true;
    }
    break;
  }
  // First of all: the box stops sending to this host.
  int stopped = lumatuner_device_stream_stop(hd.get());
  report(now_seconds(), true);
  if (!output.close_file() && !failed) {
    write_errno = errno;
    failed = true;
    ended = "write failed";
  }
  if (!o.quiet)
    std::fprintf(stderr, "stopped (%s): %llu bytes, %llu packets%s%s\n", ended,
                 static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(total / 188),
                 to_stdout ? "" : " in ", to_stdout ? "" : o.file.c_str());
  if (failed) {
    error("%s: %s", to_stdout ? "stdout" : o.file.c_str(),
          std::strerror(write_errno));
  }
  if (stopped <= 0) {
    error("%s: could not set the target back to \"none\" (%s)",
          lumatuner_device_get_name(hd.get()),
          stopped == 0 ? "refused" : "no answer");
    return exit_of(stopped);
  }
  return failed ? kExitFailed : kExitOk;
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

// guide: the program guide that a multiplex carries (ATSC PSIP or DVB
// SI), as XMLTV or JSON, from a capture or from a tuner's stream. Live, it
// collects until the guide is whole or the time is up, and always sets
// the stream's target back to "none" before it ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "guide.h"
#include "guide_output.h"
#include "lumatuner.h"
#include "stop_signals.h"
#include "stream_messages.h"
#include "stream_pump.h"
#include "tune_request.h"
#include "tuned_stream.h"
#include "validators.h"

namespace lt {

// What the command line asks for. The parser lets through either a device or a file, not both and
// not neither, and run() chooses the source by whether file is empty.
struct GuideOptions {
  std::string device;
  std::string file;  // a capture instead of a device
  std::string channel;
  double seconds = 30;
  std::string format = "xmltv";
  std::string output;  // "" or "-": stdout
  bool quiet = false;
};

namespace {

// Feeds a capture through the collector in blocks, whatever its length:
// from the first place where three packets in a row start with the sync
// byte, whole packets across block boundaries.
bool read_capture(const std::string &path, guide::GuideCollector *c,
                  std::string *why) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  // Room for 512 packets. Each pass leaves at most 376 bytes behind, so the next read() has room;
  // with none it would return 0, which the loop takes for the end of the file.
  std::vector<uint8_t> buf(188 * 512);
  size_t have = 0;
  bool synced = false;
  for (;;) {
    ssize_t n = read(fd, buf.data() + have, buf.size() - have);
    // A signal cut the read short before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    have += static_cast<size_t>(n);
    size_t at = 0;
    // Done until the start is found, and then no more: what a pass leaves over begins on a packet
    // boundary, so at stays 0 from then on.
    if (!synced) {
      // A single 0x47 may be payload, so three are asked for, 188 bytes apart. The bound keeps
      // buf[at + 376] inside the data, which means that a capture of 376 bytes or less never
      // syncs.
      while (
          at + 2 * 188 < have &&
          !(buf[at] == 0x47 && buf[at + 188] == 0x47 && buf[at + 376] == 0x47))
        at++;
      synced = at + 2 * 188 < have;
      // At the end of the file (n is 0) there is nothing more to wait for, so the pass goes on to
      // the break below and the capture is reported as holding no stream.
      if (!synced && n > 0) {
        // Keep the tail that may still hold the start.
        size_t keep = std::min(have, size_t{2 * 188});
        std::memmove(buf.data(), buf.data() + have - keep, keep);
        have = keep;
        continue;
      }
    }
    // Rounds down to whole packets. With have 1000 and at 10, 990 bytes hold 5 packets: 940 are
    // fed, and the last 50 move to the front to be completed by the next read.
    size_t whole = (have - at) / 188 * 188;
    c->feed(buf.data() + at, whole);
    std::memmove(buf.data(), buf.data() + at + whole, have - at - whole);
    have -= at + whole;
    if (n == 0) break;
  }
  close(fd);
  if (!synced) {
    *why = path + ": no transport stream in it (no 188-byte packets)";
    return false;
  }
  return true;
}

// Writes the guide where asked; false with the reason.
bool write_guide(const guide::Guide &g, const GuideOptions &o,
                 std::string *why) {
  // The parser admits only "xmltv" and "json", so whatever is not json is XMLTV here.
  std::string text =
      o.format == "json" ? guide::to_json(g) : guide::to_xmltv(g);
  bool to_stdout = o.output.empty() || o.output == "-";
  FILE *out = to_stdout ? stdout : std::fopen(o.output.c_str(), "wb");
  if (!out) {
    *why = o.output + ": " + std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // The close or flush stands before ok in the condition, so it runs even after a short write and
  // the file is not left open. It also shows errors that buffering held back. stdout is flushed
  // but stays open.
  ok = (to_stdout ? std::fflush(out) : std::fclose(out)) == 0 && ok;
  if (!ok)
    *why = (to_stdout ? "stdout" : o.output) + ": " + std::strerror(errno);
  return ok;
}

void say_summary(const guide::Guide &g, const GuideOptions &o) {
  if (o.quiet) return;
  size_t timed = 0;
  for (const guide::Event &e : g.events) timed += e.times_known;
  // Goes to stderr, so that a guide written to stdout stays clean XML or JSON.
  std::fprintf(stderr, "guide: %zu channels, %zu events%s%s\n",
               g.channels.size(), g.events.size(),
               g.complete ? ", complete" : ", not complete",
               timed < g.events.size() ? " (some without times)" : "");
  for (const std::string &note : g.notes)
    std::fprintf(stderr, "note: %s\n", note.c_str());
}

// The last step for both a capture and a tuner. A guide that is not complete is still written and
// counts as success; only the summary tells.
int finish(const guide::Guide &g, const GuideOptions &o) {
  say_summary(g, o);
  std::string why;
  if (!write_guide(g, o, &why)) {
    error("%s", why.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int guide_from_file(const GuideOptions &o) {
  guide::GuideCollector c;
  std::string why;
  if (!read_capture(o.file, &c, &why)) {
    error("%s", why.c_str());
    return kExitFailed;
  }
  return finish(c.guide(), o);
}

// How collecting from the tuner ended.
struct Collected {
  const char *words = "time is up";
  bool receiver_failed = false;
  uint64_t bytes = 0;
};

// Feeds the stream to the collector until the guide is whole, the time
// is up, a signal or a failure.
Collected collect(TunedStream *tuned, guide::GuideCollector *c,
                  const GuideOptions &o) {
  Collected got;
  bool warned = false;
  PumpSettings settings;
  settings.run_for = std::chrono::duration<double>(o.seconds);
  auto before_pass = [&](const PumpProgress &p) {
    if (stop_requested()) {
      got.words = stop_signal() == SIGTERM ? "SIGTERM" : "interrupted";
      return false;
    }
    if (c->complete()) {
      got.words = "the guide is complete";
      return false;
    }
    if (got.bytes == 0 && !warned && p.elapsed >= std::chrono::seconds(3)) {
      warned = true;
      error(
          "nothing has arrived in 3 s: does the tuner have a lock? "
          "(lumatuner status %s)",
          o.device.c_str());
    }
    return true;
  };
  auto on_block = [&](const uint8_t *data, size_t size) {
    c->feed(data, size);
    got.bytes += size;
    return true;
  };
  if (pump_stream(tuned->device(), settings, before_pass, on_block) ==
      PumpEnd::failed) {
    got.words = "the receiver failed";
    got.receiver_failed = true;
  }
  return got;
}

int guide_from_device(const GuideOptions &o) {
  std::string why;
  Device hd = open_device(o.device, &why);
  if (!hd) {
    error("%s", why.c_str());
    return kExitUsage;
  }
  install_stop_signals();
  // From here on the stream's target is set back however the command
  // ends.
  TunedStream tuned(hd.release(), TunedStream::Release::target);
  TuneRequest request;
  request.channel = o.channel;
  TuneOutcome tuning = make_ready(&tuned, request);
  int r = say_tuning(tuning, request, tuned.device(), o.device, o.quiet);
  if (r != kExitOk) return r;

  guide::GuideCollector c;
  c.set_frequency(tuning.frequency);
  r = say_start(tuned.start(), o.device);
  if (r != kExitOk) return r;
  const double t0 = now_seconds();
  Collected got = collect(&tuned, &c, o);
  // First of all: the box stops sending to this host.
  int stopped = tuned.release();
  if (!o.quiet)
    std::fprintf(stderr, "stopped (%s) after %.1f s: %llu bytes\n", got.words,
                 now_seconds() - t0,
                 static_cast<unsigned long long>(got.bytes));
  int code = finish(c.guide(), o);
  r = say_stop(stopped, tuned.device());
  if (r != kExitOk) return r;
  return got.receiver_failed ? kExitFailed : code;
}

class GuideCommand : public Command {
 public:
  GuideCommand()
      : Command("guide",
                "The program guide on the air (ATSC PSIP, DVB SI) as XMLTV "
                "or JSON, from a tuner or a capture") {}

  void add_options(CLI::App *cmd) override {
    auto *device = cmd->add_option("DEVICE", options_.device,
                                   "The box and tuner (or --file)");
    auto *file = cmd->add_option("--file", options_.file,
                                 "Read a capture (188-byte packets, as "
                                 "lumatuner save writes) instead")
                     ->check(CLI::ExistingFile);
    device->excludes(file);
    cmd->add_option("--channel", options_.channel,
                    "Tune first (\"us-bcast:17\", \"uk-bcast:22\") and wait "
                    "for lock")
        ->excludes(file);
    cmd->add_option("--seconds", options_.seconds,
                    "Collect for at most this long (default 30); stops "
                    "sooner once the guide is complete")
        ->check(positive_seconds())
        ->excludes(file);
    cmd->add_option("--format", options_.format, "xmltv (default) or json")
        ->check(CLI::IsMember({"xmltv", "json"}));
    cmd->add_option("-o,--output", options_.output,
                    "Write to FILE instead of stdout");
    cmd->add_flag("--quiet,-q", options_.quiet, "No summary on stderr");
    // DEVICE cannot be marked as required, because --file replaces it. This runs during parsing,
    // so a command line with neither fails as a usage error before run().
    cmd->callback([this, cmd] {
      if (options_.device.empty() && options_.file.empty())
        throw CLI::RequiredError("DEVICE or --file");
      (void)cmd;
    });
  }

  int run() override {
    return options_.file.empty() ? guide_from_device(options_)
                                 : guide_from_file(options_);
  }

 private:
  GuideOptions options_;
};

}  // namespace

std::unique_ptr<Command> guide_command() {
  return std::make_unique<GuideCommand>();
}

}  // namespace lt

// demo: the tool's main job against an emulated box started in this
// process. The one file of the tool that reaches past the library's public
// header, into the emulator (box.h, firmware_image.h), to have a box to
// talk to; every step then goes through the same commands a user runs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "commands.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "lineup.h"
#include "lineup_formats.h"
#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "stop_signals.h"
#include "texts.h"
#include "tscheck.h"
#include "validators.h"

namespace lt {

namespace {

void step(int n, const std::string &what) {
  // Flushed at once because the commands also write to stderr, which is not held back: with stdout
  // in a pipe, their messages could otherwise appear ahead of this heading.
  std::printf("\n== %d. %s\n", n, what.c_str());
  std::fflush(stdout);
}

// A demo stopped by a signal says so, and exits as a scan does: with 128
// and the signal's number, as a shell reports a process the signal ended.
int stopped_by_signal() {
  // Called only after stop_requested has said yes. SIGHUP (1) gives 129, SIGINT (2) gives 130 and
  // SIGTERM (15) gives 143.
  int sig = stop_signal();
  error("demo stopped (%s)", sig == SIGTERM  ? "SIGTERM"
                             : sig == SIGHUP ? "SIGHUP"
                                             : "interrupted");
  return 128 + sig;
}

// Creates an empty file under a unique name and returns its path, or "" when that fails. The
// caller has to remove the file.
std::string temp_path(const char *stem, const char *suffix) {
  const char *dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX" + suffix;
  // mkstemps replaces the six X's in place, so it needs a writable, null-terminated copy. The
  // suffix length tells it where they end: 3 for ".ts".
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return "";
  close(fd);
  return buf.data();
}

// The first program in the clear of the line-up, with its frequency;
// false when there is none.
bool first_clear_program(const Lineup &lineup, const LineupFrequency **freq,
                         const LineupProgram **prog) {
  // The pointers handed back point into the line-up itself, so they hold only while it lives
  // unchanged. With no match they are left as they were.
  for (const LineupFrequency &f : lineup.frequencies)
    for (const LineupProgram &p : f.programs)
      if (f.locked && p.number > 0 && !p.encrypted) {
        *freq = &f;
        *prog = &p;
        return true;
      }
  return false;
}

void print_ts_report(const std::string &file, const TsReport &ts) {
  std::string programs;
  for (uint16_t n : ts.programs)
    programs += (programs.empty() ? "" : " ") + std::to_string(n);
  std::printf(
      "%s: %llu packets, %s, PAT programs: %s, continuity gaps "
      "%llu, error bits %llu\n",
      file.c_str(), static_cast<unsigned long long>(ts.packets),
      ts.whole ? "whole 188-byte packets" : "NOT whole packets",
      programs.empty() ? "none" : programs.c_str(),
      static_cast<unsigned long long>(ts.cc_gaps),
      static_cast<unsigned long long>(ts.error_bits));
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  bool written =
      f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The close comes first in the condition, so the file is closed even after a short write, and a
  // failed close turns a good write into a failure.
  if (f) written = std::fclose(f) == 0 && written;
  return written;
}

// The demo's steps against one started box, each through the commands a
// user runs, and the summary of what held.
class Demo {
 public:
  // The options and the box are kept by reference, so both must outlive this object.
  Demo(const DemoOptions &o, lumabox::Box *box)
      : o_(o), box_(*box), ip_(ip_text(box->ip())) {}

  void print_box() const {
    std::printf(
        "emulated box %s on %s with %u tuners, receiving the built-in "
        "city\n",
        hex_id(box_.device_id()).c_str(), ip_.c_str(), o_.tuners);
  }
  void discover();
  void status();
  void scan();
  void save();
  void upgrade();
  // Prints the summary; the exit code of the whole.
  int finish(double seconds) const;

 private:
  // A failed check does not end the demo: it adds a line to the summary and clears ok_, which no
  // later success sets again. The remaining steps still run.
  bool check(bool good, const std::string &what) {
    summary_.push_back(std::string(good ? "ok      " : "FAILED  ") + what);
    ok_ = ok_ && good;
    return good;
  }
  // Saves o_.seconds of prog into file, then checks what was saved and
  // that the tuner was let go.
  void save_program(const LineupFrequency &freq, const LineupProgram &prog,
                    const std::string &file);

  const DemoOptions &o_;
  lumabox::Box &box_;
  const std::string ip_;
  // Filled by scan and read by save, so scan has to run first. Without a usable program in it,
  // save records a failure.
  Lineup lineup_;
  std::vector<std::string> summary_;
  bool ok_ = true;
};

void Demo::discover() {
  step(1, "discover (lumatuner discover --ip " + ip_ + ")");
  DiscoverOptions d;
  d.ip = box_.ip();
  check(cmd_discover(d, stdout) == kExitOk, "discovery found the box");
}

void Demo::status() {
  // A station of the city, to show a graded status on.
  uint32_t station = 0;
  for (const lumabox::RfChannel &c : box_.config().rf->channels())
    if (c.locks && !c.unusable && !c.programs.empty()) {
      station = c.frequency;
      break;
    }
  step(2, ("status of tuner 0 tuned to auto:" + std::to_string(station)));
  std::string why;
  Device hd = open_device(ip_ + "-0", &why);
  lumatuner_tuner_status_t s;
  // Each call needs the one before it: no channel is set without a handle, and no lock is awaited
  // unless the channel was accepted. The status command opens its own handle, so it shows the
  // state the box holds, not this handle's.
  bool tuned =
      hd &&
      lumatuner_device_set_tuner_channel(
          hd.get(), ("auto:" + std::to_string(station)).c_str()) == 1 &&
      lumatuner_device_wait_for_lock(hd.get(), &s) == 1;
  StatusOptions so;
  so.device = ip_ + "-0";
  check(tuned && cmd_status(so, stdout) == kExitOk,
        "tuner 0 locked, status graded");
}

void Demo::scan() {
  step(3, ("scan the antenna plan with all " + std::to_string(o_.tuners) +
           " tuners (lumatuner scan " + ip_ + " --tuners all)")
              .c_str());
  // Calls scan_lineup, not cmd_scan, because save needs the line-up itself afterwards and not just
  // its text.
  ScanOptions sc;
  sc.device = ip_;
  sc.tuners = "all";
  bool scanned = scan_lineup(sc, &lineup_) == kExitOk;
  if (scanned) std::fputs(lineup_text(lineup_).c_str(), stdout);
  check(scanned && lineup_.program_count() > 0,
        "scan: " + std::to_string(lineup_.locks()) + " frequencies locked, " +
            std::to_string(lineup_.program_count()) + " programs");
}

void Demo::save() {
  const LineupFrequency *freq = nullptr;
  const LineupProgram *prog = nullptr;
  bool found = first_clear_program(lineup_, &freq, &prog);
  // The file is made whether or not a program was found, so the removal below depends on the name
  // alone.
  std::string stream_file = temp_path("lumatuner-demo", ".ts");
  if (found && !stream_file.empty())
    save_program(*freq, *prog, stream_file);
  else
    check(false, "a program in the clear to save");
  if (!o_.keep && !stream_file.empty()) std::remove(stream_file.c_str());
}

void Demo::save_program(const LineupFrequency &freq, const LineupProgram &prog,
                        const std::string &file) {
  char title[160];
  // The title rounds to whole seconds while the save below gets the exact value: 2.6 is shown as
  // 3. A long program name is cut to fit the buffer.
  std::snprintf(title, sizeof(title),
                "save %.0f s of program %d (%s %s) at %u Hz", o_.seconds,
                prog.number, prog.virtual_channel.c_str(), prog.name.c_str(),
                freq.frequency);
  step(4, title);
  SaveOptions sv;
  sv.device = ip_ + "-0";
  sv.file = file;
  sv.seconds = o_.seconds;
  sv.channel = "auto:" + std::to_string(freq.frequency);
  sv.program = prog.number;
  bool saved = cmd_save(sv) == kExitOk;
  TsReport ts;
  bool read = saved && check_ts_file(file, &ts);
  if (read) print_ts_report(file, ts);
  // The set must match exactly. For program 3, a stream announcing {3} passes, while {3, 4} or an
  // empty set fails, which shows that the program filter took effect.
  check(
      read && ts.packets > 0 && ts.whole && ts.cc_gaps == 0 &&
          ts.programs == std::set<uint16_t>{static_cast<uint16_t>(prog.number)},
      "stream saved: whole packets, program " + std::to_string(prog.number) +
          " announced, no gaps");
  char *target = nullptr;
  std::string why;
  // A new handle asks the box for its present target. This is checked even when the save failed,
  // since the tuner must be let go in that case too.
  Device hd = open_device(ip_ + "-0", &why);
  check(hd && lumatuner_device_get_tuner_target(hd.get(), &target) == 1 &&
            std::string(target) == "none",
        "stream stopped: tuner 0's target is \"none\"");
}

void Demo::upgrade() {
  step(5, "upload a firmware image (lumatuner upgrade)");
  std::string image_file = temp_path("lumatuner-demo-firmware", ".bin");
  bool uploaded = false;
  if (!image_file.empty()) {
    std::vector<uint8_t> image = lumabox::make_firmware_image(256 * 1024);
    bool written = write_file(image_file, image);
    UpgradeOptions u;
    u.device = ip_;
    u.file = image_file;
    // The exit code alone would only show what the command believed. As the emulator runs in this
    // process, the image it received can also be compared with the one made above.
    uploaded = written && cmd_upgrade(u) == kExitOk &&
               box_.upgrade().last_accepted() &&
               box_.upgrade().last_image() == image;
    if (!o_.keep) std::remove(image_file.c_str());
  }
  check(uploaded, "firmware image accepted, byte for byte");
}

// The time is passed in because the caller's clock also covers starting and stopping the box. A
// single failed check makes the whole exit code kExitFailed.
int Demo::finish(double seconds) const {
  std::printf("\n== summary (%.1f s)\n", seconds);
  for (const std::string &line : summary_) std::printf("%s\n", line.c_str());
  std::printf("%s\n", ok_ ? "demo finished" : "demo FAILED");
  return ok_ ? kExitOk : kExitFailed;
}

}  // namespace

int cmd_demo(const DemoOptions &o) {
  const double t0 = now_seconds();
  lumabox::BoxConfig cfg;
  cfg.tuner_count = o.tuners;
  // Declared before the Demo that refers to it, so it is destroyed after it.
  lumabox::Box box(cfg);
  if (!box.start()) {
    error("demo: cannot start the emulated box on a loopback address");
    return kExitFailed;
  }
  // Installed before the first step, so that a signal during discover or status is also noticed by
  // the loop below and does not end the process on the spot.
  install_stop_signals();
  Demo demo(o, &box);
  demo.print_box();
  // The order matters: save uses the line-up that scan has found.
  for (void (Demo::*run_step)() : {&Demo::discover, &Demo::status, &Demo::scan,
                                   &Demo::save, &Demo::upgrade}) {
    (demo.*run_step)();
    // Looked at only between steps, so the step in progress returns normally and removes its
    // temporary file first. A stopped demo prints no summary.
    if (stop_requested()) return stopped_by_signal();
  }
  box.stop();
  return demo.finish(now_seconds() - t0);
}

namespace {

class DemoCommand : public Command {
 public:
  DemoCommand()
      : Command("demo",
                "Run every command against an emulated box started in this "
                "process") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("--tuners", options_.tuners, "Tuners of the emulated box")
        ->check(CLI::Range(1, 8))
        ->capture_default_str();
    // SaveOptions reads 0 as "until stopped", which would leave the save step without an end. The
    // range asked for here starts above it.
    cmd->add_option("--seconds", options_.seconds, "Seconds of stream to save")
        ->check(seconds_between(0.5, 60))
        ->capture_default_str();
    cmd->add_flag("--keep", options_.keep,
                  "Keep the saved stream and the firmware image");
  }

  int run() override { return cmd_demo(options_); }

 private:
  DemoOptions options_;
};

}  // namespace

std::unique_ptr<Command> demo_command() {
  return std::make_unique<DemoCommand>();
}

}  // namespace lt

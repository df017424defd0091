// demo: the tool's main job against an emulated box started in this
// process. The one file of the tool that reaches past the library's public
// header, into the emulator (box.h, firmware_image.h), to have a box to
// talk to; every step then goes through the same commands a user runs.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Flushes each heading so that, with stdout buffered into a pipe or file, it still comes out
// before the error lines a step writes to stderr.
void step(int n, const std::string &what) {
  std::printf("\n== %d. %s\n", n, what.c_str());
  std::fflush(stdout);
}

// A demo stopped by a signal says so, and exits as a scan does: with 128
// and the signal's number, as a shell reports a process the signal ended.
int stopped_by_signal() {
  int sig = stop_signal();
  error("demo stopped (%s)", sig == SIGTERM  ? "SIGTERM"
                             : sig == SIGHUP ? "SIGHUP"
                                             : "interrupted");
  // SIGINT is 2 and SIGTERM 15, so the exit statuses are 130 and 143.
  return 128 + sig;
}

// Creates an empty file in TMPDIR, or in /tmp when that is unset or empty, and returns its name,
// or "" when it cannot be created. The file stays on disk, so the caller has to remove it.
std::string temp_path(const char *stem, const char *suffix) {
  const char *dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "-XXXXXX" + suffix;
  // mkstemps writes the chosen letters over the X's, so it needs a writable, null-terminated copy,
  // and the suffix length to find them ahead of ".ts" or ".bin".
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemps(buf.data(), static_cast<int>(std::strlen(suffix)));
  if (fd < 0) return "";
  close(fd);
  return buf.data();
}

}  // namespace

// Runs five steps in order against one box: discover, status, scan, save and upgrade. A failed
// check does not end the run; later steps still go ahead and the exit status tells at the end. A
// stop signal is looked for after each step and ends the run without the summary.
int cmd_demo(const DemoOptions &o) {
  const double t0 = now_seconds();
  lumabox::BoxConfig cfg;
  cfg.tuner_count = o.tuners;
  lumabox::Box box(cfg);
  if (!box.start()) {
    error("demo: cannot start the emulated box on a loopback address");
    return kExitFailed;
  }
  // From here on a signal only sets a flag, so the step under way can remove its temporary files
  // before the demo returns.
  install_stop_signals();
  const std::string ip = ip_text(box.ip());
  std::printf(
      "emulated box %s on %s with %u tuners, receiving the built-in "
      "city\n",
      hex_id(box.device_id()).c_str(), ip.c_str(), o.tuners);
  std::vector<std::string> summary;
  bool ok = true;
  // Records one line for the summary. Once a check has failed, ok stays false whatever later
  // checks give.
  auto check = [&](bool good, const std::string &what) {
    summary.push_back(std::string(good ? "ok      " : "FAILED  ") + what);
    ok = ok && good;
    return good;
  };

  step(1, "discover (lumatuner discover --ip " + ip + ")");
  DiscoverOptions d;
  d.ip = box.ip();
  check(cmd_discover(d, stdout) == kExitOk, "discovery found the box");
  if (stop_requested()) return stopped_by_signal();

  // A station of the city, to show a graded status on.
  uint32_t station = 0;
  // Takes the first channel that locks, is usable and carries a program; station stays 0 when
  // there is none.
  for (const lumabox::RfChannel &c : box.config().rf->channels())
    if (c.locks && !c.unusable && !c.programs.empty()) {
      station = c.frequency;
      break;
    }
  step(2, ("status of tuner 0 tuned to auto:" + std::to_string(station)));
  {
    std::string why;
    Device hd = open_device(ip + "-0", &why);
    lumatuner_tuner_status_t s;
    // Each call runs only if the one before it worked, so a null handle is not passed on.
    // cmd_status gets just the device text, not hd.
    bool tuned =
        hd &&
        lumatuner_device_set_tuner_channel(
            hd.get(), ("auto:" + std::to_string(station)).c_str()) == 1 &&
        lumatuner_device_wait_for_lock(hd.get(), &s) == 1;
    StatusOptions so;
    so.device = ip + "-0";
    check(tuned && cmd_status(so, stdout) == kExitOk,
          "tuner 0 locked, status graded");
  }
  if (stop_requested()) return stopped_by_signal();

  step(3, ("scan the antenna plan with all " + std::to_string(o.tuners) +
           " tuners (lumatuner scan " + ip + " --tuners all)")
              .c_str());
  ScanOptions sc;
  sc.device = ip;
  sc.tuners = "all";
  Lineup lineup;
  bool scanned = scan_lineup(sc, &lineup) == kExitOk;
  if (scanned) std::fputs(lineup_text(lineup).c_str(), stdout);
  check(scanned && lineup.program_count() > 0,
        "scan: " + std::to_string(lineup.locks()) + " frequencies locked, " +
            std::to_string(lineup.program_count()) + " programs");
  if (stop_requested()) return stopped_by_signal();

  // The first program in the clear of the line-up.
  const LineupFrequency *freq = nullptr;
  // Both pointers point into lineup, which must stay unchanged until the save step is over. They
  // are set together, so a non-null prog means freq is set too.
  const LineupProgram *prog = nullptr;
  for (const LineupFrequency &f : lineup.frequencies) {
    for (const LineupProgram &p : f.programs)
      if (f.locked && p.number > 0 && !p.encrypted) {
        freq = &f;
        prog = &p;
        break;
      }
    if (prog) break;
  }
  std::string stream_file = temp_path("lumatuner-demo", ".ts");
  if (prog && !stream_file.empty()) {
    char title[160];
    std::snprintf(title, sizeof(title),
                  "save %.0f s of program %d (%s %s) at %u Hz", o.seconds,
                  prog->number, prog->virtual_channel.c_str(),
                  prog->name.c_str(), freq->frequency);
    step(4, title);
    SaveOptions sv;
    sv.device = ip + "-0";
    sv.file = stream_file;
    sv.seconds = o.seconds;
    sv.channel = "auto:" + std::to_string(freq->frequency);
    sv.program = prog->number;
    bool saved = cmd_save(sv) == kExitOk;
    TsReport ts;
    bool read = saved && check_ts_file(stream_file, &ts);
    if (read) {
      std::string programs;
      for (uint16_t n : ts.programs)
        programs += (programs.empty() ? "" : " ") + std::to_string(n);
      std::printf(
          "%s: %llu packets, %s, PAT programs: %s, continuity gaps "
          "%llu, error bits %llu\n",
          stream_file.c_str(), static_cast<unsigned long long>(ts.packets),
          ts.whole ? "whole 188-byte packets" : "NOT whole packets",
          programs.empty() ? "none" : programs.c_str(),
          static_cast<unsigned long long>(ts.cc_gaps),
          static_cast<unsigned long long>(ts.error_bits));
    }
    // The set must hold exactly the saved program: for program 3, {3} passes, while {3, 4} or an
    // empty set fails.
    check(read && ts.packets > 0 && ts.whole && ts.cc_gaps == 0 &&
              ts.programs ==
                  std::set<uint16_t>{static_cast<uint16_t>(prog->number)},
          "stream saved: whole packets, program " +
              std::to_string(prog->number) + " announced, no gaps");
    char *target = nullptr;
    std::string why;
    // A new handle asks the box itself whether the target was set back once cmd_save had ended.
    Device hd = open_device(ip + "-0", &why);
    check(hd && lumatuner_device_get_tuner_target(hd.get(), &target) == 1 &&
              std::string(target) == "none",
          "stream stopped: tuner 0's target is \"none\"");
  } else {
    check(false, "a program in the clear to save");
  }
  // Done before the stop check, so an interrupted demo leaves no stream behind either. It also
  // covers a scan without a usable program, where the file was created but not used.
  if (!o.keep && !stream_file.empty()) std::remove(stream_file.c_str());
  if (stop_requested()) return stopped_by_signal();

  step(5, "upload a firmware image (lumatuner upgrade)");
  std::string image_file = temp_path("lumatuner-demo-firmware", ".bin");
  bool uploaded = false;
  if (!image_file.empty()) {
    std::vector<uint8_t> image = lumabox::make_firmware_image(256 * 1024);
    FILE *f = std::fopen(image_file.c_str(), "wb");
    bool written =
        f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
    // Closes f even after a short write, and counts a failing fclose as a failure, as buffered
    // bytes may be written out only then.
    if (f) written = std::fclose(f) == 0 && written;
    UpgradeOptions u;
    u.device = ip;
    u.file = image_file;
    // The exit status alone is not enough: the box must also report the image as accepted and hold
    // the same bytes that went into the file.
    uploaded = written && cmd_upgrade(u) == kExitOk &&
               box.upgrade().last_accepted() &&
               box.upgrade().last_image() == image;
    if (!o.keep) std::remove(image_file.c_str());
  }
  check(uploaded, "firmware image accepted, byte for byte");
  if (stop_requested()) return stopped_by_signal();

  box.stop();
  std::printf("\n== summary (%.1f s)\n", now_seconds() - t0);
  for (const std::string &line : summary) std::printf("%s\n", line.c_str());
  std::printf("%s\n", ok ? "demo finished" : "demo FAILED");
  return ok ? kExitOk : kExitFailed;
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
    cmd->add_option("--seconds", options_.seconds, "Seconds of stream to save")
        ->check(seconds_between(0.5, 60))
        ->capture_default_str();
    cmd->add_flag("--keep", options_.keep,
                  "Keep the saved stream and the firmware image");
  }

  int run() override { return cmd_demo(options_); }

 private:
  // CLI11 fills these fields while parsing, after add_options has returned, so they must live as
  // long as the command's options do.
  DemoOptions options_;
};

}  // namespace

std::unique_ptr<Command> demo_command() {
  return std::make_unique<DemoCommand>();
}

}  // namespace lt

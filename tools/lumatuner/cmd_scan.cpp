// scan: every frequency of the chosen plans with one or more tuners.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "command.h"
#include "commands.h"
#include "debug_log.h"
#include "device.h"
#include "errors.h"
#include "exit_codes.h"
#include "lineup.h"
#include "lineup_formats.h"
#include "lineup_json.h"
#include "plans.h"
#include "progress.h"
#include "scan.h"
#include "standard_streams.h"
#include "stop_signals.h"
#include "values.h"

namespace lt {

namespace {

// --tuners as given: none, the DEVICE's tuner; "all" is settled once the
// plans are (all_tuners).
int given_tuners(const ScanOptions &o, lumatuner_device_t *hd,
                 std::vector<uint32_t> *tuners) {
  // The word "all" passes both branches: nothing is added and the result is still kExitOk. The
  // caller must then fill the list with all_tuners before using it.
  if (o.tuners.empty()) {
    tuners->push_back(lumatuner_device_get_tuner(hd));
  } else if (o.tuners != "all" && !parse_tuner_list(o.tuners, tuners)) {
    error(
        "--tuners: \"%s\" is not \"all\" or a list of tuner numbers such "
        "as 0,1",
        o.tuners.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

// --map: plan names, or those the box's model names.
int plan_mask(const ScanOptions &o, lumatuner_device_t *hd, uint32_t *mask) {
  // "auto" and "antenna" end in the same mask below. A list of plan names is parsed locally, so
  // this step does not ask the box anything.
  bool from_model = o.map == "auto" || o.map == "antenna" || o.map == "cable" ||
                    o.map == "all";
  if (!from_model) {
    std::string why;
    if (parse_plan_list(o.map, mask, &why)) return kExitOk;
    error("--map: %s", why.c_str());
    return kExitUsage;
  }
  // Asked first, because a null model means the box did not answer, while a zero mask means it
  // answered with a model that has no such plan. The two get different exit codes.
  const char *model = lumatuner_device_get_model_str(hd);
  if (!model) {
    error("%s: no answer from the box", o.device.c_str());
    return kExitUnreachable;
  }
  *mask = o.map == "cable" ? lumatuner_device_model_channel_map_cable(hd)
          : o.map == "all" ? lumatuner_device_model_channel_map_all(hd)
                           : lumatuner_device_model_channel_map_antenna(hd);
  // A scan of no plan would find nothing, and a line-up written from it
  // would hold nothing: it is refused before any tuner is touched.
  if (!*mask) {
    // Each word carries its own trailing space, so "cable" reads "names no cable channel plan" and
    // "all" reads "names no channel plan", without a double space.
    const char *kind = o.map == "cable" ? "cable "
                       : o.map == "all" ? ""
                                        : "antenna ";
    error(
        "the box's model \"%s\" names no %schannel plan, so there is "
        "nothing to scan; give --map NAMES (us-bcast, uk-bcast, ...)",
        model, kind);
    return kExitUsage;
  }
  return kExitOk;
}

// --tuners all: every tuner the box answers for.
int all_tuners(const ScanOptions &o, lumatuner_device_t *hd,
               std::vector<uint32_t> *tuners) {
  *tuners = box_tuners(hd);
  if (!tuners->empty()) return kExitOk;
  // An empty list does not tell a silent box from one without tuners. Reading a tuner 0 variable
  // does: a negative result means no answer, and anything else is reported as having no tuner.
  char *value = nullptr;
  int r = lumatuner_device_get_var(hd, "/tuner0/status", &value, nullptr);
  error(r < 0 ? "%s: no answer from the box" : "%s: the box has no tuner",
        o.device.c_str());
  return r < 0 ? kExitUnreachable : kExitRefused;
}

void draw_progress(ProgressBar *bar, const ScanProgress &p) {
  char text[160];
  // The mean time per finished frequency, times those still to do: 10 of 40 done in 30 s gives 30
  // / 10 * 30 = 90 s. With none done there is no mean, so the division is skipped and the text
  // shows "?".
  double left = p.done ? p.elapsed / p.done * (p.total - p.done) : 0;
  // The frequency being worked on is one past those done, held at the total: 0 of 40 done shows 1,
  // and 40 of 40 shows 40, not 41.
  unsigned current = p.done < p.total ? p.done + 1 : p.total;
  std::snprintf(text, sizeof(text),
                "frequency %u of %u  %s elapsed, %s%s left  locks %u  "
                "programs %u",
                current, p.total, clock_text(p.elapsed).c_str(),
                p.done ? "~" : "", p.done ? clock_text(left).c_str() : "?",
                p.locks, p.programs);
  bar->draw(p.done, p.total, text, p.done == p.total);
}

// The box by the address it answered from, else by the one asked for.
ScanRequest request_for(lumatuner_device_t *hd,
                        const std::vector<uint32_t> &tuners, uint32_t mask) {
  ScanRequest request;
  // The two values fall back separately, so an identifier from the answer can be paired with the
  // address that was asked for, or the other way round.
  uint32_t id = lumatuner_device_get_device_id(hd);
  uint32_t ip = lumatuner_device_get_device_ip(hd);
  if (id == 0) id = lumatuner_device_get_device_id_requested(hd);
  if (ip == 0) ip = lumatuner_device_get_device_ip_requested(hd);
  for (uint32_t t : tuners) request.tuners.push_back({id, ip, t});
  request.channel_map = mask;
  request.debug = debug_log();
  request.should_stop = [] { return stop_requested(); };
  return request;
}

}  // namespace

// Shared by cmd_scan and the demo. Each failure is reported before its code is returned, so a
// caller only has to act on the code.
int scan_lineup(const ScanOptions &o, Lineup *out) {
  std::string why;
  Device hd = open_device(o.device, &why);
  if (!hd) {
    error("%s", why.c_str());
    return kExitUsage;
  }
  std::vector<uint32_t> tuners;
  uint32_t mask = 0;
  // The first code that is not kExitOk stops the chain. The tuners of the box are looked up last,
  // so a bad --tuners or --map is reported without that query.
  int code = given_tuners(o, hd.get(), &tuners);
  if (code == kExitOk) code = plan_mask(o, hd.get(), &mask);
  if (code == kExitOk && o.tuners == "all")
    code = all_tuners(o, hd.get(), &tuners);
  if (code != kExitOk) return code;

  // From here a signal only sets a flag, which the request's should_stop hands to run_scan.
  // Without this a Ctrl-C would end the process before the tuners are released below.
  install_stop_signals();
  ProgressBar bar(o.quiet);
  ScanRequest request = request_for(hd.get(), tuners, mask);
  request.progress = [&bar](const ScanProgress &p) { draw_progress(&bar, p); };
  ScanResult r = run_scan(request, out, &why);
  // The bar goes before any message is printed, and the tuners are released whatever the result,
  // so both calls stand ahead of the first return.
  bar.clear();
  release_tuners(hd.get(), tuners);
  if (r == kScanDone) return kExitOk;
  if (r == kScanStopped) {
    error("scan stopped");
    // The shell's convention for a process ended by a signal: SIGINT (2) gives 130, SIGTERM (15)
    // gives 143. SIGINT stands in when no signal is recorded, so the code is never a bare 128.
    return 128 + (stop_signal() ? stop_signal() : SIGINT);
  }
  error("%s", why.c_str());
  return r == kScanRefused ? kExitRefused : kExitUnreachable;
}

// A file is written under a temporary name and renamed only when complete, so a failed or stopped
// scan leaves an earlier line-up at that path as it was.
int cmd_scan(const ScanOptions &o) {
  FILE *out = stdout;
  bool to_file = !o.output.empty() && o.output != "-";
  // Opened before the scan, so that a bad path costs no scan.
  std::string tmp = o.output + ".part";
  if (to_file) {
    out = std::fopen(tmp.c_str(), "w");
    if (!out) {
      error("%s: %s", o.output.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }
  Lineup lineup;
  int code = scan_lineup(o, &lineup);
  if (code != kExitOk) {
    if (to_file) {
      std::fclose(out);
      std::remove(tmp.c_str());
    }
    return code;
  }
  std::string text = o.format == "json"  ? lineup_json(lineup)
                     : o.format == "csv" ? lineup_csv(lineup)
                                         : lineup_text(lineup);
  std::fputs(text.c_str(), out);
  if (to_file) {
    // Closing writes out what is still buffered, so a full disk may show only here. The rename is
    // not tried after a failed close, and the message comes before the remove, which could change
    // errno.
    if (std::fclose(out) != 0 || std::rename(tmp.c_str(), o.output.c_str())) {
      error("%s: %s", o.output.c_str(), std::strerror(errno));
      std::remove(tmp.c_str());
      return kExitFailed;
    }
  } else if (flush_output(stdout) == Flush::kFailed) {
    return kExitFailed;
  }
  return kExitOk;
}

namespace {

// CLI11 keeps references to the fields of options_ and fills them during the parse, after
// add_options has returned. The object must therefore stay alive and in place until run reads
// them.
class ScanCommand : public Command {
 public:
  ScanCommand()
      : Command("scan",
                "Scan channel plans and print the line-up of programs found") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box (and tuner)")
        ->required();
    // The text is not checked during the parse. A wrong plan name is found by plan_mask, after the
    // device string has been accepted.
    cmd->add_option("--map", options_.map,
                    "Plans to scan: names (us-bcast,us-cable,us-hrc,us-irc,"
                    "uk-bcast,nz-bcast), or from the box's model: auto "
                    "(its antenna plans), cable, all")
        ->capture_default_str();
    cmd->add_option("--tuners", options_.tuners,
                    "Tuners to scan with at once: all, or a list such as "
                    "0,1 (default: the DEVICE's tuner)");
    cmd->add_option("--format", options_.format, "Line-up format")
        ->check(CLI::IsMember({"text", "json", "csv"}))
        ->capture_default_str();
    cmd->add_option("-o,--output", options_.output,
                    "Write the line-up to FILE instead of stdout")
        ->type_name("FILE");
    cmd->add_flag("--quiet,-q", options_.quiet, "No progress bar");
  }

  int run() override { return cmd_scan(options_); }

 private:
  ScanOptions options_;
};

}  // namespace

std::unique_ptr<Command> scan_command() {
  return std::make_unique<ScanCommand>();
}

}  // namespace lt

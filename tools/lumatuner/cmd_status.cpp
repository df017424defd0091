// status: the tuner's status, its figures graded in the library's colours,
// once or refreshed until Ctrl-C.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "command.h"
#include "commands.h"
#include "device.h"
#include "exit_codes.h"
#include "standard_streams.h"
#include "stop_signals.h"
#include "terminal.h"

namespace lt {

namespace {

using json = nlohmann::ordered_json;

// One graded reading: label is for the text output, key for the JSON, and color is the library's
// grade for value.
struct Figure {
  const char *label;
  const char *key;
  uint32_t value;
  uint32_t color;
};

// The single list behind both outputs, so a figure added here shows up in the text and in the
// JSON, in this order.
std::vector<Figure> figures(const lumatuner_tuner_status_t &s) {
  return {{"signal strength", "ss", s.ss,
           lumatuner_device_get_tuner_status_ss_color(&s)},
          {"signal quality", "snq", s.snq,
           lumatuner_device_get_tuner_status_snq_color(&s)},
          {"symbol quality", "seq", s.seq,
           lumatuner_device_get_tuner_status_seq_color(&s)}};
}

std::string status_json(lumatuner_device_t *hd,
                        const lumatuner_tuner_status_t &s) {
  // The ordered JSON type keeps the fields in the order they are assigned below.
  json j;
  j["device"] = lumatuner_device_get_name(hd);
  j["channel"] = s.ch_text;
  j["lock"] = s.lock_text;
  j["locked"] = s.locked != 0;
  j["unusable"] = s.lock_unusable != 0;
  j["signal"] = s.has_signal != 0;
  for (const Figure &f : figures(s)) {
    j[f.key] = f.value;
    // Gives names such as "ss_color" beside "ss", holding the word and not the numeric colour.
    j[std::string(f.key) + "_color"] = color_word(f.color);
  }
  j["bps"] = s.bps;
  j["pps"] = s.pps;
  // Without an indent argument the object is dumped on one line, which --json with --watch relies
  // on.
  return j.dump();
}

// Builds the text form: a heading, one line for each figure and the rate, five lines in all. They
// carry no line ends, since cmd_status adds those to suit a terminal or a pipe.
std::vector<std::string> status_lines(lumatuner_device_t *hd,
                                      const lumatuner_tuner_status_t &s,
                                      bool ansi) {
  std::vector<std::string> lines;
  char buf[256];
  // The first true test wins, from best to worst: a lock adds nothing, then an unusable lock, then
  // a signal without a lock, then no signal.
  std::snprintf(buf, sizeof(buf), "%s  channel %s  lock %s%s",
                lumatuner_device_get_name(hd), s.ch_text, s.lock_text,
                s.locked          ? ""
                : s.lock_unusable ? " (unusable)"
                : s.has_signal    ? " (signal, no lock)"
                                  : " (no signal)");
  lines.push_back(buf);
  for (const Figure &f : figures(s)) {
    // White is the library's colour for a figure it does not grade, so it is never painted.
    bool graded = f.color != LUMATUNER_COLOR_WHITE;
    std::snprintf(buf, sizeof(buf), "%3u  %s", f.value,
                  graded ? color_word(f.color) : "(not graded)");
    // Painted into its own string before buf is reused for the label. The number is padded before
    // painting, so the escape codes cannot upset the columns.
    std::string graded_text = paint(buf, f.color, ansi && graded);
    std::snprintf(buf, sizeof(buf), "  %-16s ", f.label);
    lines.push_back(buf + graded_text);
  }
  std::snprintf(buf, sizeof(buf), "  %-16s %u bit/s, %u packets/s", "rate",
                s.bps, s.pps);
  lines.push_back(buf);
  return lines;
}

}  // namespace

// Reads and prints the status once, or each second with --watch. A refusal or a silent box ends it
// with its own exit code even while watching; a signal or a departed reader ends it with kExitOk.
int cmd_status(const StatusOptions &o, FILE *out) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  // A single reading keeps the default signal behaviour, so Ctrl-C ends it at once.
  if (o.watch) install_stop_signals();
  bool ansi = !o.json && color_on(fileno(out));
  // Redrawing over the last reading needs a cursor to move, so JSON and piped output are appended
  // instead.
  bool in_place = o.watch && !o.json && is_terminal(fileno(out));
  size_t drawn = 0;
  for (;;) {
    lumatuner_tuner_status_t s;
    int r = lumatuner_device_get_tuner_status(hd.get(), &s);
    if (r == 0) {
      std::fprintf(
          stderr, "%s\n",
          refusal_text(
              hd.get(),
              variable_name("status", lumatuner_device_get_tuner(hd.get())))
              .c_str());
      return kExitRefused;
    }
    if (r < 0) {
      no_answer(o.device);
      return kExitUnreachable;
    }
    if (o.json) {
      std::fprintf(out, "%s\n", status_json(hd.get(), s).c_str());
    } else {
      std::vector<std::string> lines = status_lines(hd.get(), s, ansi);
      std::string text;
      // Moves the cursor up over the previous reading: after five lines this is "\033[5A". On the
      // first pass drawn is 0 and nothing is moved.
      if (in_place && drawn) text += "\033[" + std::to_string(drawn) + "A";
      for (const std::string &l : lines)
        text += "\r" + l + (in_place ? "\033[K\n" : "\n");
      // A blank line parts one reading from the next where they pile up in a file or pipe.
      if (o.watch && !in_place) text += "\n";
      std::fputs(text.c_str(), out);
      // Remembered for the next pass, which must climb exactly this many lines.
      drawn = lines.size();
    }
    // Watching ends with its reader (status --watch | head -1) or with
    // output that cannot be written, as well as on a signal.
    Flush flushed = flush_output(out);
    if (flushed == Flush::kGone) break;
    if (flushed == Flush::kFailed) return kExitFailed;
    // A true result from the sleep means that a stop was asked for; otherwise the next reading
    // follows after a second.
    if (!o.watch || sleep_or_stop(1000)) break;
  }
  return kExitOk;
}

namespace {

class StatusCommand : public Command {
 public:
  StatusCommand()
      : Command("status",
                "The tuner's status, its figures graded in the library's "
                "colours") {}

  void add_options(CLI::App *cmd) override {
    cmd->add_option("DEVICE", options_.device, "The box and tuner")->required();
    cmd->add_flag("--watch,-w", options_.watch,
                  "Refresh once a second until Ctrl-C");
    cmd->add_flag("--json", options_.json,
                  "Print JSON (one object per line with --watch)");
  }

  int run() override { return cmd_status(options_, stdout); }

 private:
  StatusOptions options_;
};

}  // namespace

std::unique_ptr<Command> status_command() {
  return std::make_unique<StatusCommand>();
}

}  // namespace lt

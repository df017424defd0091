// record: schedules, lists and cancels recordings of a running gateway
// (`lumatuner serve`) through its API, so that a recording outlives the
// terminal it was asked for in.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "command.h"
#include "exit_codes.h"
#include "gateway_client.h"

namespace lt {

namespace {

using nlohmann::json;

// The options of all three subcommands in one place. Empty strings and -1 mean "not given", and
// run() leaves such fields out of the request.
struct RecordOptions {
  std::string gateway;
  bool json_out = false;
  // add
  std::string channel, start, end, title, series;
  // The option accepts 0 and up, so -1 cannot be mistaken for an event that the user named.
  long long event = -1;
  // A padding of 0 is a real choice and is sent; -1 is not sent, which leaves the default to the
  // gateway.
  int pre = -1, post = -1;
  bool all_showings = false;
  // cancel
  std::string id;
};

// A variable that is set but empty counts as not set.
std::string default_gateway() {
  const char *env = std::getenv("LUMATUNER_GATEWAY");
  return env && *env ? env : "http://127.0.0.1:8077";
}

// One recording as a line of text, such as: recording 7 scheduled: 9.1 "News" START to END.
// Missing fields become empty text and a missing id 0, but r must be an object, since value()
// throws on any other type. The id is dumped as JSON, so it may be a number or a string.
std::string line_of(const json &r) {
  std::string s = "recording " + r.value("id", json(0)).dump() + " " +
                  r.value("state", "") + ": " + r.value("channel", "") + " \"" +
                  r.value("title", "") + "\" " + r.value("start", "") + " to " +
                  r.value("end", "");
  if (r.contains("reason")) s += " (" + r.value("reason", "") + ")";
  // An empty list is left out; otherwise the clashes are added as compact JSON, such as [3,4].
  if (r.contains("clashes") && !r["clashes"].empty())
    s += ", clashes with " + r["clashes"].dump();
  return s;
}

// Prints what the gateway said; the exit code.
int report(const HttpAnswer &a, bool json_out) {
  // Status 0 stands for no HTTP answer at all; the reason is then in a.error and there is no body
  // to look at.
  if (a.status == 0) {
    std::fprintf(stderr, "lumatuner record: %s\n", a.error.c_str());
    return kExitUnreachable;
  }
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value, for
  // which is_object() is false. The branches below rely on that.
  json j = json::parse(a.body, nullptr, false);
  if (a.status >= 300) {
    // Takes the gateway's "error" text if there is one, else the whole body. Newlines at the end
    // are stripped because the message adds its own.
    std::string why = j.is_object() ? j.value("error", a.body) : a.body;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    std::fprintf(stderr, "lumatuner record: the gateway refused (%d): %s\n",
                 a.status, why.c_str());
    // In a refusal the clashes are whole recordings, so each gets a line like those of the list.
    if (j.is_object() && j.contains("clashes"))
      for (const json &c : j["clashes"])
        std::fprintf(stderr, "  %s\n", line_of(c).c_str());
    // 503 shares the exit code of a gateway that does not answer, as the help footer promises;
    // every other status from 300 up counts as a refusal.
    return a.status == 503 ? kExitUnreachable : kExitRefused;
  }
  // A successful answer that is not JSON is printed as it came, with or without --json.
  if (json_out || j.is_discarded()) {
    std::printf("%s\n", j.is_discarded() ? a.body.c_str() : j.dump(2).c_str());
    return kExitOk;
  }
  // An answer with a "recordings" array is either the full list or a series rule with its
  // recordings; a "state" beside the array marks the rule. Anything else is taken as a single
  // recording further down.
  if (j.contains("recordings") && j["recordings"].is_array()) {
    if (j.contains("state")) {  // a series rule and what it picked
      std::printf("series rule %s: \"%s\"\n",
                  j.value("id", json(0)).dump().c_str(),
                  j.value("title", "").c_str());
    }
    for (const json &r : j["recordings"])
      std::printf("%s\n", line_of(r).c_str());
    // The rules follow the recordings; a rule with an empty or missing channel applies to any
    // channel.
    if (j.contains("series"))
      for (const json &s : j["series"])
        std::printf(
            "series rule %s: \"%s\" on %s\n",
            s.value("id", json(0)).dump().c_str(), s.value("title", "").c_str(),
            s.value("channel", "").empty() ? "any channel"
                                           : s.value("channel", "").c_str());
    return kExitOk;
  }
  std::printf("%s\n", line_of(j).c_str());
  return kExitOk;
}

// Turns one subcommand into one HTTP request and hands the answer to report(). add_options() must
// run before run(), which asks the subcommand pointers set there which one was parsed.
class RecordCommand : public Command {
 public:
  RecordCommand()
      : Command("record",
                "Recordings of a running gateway: record add, list, cancel") {}

  void add_options(CLI::App *cmd) override {
    // Exactly one subcommand is required, so run() can treat whatever is neither list nor cancel
    // as add.
    cmd->require_subcommand(1);
    // It speaks to a gateway, not to a box: the tool's footer would say
    // the wrong things.
    static const char *const kFooter =
        "Exit codes: 0 done; 1 the gateway refused (a clash, with the "
        "recordings in the way printed, or an unknown ID); 2 bad arguments "
        "(nothing was sent); 3 no gateway answers, or its recordings or guide "
        "are off (503). See man lumatuner.";
    // Each subcommand gets its own --gateway and --json, bound to the same two fields. They cannot
    // collide, as only one subcommand is parsed per call.
    auto gateway = [this](CLI::App *c) {
      c->add_option("--gateway", o_.gateway,
                    "The gateway, http://HOST:PORT (default "
                    "$LUMATUNER_GATEWAY, else http://127.0.0.1:8077)")
          ->type_name("URL");
      c->add_flag("--json", o_.json_out, "Print the gateway's JSON answer");
    };
    add_ = cmd->add_subcommand(
        "add",
        "Schedule a recording: a channel between two times, a guide "
        "event, or every showing of a title");
    gateway(add_);
    add_->add_option("--channel", o_.channel,
                     "The channel as the playlist names it (9.1)")
        ->type_name("CH");
    add_->add_option("--start", o_.start,
                     "Start, ISO 8601 with offset (2026-12-31T20:00:00+01:00)")
        ->type_name("TIME");
    add_->add_option("--end", o_.end, "End, as --start")->type_name("TIME");
    // The check keeps the id within 32 bits and, by refusing negative numbers, keeps -1 free for
    // "not given".
    add_->add_option("--event", o_.event, "A guide event's id on the channel")
        ->type_name("ID")
        ->check(CLI::Range(0LL, 0xFFFFFFFFLL));
    add_->add_option("--series", o_.series,
                     "Every showing of this title (on --channel, else on any "
                     "channel)")
        ->type_name("TITLE");
    add_->add_flag("--all-showings", o_.all_showings,
                   "With --series: repeats too, not new showings alone");
    add_->add_option("--title", o_.title, "The recording's title")
        ->type_name("TEXT");
    add_->add_option("--pre-padding", o_.pre,
                     "Seconds recorded before the start (default 60)")
        ->type_name("S")
        ->check(CLI::Range(0, 3600));
    add_->add_option("--post-padding", o_.post,
                     "Seconds recorded after the end (default 120)")
        ->type_name("S")
        ->check(CLI::Range(0, 3600));
    list_ = cmd->add_subcommand("list", "The recordings and series rules");
    gateway(list_);
    cancel_ = cmd->add_subcommand(
        "cancel",
        "Cancel a scheduled recording, stop a running one, delete a finished "
        "one and its file, or end a series rule (series-ID)");
    gateway(cancel_);
    cancel_->add_option("ID", o_.id, "The recording's id, or series-ID")
        ->required();
    // Done last because it needs all the subcommands to exist; each prints its own help, so each
    // gets the footer.
    for (CLI::App *c : {cmd, add_, list_, cancel_}) c->footer(kFooter);
  }

  int run() override {
    // --gateway wins over the environment variable, which wins over the built-in address.
    std::string base = o_.gateway.empty() ? default_gateway() : o_.gateway;
    if (list_->parsed())
      return report(http_request(base, "GET", "/api/recordings", ""),
                    o_.json_out);
    if (cancel_->parsed()) {
      // The ID is put into the request path as it stands, so characters that would change the
      // path's meaning are refused: a slash adds a segment, a question mark starts a query. An
      // empty ID passes required() when given as "", and would leave a path that names no
      // recording.
      if (o_.id.empty() || o_.id.find_first_of("/?#% ") != std::string::npos) {
        std::fprintf(stderr, "lumatuner record cancel: bad ID %s\n",
                     o_.id.c_str());
        return kExitUsage;
      }
      return report(
          http_request(base, "DELETE", "/api/recordings/" + o_.id, ""),
          o_.json_out);
    }
    json req = json::object();
    if (!o_.channel.empty()) req["channel"] = o_.channel;
    // The first kind given wins: --series over --event, and --event over --start and --end. The
    // others are ignored without a message.
    if (!o_.series.empty()) {
      req["series"] = o_.series;
      // Sent only to switch the restriction off; without the flag the gateway's own default holds.
      // Without --series the flag has no effect.
      if (o_.all_showings) req["new_only"] = false;
    } else if (o_.event >= 0) {
      req["event"] = o_.event;
    } else if (!o_.start.empty() || !o_.end.empty()) {
      // Both times are stored even if one is empty; the check below ends the command before such a
      // request is sent.
      req["start"] = o_.start;
      req["end"] = o_.end;
    }
    // Only a series may go without a channel, where it means any channel.
    if (o_.series.empty() && o_.channel.empty()) {
      std::fprintf(stderr,
                   "lumatuner record add: give --channel with --start and "
                   "--end or --event, or --series\n");
      return kExitUsage;
    }
    // With a channel but no series, either an event or both times are needed: --channel 9.1 with
    // --start alone ends here with kExitUsage.
    if (o_.series.empty() && o_.event < 0 &&
        (o_.start.empty() || o_.end.empty())) {
      std::fprintf(stderr,
                   "lumatuner record add: --channel needs --start and --end, "
                   "or --event\n");
      return kExitUsage;
    }
    if (!o_.title.empty()) req["title"] = o_.title;
    // Tests against 0 rather than for a non-zero value, so that --pre-padding 0 reaches the
    // gateway as "no padding".
    if (o_.pre >= 0) req["pre_padding"] = o_.pre;
    if (o_.post >= 0) req["post_padding"] = o_.post;
    return report(http_request(base, "POST", "/api/recordings", req.dump()),
                  o_.json_out);
  }

 private:
  RecordOptions o_;
  // Borrowed: CLI11 owns the subcommands through their parent, so these are valid only as long as
  // that parent lives.
  CLI::App *add_ = nullptr;
  CLI::App *list_ = nullptr;
  CLI::App *cancel_ = nullptr;
};

}  // namespace

std::unique_ptr<Command> record_command() {
  return std::make_unique<RecordCommand>();
}

}  // namespace lt

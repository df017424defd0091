/*
 * Answers requests to schedule, list, look up and cancel recordings with a status and either a
 * JSON body or a reason. Scheduling, lookup and cancelling go to typed counterparts, and the
 * alternative held by the outcome picks the reply. A refusal carries its message as the reason,
 * except a clash, whose details go in the body with 409.
 */
#include "recordings/api_json.h"
#include "recordings/recorder.h"

namespace lumaserve {

namespace {

RecorderReply with_reason(int status, const std::string &reason) {
  RecorderReply r;
  r.status = status;
  r.reason = reason;
  return r;
}

RecorderReply with_body(int status, nlohmann::json body) {
  RecorderReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Merges the lambdas into one callable for std::visit. An outcome alternative that no lambda
// accepts fails to compile, so a new one cannot go unanswered.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

RecorderReply Recorder::add(const nlohmann::json &request) {
  return std::visit(
      Overloaded{
          [](const outcome::Added &a) {
            return with_body(201, api_json(a.recording));
          },
          [](const outcome::RuleAdded &a) {
            return with_body(201, api_json(a));
          },
          [](const outcome::Invalid &i) { return with_reason(400, i.message); },
          [](const outcome::NotFound &n) {
            return with_reason(404, n.message);
          },
          [](const outcome::Clash &c) { return with_body(409, api_json(c)); },
          [](const outcome::NoGuide &n) { return with_reason(503, n.message); },
      },
      add(parse_schedule_request(request)));
}

nlohmann::json Recorder::list() { return api_json(listing()); }

RecorderReply Recorder::get(int64_t id) {
  GetOutcome got = find(id);
  if (auto *n = std::get_if<outcome::NotFound>(&got))
    return with_reason(404, n->message);
  return with_body(200, api_json(std::get<RecordingView>(got)));
}

RecorderReply Recorder::cancel(const std::string &text) {
  bool rule = text.rfind("series-", 0) == 0;
  // "series-12" gives rule = true and digits "12"; a plain "12" stays whole and names a recording.
  std::string digits = rule ? text.substr(7) : text;
  // At most 15 digits fit int64_t, so std::stoll below can neither overflow nor meet a non-digit.
  if (digits.empty() || digits.size() > 15 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return with_reason(404, "no such recording");
  int64_t id = std::stoll(digits);
  if (rule) {
    EndRuleOutcome ended = end_rule(id);
    if (auto *n = std::get_if<outcome::NotFound>(&ended))
      return with_reason(404, n->message);
    return with_body(200, {{"id", "series-" + digits}, {"state", "cancelled"}});
  }
  CancelOutcome cancelled = cancel_recording(id);
  if (auto *n = std::get_if<outcome::NotFound>(&cancelled))
    return with_reason(404, n->message);
  const auto &c = std::get<outcome::Cancelled>(cancelled);
  nlohmann::json body = api_json(c.recording);
  // When gone is set, the reply says "cancelled" whatever state the recording itself holds.
  if (c.gone) body["state"] = "cancelled";
  return with_body(200, body);
}

}  // namespace lumaserve

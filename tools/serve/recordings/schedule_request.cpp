/*
 * Reads the JSON body of a request to record into a ScheduleRequest, checking each member's type
 * and range. The shared members come first, then one of three forms: a series, a guide event on a
 * channel, or a channel between two times. Reading stops at the first fault, which names the
 * member at issue and is stored in the request instead of being thrown. A caller must look at
 * fault before using the other fields, since those read before it are already filled in.
 */
#include "recordings/schedule_request.h"

#include "recordings/api_time.h"

namespace lumaserve {

namespace {

RequestFault fault(const char *member, std::string message) {
  return RequestFault{member, std::move(message)};
}

std::optional<RequestFault> read_padding(const nlohmann::json &body,
                                         const char *name, int *out) {
  // A missing member leaves *out as it was, so the request's own default padding stands.
  if (!body.contains(name)) return std::nullopt;
  const nlohmann::json &v = body[name];
  // The range is tested as int64_t before the value is narrowed to int, so a large number cannot
  // wrap into range. A fraction such as 60.5 is not an integer and is refused.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 ||
      v.get<int64_t>() > kMaxPadding)
    return fault(name, std::string("\"") + name +
                           "\" must be whole seconds from 0 to " +
                           std::to_string(kMaxPadding));
  *out = v.get<int>();
  return std::nullopt;
}

// What every kind shares: paddings, title and channel, in that order.
std::optional<RequestFault> read_common(const nlohmann::json &body,
                                        ScheduleRequest *r) {
  if (auto f = read_padding(body, "pre_padding", &r->pre_padding)) return f;
  if (auto f = read_padding(body, "post_padding", &r->post_padding)) return f;
  if (body.contains("title")) {
    // The limit counts bytes, not characters, so a title with accented letters in UTF-8 reaches it
    // sooner.
    const nlohmann::json &t = body["title"];
    if (!t.is_string() || t.get<std::string>().size() > kMaxTitle)
      return fault("title", "\"title\" must be text of at most " +
                                std::to_string(kMaxTitle) + " bytes");
    r->title = t.get<std::string>();
  }
  if (body.contains("channel")) {
    if (!body["channel"].is_string())
      return fault("channel",
                   "\"channel\" must name a channel as the playlist does");
    r->channel = body["channel"].get<std::string>();
  }
  return std::nullopt;
}

// Sets the kind only after every check has passed. A channel is not required here, unlike for the
// other two forms.
std::optional<RequestFault> read_series(const nlohmann::json &body,
                                        ScheduleRequest *r) {
  const nlohmann::json &s = body["series"];
  if (!s.is_string() || s.get<std::string>().empty() ||
      s.get<std::string>().size() > kMaxTitle)
    return fault("series", "\"series\" must be the title to record");
  if (body.contains("new_only") && !body["new_only"].is_boolean())
    return fault("new_only", "\"new_only\" must be true or false");
  r->kind = ScheduleRequest::Kind::series;
  r->series = s.get<std::string>();
  r->new_only = body.value("new_only", true);
  return std::nullopt;
}

std::optional<RequestFault> read_times(const nlohmann::json &body,
                                       ScheduleRequest *r) {
  // contains() must come first: operator[] on a const object requires the key to exist.
  auto time_of = [&body](const char *name, int64_t *out) {
    return body.contains(name) && body[name].is_string() &&
           parse_iso8601(body[name].get<std::string>(), out);
  };
  // Remembers which time failed, so the fault names the right member: a good "start" with a
  // missing "end" is reported against "end".
  bool start_read = time_of("start", &r->start);
  if (!start_read || !time_of("end", &r->end))
    return fault(start_read ? "end" : "start",
                 "\"start\" and \"end\" must be ISO 8601 times with an offset "
                 "(2026-12-31T20:00:00+01:00), or give \"event\" or "
                 "\"series\"");
  // Equal times are refused too, so an accepted recording lasts at least one second.
  if (r->end <= r->start)
    return fault("end", "\"end\" must come after \"start\"");
  // Compares the unpadded length; a span of exactly kMaxLength passes, and padding comes on top.
  if (r->end - r->start > kMaxLength)
    return fault("end", "a recording lasts at most 24 hours");
  return std::nullopt;
}

std::optional<RequestFault> read_request(const nlohmann::json &body,
                                         ScheduleRequest *r) {
  // The empty member name marks a fault of the body as a whole.
  if (!body.is_object()) return fault("", "the body must be a JSON object");
  if (auto f = read_common(body, r)) return f;
  // The order decides when several forms are given: "series" wins over "event", and "event" over
  // the times. Members of the losing forms are not read, so mistakes in them go unreported.
  if (body.contains("series")) return read_series(body, r);
  if (!r->channel) return fault("channel", "\"channel\" is missing");
  if (body.contains("event")) {
    if (!body["event"].is_number_unsigned())
      return fault("event",
                   "\"event\" must be the guide's event id on the channel");
    r->kind = ScheduleRequest::Kind::event;
    r->event = body["event"].get<uint32_t>();
    return std::nullopt;
  }
  return read_times(body, r);
}

}  // namespace

ScheduleRequest parse_schedule_request(const nlohmann::json &body) {
  ScheduleRequest r;
  r.fault = read_request(body, &r);
  return r;
}

}  // namespace lumaserve

/*
 * Answers the recorder's questions about the guide by joining two stores: the line-up turns a
 * channel key into a program, and that program's frequency and number pick the guide channel whose
 * rows are read. Each row becomes a GuideEvent that carries the line-up's key beside the guide's
 * own channel. A key or program that a store does not know yields no event, not an error.
 */
#include "recordings/stored_guide.h"

#include <algorithm>

namespace lumaserve {

namespace {

GuideEvent event_of(const Program &p, const GuideEventRow &row) {
  GuideEvent ev;
  ev.channel = p.key;
  ev.guide_channel = row.channel;
  ev.id = row.event_id;
  ev.start = row.start;
  ev.end = row.end;
  ev.title = row.title;
  ev.description = row.description.empty() ? row.extended : row.description;
  return ev;
}

}  // namespace

void StoredGuide::add_events(const Program &p, int64_t from, int64_t to,
                             std::vector<GuideEvent> *out) {
  std::optional<GuideChannelRow> ch =
      guide_->channel_for(p.frequency, p.number);
  if (!ch) return;
  // Only the start counts: for [100, 200) an event from 90 to 150 is left out and one from 190 to
  // 250 is taken, so adjoining windows do not both give it.
  for (const GuideEventRow &row : guide_->events(ch->id, from, to))
    if (row.start >= from && row.start < to) out->push_back(event_of(p, row));
}

std::optional<GuideEvent> StoredGuide::event(const std::string &channel,
                                             uint32_t id) {
  Program p;
  if (!lineup_->find(channel, &p)) return std::nullopt;
  std::optional<GuideChannelRow> ch =
      guide_->channel_for(p.frequency, p.number);
  if (!ch) return std::nullopt;
  // Events are kept a day past their end and a guide reaches a few weeks
  // ahead: the whole of that is where an id can be.
  for (const GuideEventRow &row :
       guide_->events(ch->id, INT64_MIN / 2, INT64_MAX / 2))
    if (row.event_id == id) return event_of(p, row);
  return std::nullopt;
}

std::vector<GuideEvent> StoredGuide::events(const std::string &channel,
                                            int64_t from, int64_t to) {
  std::vector<GuideEvent> out;
  Program p;
  if (!channel.empty()) {
    if (lineup_->find(channel, &p)) add_events(p, from, to, &out);
  } else {
    for (const Program &each : lineup_->programs())
      add_events(each, from, to, &out);
  }
  // Programs are read one after another, so the joined list is not yet in time order; events with
  // equal starts stay in line-up order.
  std::stable_sort(out.begin(), out.end(),
                   [](const GuideEvent &a, const GuideEvent &b) {
                     return a.start < b.start;
                   });
  return out;
}

}  // namespace lumaserve

// The process-wide channel list: every channel of every plan, built once on
// first use into static storage as a singly linked list sorted by
// frequency, read-only afterwards. Nothing is allocated, so the build
// cannot fail.
//
// Thread safety: the build runs inside the initialiser of a function-local
// static, which the language runs exactly once even when several threads
// arrive together (the others wait for it). After that every function only
// reads the list, so any number of threads may use it at once.
#include <cstdio>

#include "channels/channel_maps.h"
#include "channels/channel_ranges.h"
#include "lumatuner.h"

namespace {

using lumatuner::channels::kChannelRanges;
using Entry = lumatuner_channel_entry_t;

constexpr uint32_t kFrequencyStep = 62500;

uint32_t round_to_step(uint32_t frequency) {
  return frequency / kFrequencyStep * kFrequencyStep;
}

// Puts entry after every entry whose frequency is not greater than its own,
// so equal frequencies keep the order in which the table makes them.
void insert_sorted(Entry **head, Entry *entry) {
  Entry *prev = nullptr;
  // The entries are this file's own non-const objects; next is const only
  // for the hosts that walk the list.
  for (Entry *cur = *head; cur && cur->frequency <= entry->frequency;
       cur = const_cast<Entry *>(cur->next))
    prev = cur;
  if (prev) {
    entry->next = prev->next;
    prev->next = entry;
  } else {
    entry->next = *head;
    *head = entry;
  }
}

Entry g_entries[lumatuner::channels::kMaxChannels];

Entry *build_list() {
  Entry *head = nullptr;
  unsigned used = 0;
  for (const lumatuner_channel_range_t *r = kChannelRanges; r->channel_map;
       r++) {
    for (unsigned n = r->first_channel; n <= r->last_channel; n++) {
      Entry *e = &g_entries[used++];
      e->channel_map = r->channel_map;
      e->channel_number = static_cast<uint8_t>(n);
      e->frequency = round_to_step(static_cast<uint32_t>(n - r->first_channel) *
                                       r->spacing +
                                   r->base_frequency);
      std::snprintf(e->name, sizeof e->name, "%s:%u",
                    lumatuner::channels::channel_map_name(r->channel_map), n);
      insert_sorted(&head, e);
    }
  }
  return head;
}

const Entry *list_head() {
  static const Entry *const head = build_list();
  return head;
}

const Entry *first_match(uint32_t channel_map, const Entry *e) {
  while (e && !(e->channel_map & channel_map)) e = e->next;
  return e;
}

}  // namespace

uint32_t lumatuner_channel_entry_channel_map(
    const lumatuner_channel_entry_t *entry) noexcept {
  return entry->channel_map;
}

uint8_t lumatuner_channel_entry_channel_number(
    const lumatuner_channel_entry_t *entry) noexcept {
  return entry->channel_number;
}

uint32_t lumatuner_channel_entry_frequency(
    const lumatuner_channel_entry_t *entry) noexcept {
  return entry->frequency;
}

const char *lumatuner_channel_entry_name(
    const lumatuner_channel_entry_t *entry) noexcept {
  return entry->name;
}

const lumatuner_channel_entry_t *lumatuner_channel_list_first(
    uint32_t channel_map) noexcept {
  return first_match(channel_map, list_head());
}

const lumatuner_channel_entry_t *lumatuner_channel_list_next(
    uint32_t channel_map, const lumatuner_channel_entry_t *entry) noexcept {
  return first_match(channel_map, entry->next);
}

uint32_t lumatuner_channel_list_total_count(uint32_t channel_map) noexcept {
  uint32_t count = 0;
  for (const Entry *e = lumatuner_channel_list_first(channel_map); e;
       e = lumatuner_channel_list_next(channel_map, e))
    count++;
  return count;
}

uint32_t lumatuner_channel_list_frequency_count(uint32_t channel_map) noexcept {
  uint32_t count = 0;
  uint32_t previous = 0;
  for (const Entry *e = lumatuner_channel_list_first(channel_map); e;
       e = lumatuner_channel_list_next(channel_map, e)) {
    if (e->frequency != previous) {
      count++;
      previous = e->frequency;
    }
  }
  return count;
}

uint32_t lumatuner_channel_number_to_frequency(uint32_t channel_map,
                                               uint8_t channel) noexcept {
  for (const Entry *e = lumatuner_channel_list_first(channel_map); e;
       e = lumatuner_channel_list_next(channel_map, e))
    if (e->channel_number == channel) return e->frequency;
  return 0;
}

uint8_t lumatuner_channel_frequency_to_number(uint32_t channel_map,
                                              uint32_t frequency) noexcept {
  uint32_t rounded = round_to_step(frequency);
  for (const Entry *e = lumatuner_channel_list_first(channel_map); e;
       e = lumatuner_channel_list_next(channel_map, e)) {
    if (e->frequency == rounded) return e->channel_number;
    if (e->frequency > rounded) return 0;
  }
  return 0;
}

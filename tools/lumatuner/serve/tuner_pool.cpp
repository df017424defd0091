/*
 * Keeps one table of tuners, each entry owning a Slot with its own device handle, and moves
 * entries between free, stream and scan. A reservation has two steps: take marks the entry held
 * under the pool's mutex, then idle_on_box asks the box with that mutex released, and release
 * undoes the mark unless the target is "none". Holding first keeps two threads from winning the
 * same tuner.
 */
#include "tuner_pool.h"

#include <cstring>

#include "scan.h"

namespace lumaserve {

TunerPool::~TunerPool() {
  for (Entry &e : entries_) lumatuner_device_destroy(e.slot->monitor);
}

bool TunerPool::knows(uint32_t box_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry &e : entries_)
    if (e.slot->box.id == box_id) return true;
  return false;
}

void TunerPool::add_box(uint32_t id, uint32_t ip) {
  if (knows(id)) return;
  Box box;
  box.id = id;
  box.ip = ip;
  lumatuner_device_t *probe = lumatuner_device_create(id, ip, 0);
  if (!probe) return;
  lumatuner_device_set_debug(probe, debug_);
  if (const char *model = lumatuner_device_get_model_str(probe))
    box.model = model;
  // As many tuners as answer, counted as the tool counts them.
  std::vector<uint32_t> tuners = lt::box_tuners(probe);
  lumatuner_device_destroy(probe);
  box.tuners = static_cast<uint32_t>(tuners.size());

  std::vector<Entry> added;
  for (uint32_t t : tuners) {
    Entry e;
    e.slot = std::make_unique<Slot>();
    e.slot->box = box;
    e.slot->tuner = t;
    e.slot->monitor = lumatuner_device_create(id, ip, t);
    if (!e.slot->monitor) continue;
    lumatuner_device_set_debug(e.slot->monitor, debug_);
    added.push_back(std::move(e));
  }
  // The mutex was not held while the box was asked, so the check at the top may be out of date;
  // looking again and appending under one lock keeps a box from being entered twice.
  std::lock_guard<std::mutex> lock(mu_);
  bool known = false;
  for (const Entry &e : entries_) known = known || e.slot->box.id == id;
  if (known) {
    // Another discovery added it meanwhile.
    for (Entry &e : added) lumatuner_device_destroy(e.slot->monitor);
    return;
  }
  // Moving an Entry moves only its unique_ptr, so Slot pointers already handed out survive the
  // vector growing.
  for (Entry &e : added) entries_.push_back(std::move(e));
}

size_t TunerPool::box_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t boxes = 0;
  // add_box appends a box's tuners in one locked step, so they are adjacent and a change of id
  // marks a new box: ids A, A, B add 1, 0, 1 and give 2.
  for (size_t i = 0; i < entries_.size(); i++)
    boxes += i == 0 || entries_[i].slot->box.id != entries_[i - 1].slot->box.id;
  return boxes;
}

Slot *TunerPool::find(uint32_t box_id, uint32_t tuner) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry &e : entries_)
    if (e.slot->box.id == box_id && e.slot->tuner == tuner) return e.slot.get();
  return nullptr;
}

std::vector<SlotUse> TunerPool::uses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SlotUse> out;
  for (const Entry &e : entries_) out.push_back({e.slot.get(), e.use, e.key});
  return out;
}

bool TunerPool::take(Slot *slot, Use use, const std::string &key) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry &e : entries_)
    if (e.slot.get() == slot) {
      if (e.use != Use::free) return false;
      e.use = use;
      e.key = key;
      return true;
    }
  return false;
}

std::vector<Slot *> TunerPool::free_slots() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Slot *> out;
  for (const Entry &e : entries_)
    if (e.use == Use::free) out.push_back(e.slot.get());
  return out;
}

bool TunerPool::idle_on_box(Slot *slot) {
  std::lock_guard<std::mutex> lock(slot->mu);
  char *target = nullptr;
  // A refusal or no answer counts as not idle, and the target is then not looked at.
  return lumatuner_device_get_tuner_target(slot->monitor, &target) == 1 &&
         std::strcmp(target, "none") == 0;
}

Slot *TunerPool::reserve_stream(const std::string &key) {
  for (Slot *slot : free_slots()) {
    // The list is a snapshot: another thread may have taken this tuner since.
    if (!take(slot, Use::stream, key)) continue;
    // A tuner another host streams from is not ours to take.
    if (idle_on_box(slot)) return slot;
    release(slot);
  }
  return nullptr;
}

std::vector<Slot *> TunerPool::reserve_scan() {
  std::vector<Slot *> taken;
  // Hold every free tuner before asking any box, so no stream can claim one during the queries.
  for (Slot *slot : free_slots())
    if (take(slot, Use::scan, std::string())) taken.push_back(slot);
  std::vector<Slot *> idle;
  for (Slot *slot : taken) {
    if (idle_on_box(slot)) {
      idle.push_back(slot);
    } else {
      release(slot);
    }
  }
  return idle;
}

void TunerPool::release(Slot *slot) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry &e : entries_)
    if (e.slot.get() == slot) {
      e.use = Use::free;
      e.key.clear();
    }
}

}  // namespace lumaserve

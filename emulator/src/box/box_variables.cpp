/*
 * Keeps the box's named variables in one table under a mutex and answers each get or set from the
 * stored text or from a hook. The constructor defines the names with their starting values; on_get
 * and on_set then attach hooks to names that already exist. Hooks run with the mutex released, and
 * a value accepted by a set hook is copied back into the table.
 */
#include "lumabox/box_variables.h"

#include <utility>

namespace lumabox {

namespace {

const char *const kDebugText =
    "tun: ch=none lock=none ss=0 snq=0 seq=0 dbg=0\n"
    "dev: resync=0 overflow=0\n"
    "ts:  bps=0 ut=0 te=0 miss=0 crc=0\n"
    "net: pps=0 err=0 stop=0\n";

}  // namespace

BoxVariables::BoxVariables(uint32_t tuner_count, const std::string &model,
                           const std::string &version)
    : tuner_count_(tuner_count) {
  define("/sys/model", model, false);
  define("/sys/version", version, false);
  define("/sys/hwmodel", "LUMABOX-EMU", false);
  define("/sys/copyright", "Copyright (c) lumatuner emulator", false);
  define("/ir/target", "none", true);
  define("/lineup/location", "", true);
  for (uint32_t n = 0; n < tuner_count; n++) {
    std::string t = "/tuner" + std::to_string(n) + "/";
    define(t + "channel", "none", true);
    define(t + "channelmap", "us-bcast", true);
    define(t + "filter", "0x0000-0x1fff", true);
    define(t + "program", "0", true);
    define(t + "target", "none", true);
    define(t + "status", "ch=none lock=none ss=0 snq=0 seq=0 bps=0 pps=0",
           false);
    define(t + "streaminfo", "", false);
    define(t + "plotsample", "", false);
    define(t + "debug", kDebugText, false);
  }
}

bool BoxVariables::get(const std::string &name, std::string *out) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) {
    *out = kUnknownVariable;
    return false;
  }
  if (!it->second.get_hook) {
    *out = it->second.value;
    return true;
  }
  // The hook is copied before unlocking, since put or remove may destroy the table's own copy
  // while it runs. Holding mu_ across the call would make every other variable wait for it.
  GetHook hook = it->second.get_hook;
  lock.unlock();
  return hook(out);
}

bool BoxVariables::set(const std::string &name, const std::string &value,
                       std::string *out) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) {
    *out = kUnknownVariable;
    return false;
  }
  // A set hook comes before the writable flag, so a hooked name takes sets whatever that flag
  // says.
  if (it->second.set_hook) {
    SetHook hook = it->second.set_hook;
    lock.unlock();
    if (!hook(value, out)) return false;
    lock.lock();
    // Looked up again because the name may have been removed while the mutex was free, which would
    // make the old iterator invalid.
    it = table_.find(name);
    if (it != table_.end()) it->second.value = *out;
    return true;
  }
  if (!it->second.writable) {
    *out = kReadOnlyVariable;
    return false;
  }
  it->second.value = value;
  *out = value;
  return true;
}

// Pins a variable to plain text: its hooks are dropped, so later gets return the stored value. A
// new name becomes writable, an existing one keeps its flag.
void BoxVariables::put(const std::string &name, const std::string &value) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = table_.try_emplace(name);
  if (inserted) it->second.writable = true;
  it->second.value = value;
  it->second.get_hook = nullptr;
  it->second.set_hook = nullptr;
}

void BoxVariables::define(const std::string &name, const std::string &value,
                          bool writable) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry &e = table_[name];
  e.value = value;
  e.writable = writable;
}

void BoxVariables::remove(const std::string &name) {
  std::lock_guard<std::mutex> lock(mu_);
  table_.erase(name);
}

// Reads the stored text without running a get hook, so a hooked variable may show an older value
// than get would.
bool BoxVariables::lookup(const std::string &name, std::string *value) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(name);
  if (it == table_.end()) return false;
  *value = it->second.value;
  return true;
}

// A name that is not in the table is ignored and the hook is discarded.
void BoxVariables::on_get(const std::string &name, GetHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(name);
  if (it != table_.end()) it->second.get_hook = std::move(hook);
}

void BoxVariables::on_set(const std::string &name, SetHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(name);
  if (it != table_.end()) it->second.set_hook = std::move(hook);
}

}  // namespace lumabox

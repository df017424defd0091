// The box's variable table: box-wide "/sys/...", "/ir/target" and
// "/lineup/location", and per tuner N "/tunerN/channel", "channelmap",
// "filter", "program", "target", "status", "streaminfo", "plotsample" and
// "debug". Unknown names and sets of read-only names are refused with an
// error text, as a box does.
//
// Richer boxes hook behaviour onto single names (a status computed from
// the tuner's state, a target that starts a stream) or override get/set.
//
// Thread safety: the table is locked; hooks run without the lock held, so
// they may call back into the table.
#ifndef LUMABOX_BOX_VARIABLES_H
#define LUMABOX_BOX_VARIABLES_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "lumabox/variable_store.h"

namespace lumabox {

constexpr const char *kUnknownVariable = "ERROR: unknown variable";
constexpr const char *kReadOnlyVariable = "ERROR: read-only variable";

class BoxVariables : public VariableStore {
 public:
  BoxVariables(uint32_t tuner_count, const std::string &model,
               const std::string &version);

  bool get(const std::string &name, std::string *out) override;
  bool set(const std::string &name, const std::string &value,
           std::string *out) override;

  // Direct table access for tests and for the box itself; never refused.
  // put creates a missing name as writable, and pins a hooked one: its
  // hooks are dropped, so the value stays as put.
  void put(const std::string &name, const std::string &value);
  void define(const std::string &name, const std::string &value, bool writable);
  void remove(const std::string &name);
  // false when the name is not in the table.
  bool lookup(const std::string &name, std::string *value) const;

  // Called instead of the table for one name (which must be defined).
  // A get hook answers like get. A set hook answers like set; when it
  // returns true, *out becomes the value held in the table.
  using GetHook = std::function<bool(std::string *out)>;
  using SetHook =
      std::function<bool(const std::string &value, std::string *out)>;
  void on_get(const std::string &name, GetHook hook);
  void on_set(const std::string &name, SetHook hook);

  uint32_t tuner_count() const { return tuner_count_; }

 private:
  struct Entry {
    std::string value;
    bool writable = false;
    GetHook get_hook;
    SetHook set_hook;
  };

  uint32_t tuner_count_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> table_;
};

}  // namespace lumabox

#endif

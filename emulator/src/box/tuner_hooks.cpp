/*
 * Routes a tuner's variables by storing lambdas in the table that forward to Tuner::get and
 * Tuner::set.
 */
#include "box/tuner_hooks.h"

#include <string>

namespace lumabox {

void hook_tuner(BoxVariables &vars, std::shared_ptr<Tuner> tuner) {
  std::string prefix = "/tuner" + std::to_string(tuner->index()) + "/";
  auto hook_get = [&](const std::string &leaf) {
    // The captures are copies, as the hook outlives this call; its shared_ptr keeps the tuner
    // alive.
    vars.on_get(prefix + leaf, [tuner, leaf](std::string *out) {
      return tuner->get(leaf, out);
    });
  };
  for (const char *leaf : Tuner::kWritable) {
    hook_get(leaf);
    vars.on_set(prefix + leaf, [tuner, leaf = std::string(leaf)](
                                   const std::string &value, std::string *out) {
      return tuner->set(leaf, value, out);
    });
  }
  for (const char *leaf : Tuner::kReadOnly) hook_get(leaf);
}

}  // namespace lumabox

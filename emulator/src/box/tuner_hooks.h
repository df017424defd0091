// Joins tuners to a box's variable table: each "/tunerN/<leaf>" name is
// answered by tuner N instead of the table.
#ifndef LUMABOX_TUNER_HOOKS_H
#define LUMABOX_TUNER_HOOKS_H

#include <memory>

#include "lumabox/box_variables.h"
#include "lumabox/tuner.h"

namespace lumabox {

// Writable leaves get both hooks; read-only ones only the get hook, so
// the table still refuses their sets. The names must be defined in vars.
void hook_tuner(BoxVariables &vars, std::shared_ptr<Tuner> tuner);

}  // namespace lumabox

#endif

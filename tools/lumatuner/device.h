// The DEVICE argument: a library handle from a device string (parsed by
// parse_device_text in values.h), the box's error texts, and the one way
// every command says that a box did not answer. Every handle writes to the
// --debug log.
#ifndef LUMATUNER_TOOL_DEVICE_H
#define LUMATUNER_TOOL_DEVICE_H

#include <cstdint>
#include <memory>
#include <string>

#include "lumatuner.h"

namespace lt {

struct DeviceDeleter {
  void operator()(lumatuner_device_t *hd) const {
    lumatuner_device_destroy(hd);
  }
};
using Device = std::unique_ptr<lumatuner_device_t, DeviceDeleter>;

// A handle from a device string: "1234ABCD", "1234ABCD-1", "a.b.c.d",
// "a.b.c.d-1" or a host name (optionally "-N" for the tuner). Null with
// the reason in *why when the text is no device string or the host name
// does not resolve; the box is not asked to answer.
Device open_device(const std::string &text, std::string *why);
// open_device, printing the reason when there is no handle.
Device open_or_complain(const std::string &text);
// A handle for tuner of the box that hd names (by its address and
// identifier, found once).
Device open_tuner(lumatuner_device_t *hd, uint32_t tuner);

// "lumatuner: DEVICE: no answer from the box".
void no_answer(const std::string &device);
// The box's error text for a variable, asked again after a refusal;
// "refused" when it gives none.
std::string refusal_text(lumatuner_device_t *hd, const std::string &name);

}  // namespace lt

#endif

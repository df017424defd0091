// A box's own time: milliseconds on a steady clock. Whatever takes time
// inside a box (a tuner settling on a channel, a reply that a fault holds
// back) follows its clock, so that a host's tests may run boxes on a faster
// clock of their own, the one they run the host's side on.
#ifndef LUMABOX_CLOCK_H
#define LUMABOX_CLOCK_H

#include <cstdint>
#include <functional>

namespace lumabox {

using Clock = std::function<uint64_t()>;

// The system's steady clock in milliseconds: the clock of a box given none.
uint64_t steady_ms();

// Returns once clock reads at least until_ms, looking every 200 us of real
// time (a faster clock may pass a millisecond sooner); false as soon as
// stop() says so (when given).
bool wait_until(const Clock &clock, uint64_t until_ms,
                const std::function<bool()> &stop = {});

}  // namespace lumabox

#endif

// The clock and the sleep, alone in their file: a test binary may link its
// own in their place (with wait_readable's), and nothing else may come
// with them.
#include "os/os.h"
#include "os/win_io.h"

namespace lumatuner::os {

uint64_t clock_ms() { return win::unix_ticks() / 10000u; }

void sleep_ms(uint64_t ms) {
  // Sleep takes a DWORD, and INFINITE (all ones) would never return.
  while (ms > 0) {
    DWORD part = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
    Sleep(part);
    ms -= part;
  }
}

}  // namespace lumatuner::os

// Reserved and committed in one call; released whole, which VirtualFree
// asks to be given a size of 0.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "os/mapped_memory.h"

namespace lumatuner::os {

void *map_memory(size_t bytes) noexcept {
  if (bytes == 0) return nullptr;
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_memory(void *p, size_t) noexcept {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace lumatuner::os

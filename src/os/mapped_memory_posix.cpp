// Anonymous private mappings.
#include <sys/mman.h>

#include "os/mapped_memory.h"

namespace lumatuner::os {

void *map_memory(size_t bytes) noexcept {
  // mmap rejects a length of 0, so this answers without a system call.
  if (bytes == 0) return nullptr;
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, which is not null, while callers test for null.
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_memory(void *p, size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace lumatuner::os

// Memory mapped from the system for one buffer alone. A video receiver's
// ring is megabytes; from the heap, a freed ring of that size may stay in
// the allocator's arenas for the life of the process, so a host that opens
// and closes receivers would keep growing. Mapped memory goes back to the
// system when it is unmapped.
#ifndef LUMATUNER_OS_MAPPED_MEMORY_H
#define LUMATUNER_OS_MAPPED_MEMORY_H

#include <cstddef>

namespace lumatuner::os {

// bytes of zero-filled, writable memory (the system commits its pages on
// first touch), or null on failure or for 0 bytes.
void *map_memory(size_t bytes) noexcept;

// Returns a mapping from map_memory, bytes as given there; null does
// nothing.
void unmap_memory(void *p, size_t bytes) noexcept;

}  // namespace lumatuner::os

#endif

// Every operator new of a test binary counted, for tests that show a
// steady state allocates nothing. A binary gets the counting operator new
// and delete by linking support/allocation_count.cpp; sanitizer builds
// keep their own allocator and count nothing.
#ifndef LUMATUNER_TESTS_ALLOCATION_COUNT_H
#define LUMATUNER_TESTS_ALLOCATION_COUNT_H

#include <cstddef>

namespace lttest {

// Whether this build counts (false under a sanitizer).
bool allocations_counted();
// Allocations by operator new so far, on every thread.
size_t allocations();

}  // namespace lttest

#endif

// The page served at "/", embedded from page.html at build time.
#ifndef LUMATUNER_SERVE_PAGE_H
#define LUMATUNER_SERVE_PAGE_H

#include <cstddef>

namespace lumaserve {

extern const unsigned char kPage[];
extern const size_t kPageSize;

}  // namespace lumaserve

#endif

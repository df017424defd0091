/*
 * Pairs a tap that feeds a multiplex's reader with a callback that ends it, or returns an empty
 * Reading when the collection refuses.
 */
#include "guide/collection_readers.h"

#include <memory>

namespace lumaserve {

StreamReaders::Reading CollectionReaders::start_reading(uint32_t frequency) {
  std::shared_ptr<MuxReader> reader =
      collection_->start_reading(frequency, false);
  if (!reader) return {};
  GuideCollection *collection = collection_;
  return {GuideCollection::tap(reader),
          [collection, reader] { collection->done(reader); }};
}

}  // namespace lumaserve

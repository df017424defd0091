// The guide's collection as the reader of the viewers' streams: each
// stream feeds a reader of its multiplex, whose guide goes into the store
// while it runs and once more as it ends.
//
// Thread safety: as GuideCollection's.
#ifndef LUMATUNER_SERVE_GUIDE_COLLECTION_READERS_H
#define LUMATUNER_SERVE_GUIDE_COLLECTION_READERS_H

#include "guide/collection.h"
#include "streams/stream_readers.h"

namespace lumaserve {

class CollectionReaders : public StreamReaders {
 public:
  // `collection` outlives the readers and the streams they feed.
  explicit CollectionReaders(GuideCollection *collection)
      : collection_(collection) {}

  Reading start_reading(uint32_t frequency) override;

 private:
  GuideCollection *const collection_;
};

}  // namespace lumaserve

#endif

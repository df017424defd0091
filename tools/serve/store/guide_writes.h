// The steps of a guide put, each a few statements of its transaction: the
// channels the guide names, those a whole guide removes, the events as
// guide_merge.h decides, and the multiplex's line. Each answers SQLITE_OK
// or the first failure, after which it runs nothing more, and sets
// *changed when it changed a row.
//
// Thread safety: none of their own; called under the Store's mutex,
// inside the put's transaction.
#ifndef LUMATUNER_SERVE_GUIDE_WRITES_H
#define LUMATUNER_SERVE_GUIDE_WRITES_H

#include <cstdint>

#include "guide.h"
#include "store/guide_merge.h"

struct sqlite3;

namespace lumaserve {

// Each channel as the guide names it; a row already the same is left be.
int write_channels(sqlite3 *db, const lt::guide::Guide &guide, bool *changed);
// The channels of `frequency` that channels_gone() names, and their events.
int drop_gone_channels(sqlite3 *db, uint32_t frequency,
                       const lt::guide::Guide &guide, bool *changed);
// Channel by channel, what is stored merged with `events`, at revision seq.
int write_events(sqlite3 *db, EventsByChannel events, int64_t seq,
                 bool *changed);
// When the multiplex was read, whether whole, and what its guide held.
int write_multiplex(sqlite3 *db, uint32_t frequency,
                    const lt::guide::Guide &guide, uint64_t events,
                    int64_t now);

}  // namespace lumaserve

#endif

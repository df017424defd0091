// The recorder's keeper in the gateway's Store: the recordings and the series
// rules, one row each, with the recording's state in a column of its own
// beside its stored JSON form. Every change is one statement, so that a
// recording's progress costs a single row write.
//
// Thread safety: every member may be called from any thread; each holds
// the Store's mutex for its statements.
#ifndef LUMATUNER_SERVE_RECORDING_KEEPER_H
#define LUMATUNER_SERVE_RECORDING_KEEPER_H

#include <cstdint>
#include <string>
#include <vector>

#include "recordings/keeper.h"
#include "recordings/recording.h"
#include "store/store.h"

namespace lumaserve {

class StoredRecordings : public RecordingKeeper {
 public:
  explicit StoredRecordings(Store *store) : store_(store) {}

  // Brings the tables up to date; loads everything kept.
  bool load(std::vector<Recording> *recordings, std::vector<SeriesRule> *rules,
            std::string *error) override;
  void save(const Recording &r) override;
  void save(const SeriesRule &r) override;
  void remove_recording(int64_t id) override;
  void remove_rule(int64_t id) override;

 private:
  // One statement with an id and, when given, a state and a body.
  void write(const char *sql, int64_t id, const char *state,
             const std::string *body);

  Store *const store_;
  bool warned_ = false;  // under the store's mutex
};

}  // namespace lumaserve

#endif

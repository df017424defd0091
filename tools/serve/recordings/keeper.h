// Where the recorder keeps its recordings and series rules between runs,
// so that a restarted gateway carries on with them.
//
// Thread safety: a keeper's members may be called from any thread.
#ifndef LUMATUNER_SERVE_KEEPER_H
#define LUMATUNER_SERVE_KEEPER_H

#include <cstdint>
#include <string>
#include <vector>

#include "recordings/recording.h"

namespace lumaserve {

class RecordingKeeper {
 public:
  virtual ~RecordingKeeper() = default;
  virtual bool load(std::vector<Recording> *recordings,
                    std::vector<SeriesRule> *rules, std::string *error) = 0;
  virtual void save(const Recording &r) = 0;
  virtual void save(const SeriesRule &r) = 0;
  virtual void remove_recording(int64_t id) = 0;
  virtual void remove_rule(int64_t id) = 0;
};

}  // namespace lumaserve

#endif

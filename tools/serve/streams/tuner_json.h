// The JSON the gateway's API answers with: its boxes and tuners, a tuner's
// status with the colours that grade it, and a tuner's constellation
// plot. Rendering only: the callers read the boxes.
#ifndef LUMATUNER_SERVE_API_JSON_H
#define LUMATUNER_SERVE_API_JSON_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumatuner.h"
#include "streams/tuner_pool.h"

namespace lumaserve {

// What /api/boxes shows of one tuner.
struct TunerView {
  const Box *box = nullptr;
  uint32_t tuner = 0;
  Use use = Use::free;
  std::string key;                    // the stream's, when use is Use::stream
  size_t clients = 0;                 // of that stream
  bool online = true;                 // the box answers
  std::optional<std::string> target;  // when the box answered
  std::optional<lumatuner_tuner_status_t> status;  // when the box answered
};

// "" when free, "stream KEY", "scan".
std::string use_text(Use use, const std::string &key);

// {"channel", "lock", "locked", "signal", "ss", "snq", "seq", "bps", "pps",
// "colors": {"ss", "snq", "seq"}}, each colour "#RRGGBB".
nlohmann::json status_json(const lumatuner_tuner_status_t &status);

// [{"id", "ip", "model", "online", "tuners": [{"tuner", "held", "use",
// "clients", "target"?, "status"?}]}]: a box for each run of its tuners;
// "online" false for a box that stopped answering, whose tuners are shown
// as last seen and offered to no one.
nlohmann::json boxes_json(const std::vector<TunerView> &tuners);

// status_json with "box" and "tuner".
nlohmann::json tuner_status_json(uint32_t box, uint32_t tuner,
                                 const lumatuner_tuner_status_t &status);

// {"box", "tuner", "samples": [[upper, lower], ...]}.
nlohmann::json plot_json(uint32_t box, uint32_t tuner,
                         const lumatuner_plot_sample_t *samples, size_t count);

}  // namespace lumaserve

#endif

// The recordings API's JSON of what the recorder answers: a recording
// with its file's URL and, while scheduled, its clashes; the list; a
// series rule with its picks.
//
// Thread safety: pure functions.
#ifndef LUMATUNER_SERVE_API_JSON_H
#define LUMATUNER_SERVE_API_JSON_H

#include <nlohmann/json.hpp>

#include "recordings/outcomes.h"

namespace lumaserve {

nlohmann::json api_json(const RecordingView &view);
// {"recordings": [...], "series": [...], "tuners": N, "dir": "..."}.
nlohmann::json api_json(const RecordingList &list);
// The rule with "state": "rule", its "recordings" and the ids of those
// that clash.
nlohmann::json api_json(const outcome::RuleAdded &added);
// {"error": "not enough tuners: ...", "clashes": [the recordings]}.
nlohmann::json api_json(const outcome::Clash &clash);

}  // namespace lumaserve

#endif

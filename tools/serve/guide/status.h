// /api/guide/status: where the guide is kept and whether it can be, and,
// for each multiplex of the line-up and each the store knows, when it was
// last read, whether its tables were whole, how many channels and events
// it gave, and whether a stream or a sweep reads it now.
#ifndef LUMATUNER_SERVE_GUIDE_STATUS_H
#define LUMATUNER_SERVE_GUIDE_STATUS_H

#include <nlohmann/json.hpp>

namespace lumaserve {

class Gateway;

nlohmann::json guide_status_json(Gateway *gateway);

}  // namespace lumaserve

#endif

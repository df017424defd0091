// The recordings' HTTP paths: the API (/api/recordings, GET, POST and
// DELETE), each recording's file (/recordings/ID.ts, with ranges, also
// while it is being written) and their playlist (/recordings.m3u).
//
// Thread safety: as the Recorder's; the routes keep no state.
#ifndef LUMATUNER_SERVE_RECORDING_ROUTES_H
#define LUMATUNER_SERVE_RECORDING_ROUTES_H

#include <cstdint>
#include <string>

#include "http/routes_tmp.h"

namespace lumaserve {

class Recorder;

// Answers the request when its path is one of the recordings' (then true);
// `base` is "http://host:port" as the playlist's URLs begin. A null
// recorder answers 503.
bool recording_route(Recorder *recorder, const HttpRequest &req,
                     const std::string &base, HttpReply *reply);

// A single byte range of a body of `size` bytes, as a Range header asks
// for it: 1 with [*first, *last], 0 when the header is absent or not a
// single range of bytes (the whole body is sent), -1 when it cannot be
// satisfied (416).
int parse_range(const std::string &header, uint64_t size, uint64_t *first,
                uint64_t *last);

}  // namespace lumaserve

#endif

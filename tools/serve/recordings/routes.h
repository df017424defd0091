// The recordings' HTTP paths: the API (/api/recordings, GET, POST and
// DELETE), each recording's file (/recordings/ID.ts, with ranges, also
// while it is being written) and their playlist (/recordings.m3u).
//
// Thread safety: as the Recorder's; the routes keep no state.
#ifndef LUMATUNER_SERVE_RECORDING_ROUTES_H
#define LUMATUNER_SERVE_RECORDING_ROUTES_H

#include "http/public_url.h"
#include "http/router.h"

namespace lumaserve {

class Recorder;

// Adds the recordings' routes to `router`; the playlist's URLs begin as
// `url` says. With a null recorder (recordings are off) every one answers
// 503. The recorder and the URL outlive the router.
void add_recording_routes(Router *router, Recorder *recorder,
                          const PublicUrl *url);

}  // namespace lumaserve

#endif

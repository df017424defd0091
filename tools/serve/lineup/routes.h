// The line-up's HTTP paths: the page (/), a program's stream
// (/stream/KEY), the line-up and its programs (/api/lineup,
// /api/programs), the playlists (/playlist.m3u, /play/KEY.m3u), the boxes
// and their tuners (/api/boxes, /api/tuners/BOX/TUNER/status and /plot),
// scans (/api/scan, GET and POST) and discovery (POST /api/discover).
//
// Thread safety: as the Gateway's and the ScanJob's; the routes keep no
// state.
#ifndef LUMATUNER_SERVE_LINEUP_ROUTES_H
#define LUMATUNER_SERVE_LINEUP_ROUTES_H

#include "http/public_url.h"
#include "http/router.h"
#include "lineup/scan_job.h"
#include "streams/gateway.h"

namespace lumaserve {

// Adds the routes to `router`; the URLs handed out begin as `url` says.
// The gateway, the scan and the URL outlive the router.
void add_lineup_routes(Router *router, Gateway *gateway, ScanJob *scan,
                       const PublicUrl *url);

}  // namespace lumaserve

#endif

// The playlist media servers and players read: every offered program in
// channel order, with the attributes they sort and match by, each text
// escaped so that no name or channel from a line-up can add a line.
#ifndef LUMATUNER_SERVE_PLAYLIST_H
#define LUMATUNER_SERVE_PLAYLIST_H

#include <string>
#include <vector>

#include "lineup/lineup_store.h"

namespace lumaserve {

// A text for a playlist's attribute or title: a control character would
// end the line, a quote the attribute, a comma the attribute list for
// readers that split on the first one; each becomes a space, a quote an
// apostrophe.
std::string m3u_text(const std::string &text);

// A path segment with everything but unreserved characters percent-encoded.
std::string url_segment(const std::string &text);

// The identifier a media server keeps a channel's guide and settings by,
// in the playlist and the guide alike: the box's identifier and the
// program's key when it is a virtual channel ("0A0B0C0D-9.1"), else the
// frequency and program number
// ("0A0B0C0D-189000000.1"), the same after every scan. `default_box`
// stands for a program's box when the line-up does not say.
std::string tvg_id(const Program &p, uint32_t default_box);

// "#EXTM3U", naming the guide at `guide_url` (x-tvg-url) when it is not
// empty, and an entry per program, URLs under `base` ("http://h:p").
std::string playlist_m3u(std::vector<Program> programs, const std::string &base,
                         uint32_t default_box,
                         const std::string &guide_url = "");

}  // namespace lumaserve

#endif

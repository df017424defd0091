// The device handle: one tuner of one box, reached through its control
// session, with a video receiver made on first streaming request.
//
// Thread safety: none; a host uses a handle from one thread at a time. The
// only background thread behind a handle is its video receiver's.
#ifndef LUMATUNER_DEVICE_DEVICE_H
#define LUMATUNER_DEVICE_DEVICE_H

#include <cstddef>
#include <cstdint>

#include "lumatuner.h"

// Room for every sample a reply can hold: a reply value is at most 2046
// bytes and each sample takes at least two of them (a digit and a space).
constexpr size_t kMaxPlotSamples = 1024;

struct lumatuner_device_t {
  lumatuner_control_t *control;
  lumatuner_video_t *video;
  lumatuner_debug_t *dbg;
  uint32_t tuner;
  char name[32];
  char model[32];
  // Decoded plot samples live here rather than over the reply text, where
  // samples of short words would overtake text not yet decoded.
  lumatuner_plot_sample_t plot_samples[kMaxPlotSamples];
};

namespace lumatuner {

// "/tunerN/<leaf>" of the handle's tuner; the longest fits in 32 bytes.
struct TunerVarName {
  TunerVarName(const lumatuner_device_t *hd, const char *leaf);
  char text[32];
};

// Reads an unsigned decimal or hexadecimal number the way scanf's %lu and
// %lx do (leading white space and a sign allowed). Decimal values past 32
// bits clamp to UINT32_MAX; hexadecimal ones keep their low 32 bits.
// Advances *p past it; false, leaving *p, when no digit is there.
bool scan_u32(const char **p, int base, uint32_t *out);

// Parses a status line into a cleared record (never reads past the NUL).
void parse_tuner_status(const char *text, lumatuner_tuner_status_t *status);

// Decodes "hex hex ... " plot-sample words into out (at most cap); words
// after the last space are ignored. Terminates each word in place.
size_t decode_plot_samples(char *text, lumatuner_plot_sample_t *out,
                           size_t cap);

// The filter text of an 8192-entry PID array into out (size bytes); false
// when it does not fit.
bool encode_filter(const unsigned char *filter_array, char *out, size_t size);

}  // namespace lumatuner

#endif

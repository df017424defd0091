// Typed access to a tuner's and a box's variables, and the two text formats
// they need: plot samples and the PID filter.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "device/device.h"

namespace lumatuner {

// Each word packs two signed 12-bit values: "123FFF" gives upper 0x123, or 291, and lower 0xFFF,
// or -1. Returns the number of samples stored, which may be 0.
size_t decode_plot_samples(char *text, lumatuner_plot_sample_t *out,
                           size_t cap) {
  size_t count = 0;
  char *word = text;
  while (count < cap) {
    char *space = std::strchr(word, ' ');
    if (!space) break;
    *space = '\0';
    const char *p = word;
    uint32_t raw = 0;
    // A word with no hex digit ends the decoding and the samples before it are kept. Two spaces in
    // a row do this as well: the second yields an empty word, and because the word was cut at its
    // space the scanner cannot skip ahead to the next one.
    if (!scan_u32(&p, 16, &raw)) break;
    uint16_t upper = static_cast<uint16_t>((raw >> 12) & 0x0FFF);
    uint16_t lower = static_cast<uint16_t>(raw & 0x0FFF);
    // Extends the sign: bit 11 is the sign of a 12-bit value, so 0x800 becomes 0xF800, or -2048.
    if (upper & 0x0800) upper |= 0xF000;
    if (lower & 0x0800) lower |= 0xF000;
    out[count].upper = static_cast<int16_t>(upper);
    out[count].lower = static_cast<int16_t>(lower);
    count++;
    word = space + 1;
  }
  return count;
}

// Writes each run of set PIDs as one item: PIDs 0, 16, 17 and 18 give "0x0000 0x0010-0x0012". An
// array with nothing set gives an empty string and true.
bool encode_filter(const unsigned char *filter_array, char *out, size_t size) {
  size_t len = 0;
  out[0] = '\0';
  int run_start = -1;
  // Runs one step past the last PID, where set is false, so that a run reaching 8191 is closed and
  // written like the others.
  for (int pid = 0; pid <= 8192; pid++) {
    bool set = pid < 8192 && filter_array[pid] != 0;
    if (set && run_start < 0) run_start = pid;
    // Goes on to write only at the first clear PID after a run; inside a run, or between runs,
    // there is nothing to do yet.
    if (set || run_start < 0) continue;
    char item[32];
    int last = pid - 1;
    // A single PID takes 7 characters and a range 14, trailing space included, so item has ample
    // room.
    int n = run_start == last
                ? std::snprintf(item, sizeof(item), "0x%04x ", run_start)
                : std::snprintf(item, sizeof(item), "0x%04x-0x%04x ", run_start,
                                last);
    // The extra 1 is for the NUL. On false, out holds only the earlier runs and must not be sent.
    if (len + static_cast<size_t>(n) + 1 > size) return false;
    std::memcpy(out + len, item, static_cast<size_t>(n) + 1);
    len += static_cast<size_t>(n);
    run_start = -1;
  }
  // Removes the space after the last item.
  if (len > 0) out[len - 1] = '\0';
  return true;
}

}  // namespace lumatuner

namespace {

using lumatuner::TunerVarName;

// Asks for a variable of the handle's own tuner, for instance "/tuner1/channel". The value is
// passed on as the control session gave it, not copied. No error text is collected; a caller that
// wants it uses lumatuner_device_get_var with the full name.
int get_tuner_var(lumatuner_device_t *hd, const char *leaf, char **pvalue) {
  TunerVarName name(hd, leaf);
  return lumatuner_control_get(hd->control, name.text, pvalue, nullptr);
}

// The counterpart for writing; neither the resulting value nor the error text is collected, only
// the return code.
int set_tuner_var(lumatuner_device_t *hd, const char *leaf, const char *value) {
  TunerVarName name(hd, leaf);
  return lumatuner_control_set(hd->control, name.text, value, nullptr, nullptr);
}

}  // namespace

extern "C" {

int lumatuner_device_get_tuner_streaminfo(lumatuner_device_t *hd,
                                          char **pstreaminfo) noexcept {
  return get_tuner_var(hd, "streaminfo", pstreaminfo);
}

int lumatuner_device_get_tuner_channel(lumatuner_device_t *hd,
                                       char **pchannel) noexcept {
  return get_tuner_var(hd, "channel", pchannel);
}

int lumatuner_device_get_tuner_channelmap(lumatuner_device_t *hd,
                                          char **pchannelmap) noexcept {
  return get_tuner_var(hd, "channelmap", pchannelmap);
}

int lumatuner_device_get_tuner_filter(lumatuner_device_t *hd,
                                      char **pfilter) noexcept {
  return get_tuner_var(hd, "filter", pfilter);
}

int lumatuner_device_get_tuner_program(lumatuner_device_t *hd,
                                       char **pprogram) noexcept {
  return get_tuner_var(hd, "program", pprogram);
}

int lumatuner_device_get_tuner_target(lumatuner_device_t *hd,
                                      char **ptarget) noexcept {
  return get_tuner_var(hd, "target", ptarget);
}

// The samples returned lie in the handle, so the next call overwrites them and destroy frees them.
int lumatuner_device_get_tuner_plotsample(lumatuner_device_t *hd,
                                          lumatuner_plot_sample_t **psamples,
                                          size_t *pcount) noexcept {
  char *text = nullptr;
  int r = get_tuner_var(hd, "plotsample", &text);
  // On failure neither output is written, so the caller must check the result first.
  if (r <= 0) return r;
  *psamples = hd->plot_samples;
  *pcount =
      lumatuner::decode_plot_samples(text, hd->plot_samples, kMaxPlotSamples);
  return 1;
}

// This variable belongs to the box, so its name carries no tuner number and handles for different
// tuners of one box share it.
int lumatuner_device_get_ir_target(lumatuner_device_t *hd,
                                   char **ptarget) noexcept {
  return lumatuner_control_get(hd->control, "/ir/target", ptarget, nullptr);
}

int lumatuner_device_get_lineup_location(lumatuner_device_t *hd,
                                         char **plocation) noexcept {
  return lumatuner_control_get(hd->control, "/lineup/location", plocation,
                               nullptr);
}

// Either output may be null when the caller does not want it;
// lumatuner_device_firmware_version_check asks for the number alone.
int lumatuner_device_get_version(lumatuner_device_t *hd, char **pversion_str,
                                 uint32_t *pversion_num) noexcept {
  char *text = nullptr;
  int r = lumatuner_control_get(hd->control, "/sys/version", &text, nullptr);
  if (r <= 0) return r;
  if (pversion_str) *pversion_str = text;
  if (pversion_num) {
    // Only the leading number counts: "20070219beta1" gives 20070219. Text that starts otherwise
    // gives 0, and the call still returns 1.
    const char *p = text;
    uint32_t v = 0;
    *pversion_num = lumatuner::scan_u32(&p, 10, &v) ? v : 0;
  }
  return 1;
}

int lumatuner_device_set_tuner_channel(lumatuner_device_t *hd,
                                       const char *channel) noexcept {
  return set_tuner_var(hd, "channel", channel);
}

int lumatuner_device_set_tuner_channelmap(lumatuner_device_t *hd,
                                          const char *channelmap) noexcept {
  return set_tuner_var(hd, "channelmap", channelmap);
}

int lumatuner_device_set_tuner_filter(lumatuner_device_t *hd,
                                      const char *filter) noexcept {
  return set_tuner_var(hd, "filter", filter);
}

int lumatuner_device_set_tuner_filter_by_array(
    lumatuner_device_t *hd, const unsigned char filter_array[8192]) noexcept {
  // Room for 146 isolated PIDs or 73 ranges. A filter with more runs returns 0 without asking the
  // box, leaving its present filter in force.
  char filter[1024];
  if (!lumatuner::encode_filter(filter_array, filter, sizeof(filter))) return 0;
  return lumatuner_device_set_tuner_filter(hd, filter);
}

int lumatuner_device_set_tuner_program(lumatuner_device_t *hd,
                                       const char *program) noexcept {
  return set_tuner_var(hd, "program", program);
}

// Stream start passes "a.b.c.d:port" of the local receiver here, and stream stop passes "none".
int lumatuner_device_set_tuner_target(lumatuner_device_t *hd,
                                      const char *target) noexcept {
  return set_tuner_var(hd, "target", target);
}

int lumatuner_device_set_ir_target(lumatuner_device_t *hd,
                                   const char *target) noexcept {
  return lumatuner_control_set(hd->control, "/ir/target", target, nullptr,
                               nullptr);
}

int lumatuner_device_set_lineup_location(lumatuner_device_t *hd,
                                         const char *location) noexcept {
  return lumatuner_control_set(hd->control, "/lineup/location", location,
                               nullptr, nullptr);
}

// Takes the full name, such as "/sys/model", and adds no tuner prefix. Unlike the typed getters it
// can also hand back the error text.
int lumatuner_device_get_var(lumatuner_device_t *hd, const char *name,
                             char **pvalue, char **perror) noexcept {
  return lumatuner_control_get(hd->control, name, pvalue, perror);
}

// Also takes a full name, and can return both the resulting value and the error text.
int lumatuner_device_set_var(lumatuner_device_t *hd, const char *name,
                             const char *value, char **pvalue,
                             char **perror) noexcept {
  return lumatuner_control_set(hd->control, name, value, pvalue, perror);
}

}  // extern "C"

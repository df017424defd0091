// Tuner status: parsing the key=value line, grading figures as colours and
// waiting for a tuner to settle after a channel change.
#include <cctype>
#include <cstring>

#include "device/device.h"
#include "os/os.h"

namespace lumatuner {

namespace {

// The word after key, as "%31s" reads it: white space skipped, then up to
// 31 characters up to the next white space.
void scan_word(const char *text, const char *key, char out[32]) {
  // Matches the first place the key occurs. When it is absent, out is left alone and stays empty,
  // because parse_tuner_status has cleared the record.
  const char *p = std::strstr(text, key);
  if (!p) return;
  p += std::strlen(key);
  while (std::isspace(static_cast<unsigned char>(*p))) p++;
  size_t n = 0;
  while (n < 31 && p[n] != '\0' &&
         !std::isspace(static_cast<unsigned char>(p[n])))
    n++;
  // At most 31 characters are copied, so the NUL after them always fits in the 32 bytes.
  std::memcpy(out, p, n);
  out[n] = '\0';
}

// A missing key and a key without digits both read as 0.
uint32_t scan_number(const char *text, const char *key) {
  const char *p = std::strstr(text, key);
  if (!p) return 0;
  p += std::strlen(key);
  uint32_t v = 0;
  return scan_u32(&p, 10, &v) ? v : 0;
}

}  // namespace

// For example, "ch=8vsb:33 lock=8vsb ss=83 snq=90 seq=100" gives ch_text "8vsb:33", has_signal 1
// and locked 1, with bps and pps left at 0.
void parse_tuner_status(const char *text, lumatuner_tuner_status_t *status) {
  std::memset(status, 0, sizeof(*status));
  scan_word(text, "ch=", status->ch_text);
  scan_word(text, "lock=", status->lock_text);
  status->ss = scan_number(text, "ss=");
  status->snq = scan_number(text, "snq=");
  status->seq = scan_number(text, "seq=");
  status->bps = scan_number(text, "bps=");
  status->pps = scan_number(text, "pps=");
  // Signal is judged by strength alone, not by the lock: 25 counts, 24 does not.
  status->has_signal = status->ss >= 25 ? 1 : 0;
  // With "none" both lock flags stay 0. A word in parentheses, such as "(ntsc)", marks a lock that
  // cannot be used, and never sets locked.
  if (std::strcmp(status->lock_text, "none") == 0) return;
  if (status->lock_text[0] == '(')
    status->lock_unusable = 1;
  else
    status->locked = 1;
}

}  // namespace lumatuner

extern "C" {

int lumatuner_device_get_tuner_status(
    lumatuner_device_t *hd, lumatuner_tuner_status_t *status) noexcept {
  // Cleared before the request, so that a failed one leaves zeros rather than the figures of an
  // earlier call.
  std::memset(status, 0, sizeof(*status));
  lumatuner::TunerVarName name(hd, "status");
  char *text = nullptr;
  int r = lumatuner_control_get(hd->control, name.text, &text, nullptr);
  if (r <= 0) return r;
  lumatuner::parse_tuner_status(text, status);
  return 1;
}

// The limits depend on the modulation: a strength of 78 is green for 8vsb but red for qam256.
// Without a modulation it knows, the figure cannot be graded and is white.
uint32_t lumatuner_device_get_tuner_status_ss_color(
    const lumatuner_tuner_status_t *status) noexcept {
  uint32_t yellow, green;
  if (std::strstr(status->lock_text, "8vsb")) {
    yellow = 50;
    green = 75;
  } else if (std::strstr(status->lock_text, "qam64") ||
             std::strstr(status->lock_text, "qam256")) {
    yellow = 80;
    green = 90;
  } else {
    return LUMATUNER_COLOR_WHITE;
  }
  if (status->ss >= green) return LUMATUNER_COLOR_GREEN;
  if (status->ss >= yellow) return LUMATUNER_COLOR_YELLOW;
  return LUMATUNER_COLOR_RED;
}

uint32_t lumatuner_device_get_tuner_status_snq_color(
    const lumatuner_tuner_status_t *status) noexcept {
  if (status->snq >= 60) return LUMATUNER_COLOR_GREEN;
  if (status->snq >= 40) return LUMATUNER_COLOR_YELLOW;
  return LUMATUNER_COLOR_RED;
}

uint32_t lumatuner_device_get_tuner_status_seq_color(
    const lumatuner_tuner_status_t *status) noexcept {
  // There is no middle grade here: 99 is already red.
  return status->seq >= 100 ? LUMATUNER_COLOR_GREEN : LUMATUNER_COLOR_RED;
}

// Reads the status up to ten times, 250 ms apart, so it gives up after about 2.5 seconds plus the
// time of the requests. A return of 1 means only that status holds a reading; the caller must look
// at its flags to see whether the tuner locked.
int lumatuner_device_wait_for_lock(lumatuner_device_t *hd,
                                   lumatuner_tuner_status_t *status) noexcept {
  for (int i = 0; i < 10; i++) {
    // Sleeps before the first reading too, giving the tuner time to leave its previous state.
    lumatuner::os::sleep_ms(250);
    int r = lumatuner_device_get_tuner_status(hd, status);
    if (r <= 0) return r;
    // Without a signal there is nothing to lock to, so the wait ends early.
    if (!status->has_signal) return 1;
    if (status->locked || status->lock_unusable) return 1;
  }
  return 1;
}

}  // extern "C"

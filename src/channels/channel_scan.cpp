// Channel scan: tunes each frequency of the selected plans once, waits for
// lock and for the quality figure, reads the stream information until it
// settles and reports "SCANNING", "LOCK" and "PROGRAM" to the host's
// callback. Everything runs on the caller's thread.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "lumatuner.h"
#include "os/os.h"

namespace {

using Entry = lumatuner_channel_entry_t;

constexpr uint64_t kPollMs = 250;
constexpr int kSeqReads = 20;
constexpr uint32_t kSeqGood = 100;
constexpr int kStreamInfoReads = 20;
constexpr int kStreamInfoEqualReads = 8;

// A private copy of the stream information, kept because the device's text
// lives only until its next request. Storage is reused when the new text
// fits.
class TextCopy {
 public:
  bool assign(const char *text) {
    size_t size = std::strlen(text) + 1;
    if (size > capacity_) {
      std::unique_ptr<char[]> fresh(new (std::nothrow) char[size]);
      if (!fresh) return false;
      data_ = std::move(fresh);
      capacity_ = size;
    }
    std::memcpy(data_.get(), text, size);
    return true;
  }
  bool equals(const char *text) const {
    return std::strcmp(data_.get(), text) == 0;
  }
  char *data() { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

struct Scan {
  lumatuner_device_t *hd;
  uint32_t channel_map;
  channelscan_callback_t callback;
  va_list *args;  // the exported function's list, never read here directly
  lumatuner_tuner_status_t status;
  char buffer[256];
  char channel_str[64];

  // Each invocation gets its own copy, so it starts at the first extra
  // argument whatever an earlier invocation read.
  int report(const char *type, const char *text) {
    if (!callback) return 1;
    va_list copy;
    va_copy(copy, *args);
    int result = callback(copy, type, text);
    va_end(copy);
    return result;
  }

  int read_streaminfo(const char **text) {
    char *value = nullptr;
    int result = lumatuner_device_get_tuner_streaminfo(hd, &value);
    *text = value ? value : "";
    return result;
  }

  int wait_for_seq() {
    for (int i = 0; i < kSeqReads; i++) {
      lumatuner::os::sleep_ms(kPollMs);
      int result = lumatuner_device_get_tuner_status(hd, &status);
      if (result <= 0) return result;
      if (status.seq == kSeqGood) break;
    }
    return 1;
  }

  // Reads until eight reads in a row equal the kept copy, at most twenty
  // reads after the first; the copy is whatever was read last.
  int settle_streaminfo(TextCopy *copy) {
    const char *text = nullptr;
    int result = read_streaminfo(&text);
    if (result <= 0) return result;
    if (!copy->assign(text)) return -1;
    int equal_reads = 0;
    for (int i = 0; i < kStreamInfoReads; i++) {
      lumatuner::os::sleep_ms(kPollMs);
      result = read_streaminfo(&text);
      if (result <= 0) return result;
      if (!copy->equals(text)) {
        if (!copy->assign(text)) return -1;
        equal_reads = 0;
      } else if (++equal_reads == kStreamInfoEqualReads) {
        break;
      }
    }
    return 1;
  }

  // One "PROGRAM" per line ended by a newline; a trailing partial line is
  // not a program.
  int report_programs(char *text) {
    for (char *nl = std::strchr(text, '\n'); nl; nl = std::strchr(text, '\n')) {
      *nl = '\0';
      int result = report("PROGRAM", text);
      if (result <= 0) return result;
      text = nl + 1;
    }
    return 1;
  }

  // Writes the progress text for the frequency at *pentry and moves *pentry
  // to the first entry of the next frequency (null after the last).
  void describe_and_advance(const Entry **pentry) {
    const Entry *e = *pentry;
    uint32_t frequency = lumatuner_channel_entry_frequency(e);
    int len = std::snprintf(buffer, sizeof buffer, "%ld (%s",
                            static_cast<long>(frequency),
                            lumatuner_channel_entry_name(e));
    for (e = lumatuner_channel_list_next(channel_map, e);
         e && lumatuner_channel_entry_frequency(e) == frequency;
         e = lumatuner_channel_list_next(channel_map, e)) {
      if (len >= 0 && static_cast<size_t>(len) < sizeof buffer)
        len += std::snprintf(buffer + len, sizeof buffer - len, ", %s",
                             lumatuner_channel_entry_name(e));
    }
    if (len >= 0 && static_cast<size_t>(len) < sizeof buffer)
      std::snprintf(buffer + len, sizeof buffer - len, ")");
    *pentry = e;
  }

  int scan_frequency(const Entry **pentry) {
    uint32_t frequency = lumatuner_channel_entry_frequency(*pentry);
    describe_and_advance(pentry);
    int result = report("SCANNING", buffer);
    if (result <= 0) return result;

    std::snprintf(channel_str, sizeof channel_str, "auto:%ld",
                  static_cast<long>(frequency));
    result = lumatuner_device_set_tuner_channel(hd, channel_str);
    if (result <= 0) return result;
    result = lumatuner_device_wait_for_lock(hd, &status);
    if (result <= 0) return result;
    if (status.locked) {
      result = wait_for_seq();
      if (result <= 0) return result;
    }

    std::snprintf(buffer, sizeof buffer, "%s (ss=%u snq=%u seq=%u)",
                  status.lock_text, status.ss, status.snq, status.seq);
    result = report("LOCK", buffer);
    if (result <= 0) return result;
    if (!status.locked) return 1;

    TextCopy streaminfo;
    result = settle_streaminfo(&streaminfo);
    if (result <= 0) return result;
    return report_programs(streaminfo.data());
  }
};

}  // namespace

int channelscan_execute_single(lumatuner_device_t *hd, uint32_t channel_map,
                               const lumatuner_channel_entry_t **pentry,
                               channelscan_callback_t callback, ...) noexcept {
  if (!*pentry) *pentry = lumatuner_channel_list_first(channel_map);
  if (!*pentry) return 0;
  va_list args;
  va_start(args, callback);
  Scan scan{hd, channel_map, callback, &args, {}, {}, {}};
  int result = scan.scan_frequency(pentry);
  va_end(args);
  return result;
}

int channelscan_execute_all(lumatuner_device_t *hd, uint32_t channel_map,
                            channelscan_callback_t callback, ...) noexcept {
  va_list args;
  va_start(args, callback);
  Scan scan{hd, channel_map, callback, &args, {}, {}, {}};
  int result = 0;
  for (const Entry *e = lumatuner_channel_list_first(channel_map); e;) {
    result = scan.scan_frequency(&e);
    if (result <= 0) break;
  }
  va_end(args);
  return result;
}

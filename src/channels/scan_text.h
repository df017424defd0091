// The scan's handling of the stream information text: the private copy it
// keeps while the text settles, and its split into program lines.
#ifndef LUMATUNER_CHANNELS_SCAN_TEXT_H
#define LUMATUNER_CHANNELS_SCAN_TEXT_H

#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace lumatuner {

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

// Calls each(line) for every line of text ended by a newline, with the
// newline overwritten by a terminator; a trailing partial line is not a
// program. Stops at the first result of 0 or less and returns it; 1 after
// the last line.
template <typename Each>
int each_program_line(char *text, Each each) {
  for (char *nl = std::strchr(text, '\n'); nl; nl = std::strchr(text, '\n')) {
    *nl = '\0';
    int result = each(static_cast<const char *>(text));
    if (result <= 0) return result;
    text = nl + 1;
  }
  return 1;
}

}  // namespace lumatuner

#endif

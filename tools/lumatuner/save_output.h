// Where save writes the stream: a file or stdout, opened before anything
// is asked of the box so that a path that cannot be written costs no
// tuning, and writes that keep the output to whole 188-byte packets when
// a signal asks to stop.
#ifndef LUMATUNER_TOOL_SAVE_OUTPUT_H
#define LUMATUNER_TOOL_SAVE_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace lt {

enum class WriteResult { kOk, kStopped, kGone, kFailed };

// Writes all of data to fd, *written the bytes that went. A signal that
// asks to stop ends the write at the next packet boundary, so the output
// holds whole packets; a reader that does not take the rest of a begun
// packet within a second is left with part of it, rather than holding
// the stop for ever. *saved_errno says why a write failed.
WriteResult write_all(int fd, const uint8_t *data, size_t size, size_t *written,
                      int *saved_errno);

// "-" is stdout. An existing file is emptied only once the stream
// starts, and a file made here is removed when the command fails before
// that.
class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;

  // False with the reason said.
  bool open_for(const std::string &path);
  // The stream is about to start: the file is the command's now. False
  // with *saved_errno when it cannot be emptied.
  bool begin(int *saved_errno);
  // Closes a file; false with errno when what was written did not reach
  // it.
  bool close_file();

  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace lt

#endif

// A one-line progress bar on stderr, redrawn in place; silent when stderr
// is not a terminal. Thread safety: none; the owner draws from one thread.
#ifndef LUMATUNER_TOOL_PROGRESS_H
#define LUMATUNER_TOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace lt {

class ProgressBar {
 public:
  // force_off silences the bar whatever stderr is.
  explicit ProgressBar(bool force_off = false);
  ~ProgressBar();

  bool active() const { return active_; }
  // done of total, with a text after the bar; drawn at most every 100 ms
  // unless force.
  void draw(uint64_t done, uint64_t total, const std::string &text,
            bool force = false);
  // Clears the line, so that what follows starts on a clean one.
  void clear();

 private:
  bool active_;
  bool shown_ = false;
  double last_draw_ = 0;
};

}  // namespace lt

#endif

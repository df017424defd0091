/*
 * Keeps one status line on stderr: draw builds the whole line behind a carriage return and clear
 * wipes it, also on destruction. The terminal check in the constructor decides once whether
 * anything is written; shown_ lets the first draw pass the rate limit.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "clock.h"
#include "terminal.h"

namespace lt {

ProgressBar::ProgressBar(bool force_off)
    : active_(!force_off && is_terminal(STDERR_FILENO)) {}

ProgressBar::~ProgressBar() { clear(); }

void ProgressBar::draw(uint64_t done, uint64_t total, const std::string &text,
                       bool force) {
  if (!active_) return;
  double now = now_seconds();
  if (!force && shown_ && now - last_draw_ < 0.1) return;
  last_draw_ = now;
  int columns = terminal_columns(STDERR_FILENO);
  // A bar of fixed width, so that it does not shift as the text grows;
  // none on a narrow terminal.
  int width = 20;
  if (columns < static_cast<int>(text.size()) + width + 4) width = 0;
  std::string line = "\r";
  if (width > 0) {
    int filled =
        total ? static_cast<int>(static_cast<double>(done) / total * width) : 0;
    // A done beyond total would make width - filled negative, a huge string length.
    if (filled > width) filled = width;
    line += "[" + std::string(filled, '#') + std::string(width - filled, '.') +
            "] ";
  }
  std::string rest = text;
  // The size counts the "\r", so at 80 columns the text gets 56 and the last column stays free.
  if (static_cast<int>(line.size() + rest.size()) > columns)
    rest = rest.substr(
        0, columns > static_cast<int>(line.size()) ? columns - line.size() : 0);
  line += rest + "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  shown_ = true;
}

void ProgressBar::clear() {
  if (!active_ || !shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace lt

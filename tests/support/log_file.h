// A debug log that writes to a temporary file of its own, for tests that
// check what the library logged.
#ifndef LUMATUNER_TESTS_LOG_FILE_H
#define LUMATUNER_TESTS_LOG_FILE_H

#include <string>
#include <vector>

#include "lumatuner.h"

namespace lttest {

class LogFile {
 public:
  // An enabled log appending to a new temporary file.
  LogFile();
  ~LogFile();
  LogFile(const LogFile &) = delete;
  LogFile &operator=(const LogFile &) = delete;

  lumatuner_debug_t *get() const { return dbg_; }
  // Everything written so far, once the writer has caught up.
  std::string text() const;
  // The lines written so far without their time stamps and newlines.
  std::vector<std::string> lines() const;

 private:
  std::string path_;
  lumatuner_debug_t *dbg_ = nullptr;
};

}  // namespace lttest

#endif

/*
 * Points a debug log at a fresh temporary file and reads the file back through a separate stream,
 * so each read flushes the log first.
 */
#include "support/log_file.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace lttest {

LogFile::LogFile() {
  char tmpl[] = "/tmp/lt_logXXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  path_ = tmpl;
  dbg_ = lumatuner_debug_create();
  lumatuner_debug_set_filename(dbg_, path_.c_str());
  lumatuner_debug_enable(dbg_);
}

LogFile::~LogFile() {
  lumatuner_debug_destroy(dbg_);
  std::remove(path_.c_str());
}

std::string LogFile::text() const {
  lumatuner_debug_flush(dbg_, 10000);
  std::ifstream in(path_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> LogFile::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  // The stamp takes 8 + 1 + 8 + 1 = 18 characters; a line no longer than that is kept whole.
  while (std::getline(in, line)) {
    // "YYYYMMDD-HH:MM:SS " stands in front of every line.
    out.push_back(line.size() > 18 ? line.substr(18) : line);
  }
  return out;
}

}  // namespace lttest

// A recording's file: opened for appending (made when missing, so that a
// recording resumed after a gap or a restart carries on in the same
// file), written with one writev per batch of slices, and at the end
// flushed to the disk with its directory entry. A full disk (or quota)
// is said as such, apart from other failures.
//
// Thread safety: none; one recording's thread owns its file.
#ifndef LUMATUNER_SERVE_RECORDING_FILE_H
#define LUMATUNER_SERVE_RECORDING_FILE_H

#include <string>
#include <vector>

#include "streams/relay_block.h"

namespace lumaserve {

// Why a file could not be written: a full disk, or the sentence of
// another failure ("cannot write PATH: why").
struct FileFailure {
  bool disk_full = false;
  std::string message;

  // As a recording's reason says it.
  std::string reason() const;
};

class RecordingFile {
 public:
  RecordingFile(std::string dir, std::string name);
  // Closes the file, flushed as by finish().
  ~RecordingFile();
  RecordingFile(const RecordingFile &) = delete;
  RecordingFile &operator=(const RecordingFile &) = delete;

  const std::string &path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // Opens the file for appending unless it is open; false with why.
  bool open(FileFailure *failure);
  // Writes every slice, in order, with as few calls as the system allows
  // (one for a batch of up to 64 slices); a slice written in part is
  // trimmed to the rest. False with why.
  bool append(std::vector<Slice> *slices, FileFailure *failure);
  // Flushes the data and the directory entry to the disk and closes the
  // file; nothing when it was never opened.
  void finish();

 private:
  FileFailure failure_of(int error) const;

  const std::string dir_;
  const std::string path_;
  int fd_ = -1;
};

}  // namespace lumaserve

#endif

/*
 * Appends a recording's slices to its file and makes the result last on disk. A caller opens the
 * file, appends batches and finishes; finish() resets the descriptor, so the destructor's own call
 * then does nothing, and open() can start again on the same path. Failures come back as a
 * FileFailure built from errno.
 */
#include "recordings/recording_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recordings/recording.h"

namespace lumaserve {

namespace {

// The most slices one writev takes.
constexpr int kSlicesPerWrite = 64;

// Syncing the file alone need not save its name, so the directory is synced too. If it cannot be
// opened, this step is skipped.
void sync_dir(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string FileFailure::reason() const {
  // Before "::" only namespaces and types are looked up, so reason:: means the namespace despite
  // this method's name.
  return disk_full ? reason::kDiskFull : message;
}

RecordingFile::RecordingFile(std::string dir, std::string name)
    : dir_(std::move(dir)), path_(dir_ + "/" + name) {}

RecordingFile::~RecordingFile() { finish(); }

FileFailure RecordingFile::failure_of(int error) const {
  return {error == ENOSPC || error == EDQUOT,
          "cannot write " + path_ + ": " + std::strerror(error)};
}

bool RecordingFile::open(FileFailure *failure) {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ >= 0) return true;
  *failure = failure_of(errno);
  return false;
}

bool RecordingFile::append(std::vector<Slice> *slices, FileFailure *failure) {
  size_t at = 0;
  while (at < slices->size()) {
    iovec iov[kSlicesPerWrite];
    int n = 0;
    // At most 64 slices go in one call: 150 slices take three calls (64, 64 and 22) when no write
    // falls short.
    for (size_t i = at; i < slices->size() && n < kSlicesPerWrite; i++, n++) {
      const Slice &s = (*slices)[i];
      iov[n].iov_base = const_cast<uint8_t *>(s.data());
      iov[n].iov_len = s.size();
    }
    ssize_t wrote = ::writev(fd_, iov, n);
    if (wrote < 0) {
      // A signal came before anything was written, so the same slices are tried again.
      if (errno == EINTR) continue;
      *failure = failure_of(errno);
      return false;
    }
    // A short write resumes where it stopped. With three slices of 100 bytes and 150 written, the
    // first is passed over, the second loses its first 50 bytes, and the next call sends 50 + 100.
    size_t left = static_cast<size_t>(wrote);
    while (at < slices->size() && left >= (*slices)[at].size())
      left -= (*slices)[at++].size();
    if (left > 0) (*slices)[at].drop_front(static_cast<uint32_t>(left));
  }
  return true;
}

void RecordingFile::finish() {
  if (fd_ < 0) return;
  ::fdatasync(fd_);
  ::close(fd_);
  fd_ = -1;
  sync_dir(dir_);
}

}  // namespace lumaserve

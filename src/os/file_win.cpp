// Appending to a log file that may be a named pipe: opened for overlapped
// writes so that each write can be waited for with a time-out and cancelled
// when a pipe that nobody reads stays full.
#include "os/os.h"
#include "os/win_io.h"

namespace lumatuner::os {

namespace {

HANDLE handle(File f) { return reinterpret_cast<HANDLE>(f); }

}  // namespace

File open_append(const char *path) {
  // Not inheritable: a child process of the host must not keep it open.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  // Opening a pipe that has no free instance fails at once rather than
  // waiting for one.
  // FILE_APPEND_DATA would name another right on a pipe (making an
  // instance of it), so the handle gets plain write access and each write
  // asks for the end of the file.
  HANDLE h = CreateFileA(path, FILE_WRITE_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kInvalidFile;
  return reinterpret_cast<File>(h);
}

int64_t write_all(File f, const void *data, size_t size, uint32_t timeout_ms) {
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  uint64_t deadline = win::monotonic_ms() + timeout_ms;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return kIoError;
  int64_t result = static_cast<int64_t>(size);
  while (done < size) {
    OVERLAPPED ov{};
    // All ones as the offset: append, as FILE_APPEND_DATA alone would.
    ov.Offset = 0xFFFFFFFFu;
    ov.OffsetHigh = 0xFFFFFFFFu;
    ov.hEvent = event;
    size_t left = size - done;
    DWORD part = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(handle(f), p + done, part, nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      result = kIoError;
      break;
    }
    uint64_t now = win::monotonic_ms();
    DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (WaitForSingleObject(event, wait) != WAIT_OBJECT_0) {
      // Out of time: take the write back, then see what of it went out.
      CancelIoEx(handle(f), &ov);
      if (!GetOverlappedResult(handle(f), &ov, &written, TRUE) ||
          written == 0) {
        result = done == 0 ? kIoTimeout : kIoError;
        break;
      }
    } else if (!GetOverlappedResult(handle(f), &ov, &written, FALSE)) {
      // A pipe whose reader has gone (ERROR_NO_DATA) lands here.
      result = kIoError;
      break;
    }
    done += written;
  }
  CloseHandle(event);
  return result;
}

void close_file(File f) {
  if (f != kInvalidFile) CloseHandle(handle(f));
}

}  // namespace lumatuner::os

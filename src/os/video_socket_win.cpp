// Winsock has no call that takes several datagrams at once, so a batch is
// one datagram (kMaxRecvBatch is 1 here): a wait bounded by SO_RCVTIMEO,
// or, without waiting, only when FIONREAD says one is queued.
#include "os/video_socket.h"
#include "os/win_io.h"

namespace lumatuner::os {

int64_t recv_one(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                 BatchDatagram *out, bool wait) {
  if (count == 0) return 0;
  if (!wait) {
    u_long queued = 0;
    if (ioctlsocket(win::sock(s), FIONREAD, &queued) != 0) return kIoError;
    if (queued == 0) return kIoTimeout;
  }
  Datagram d = recv_from(s, bufs[0], size);
  if (d.size < 0) return d.size;
  out[0].size = static_cast<uint32_t>(d.size);
  out[0].truncated = d.truncated;
  return 1;
}

int64_t recv_batch(Socket s, uint8_t *const *bufs, size_t size, unsigned count,
                   BatchDatagram *out, bool wait) {
  return recv_one(s, bufs, size, count, out, wait);
}

uint32_t recv_buffer_bytes(Socket s) {
  int value = 0;
  int len = sizeof(value);
  if (getsockopt(win::sock(s), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<char *>(&value), &len) != 0 ||
      value < 0)
    return 0;
  return static_cast<uint32_t>(value);
}

uint64_t monotonic_us() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart / frequency.QuadPart) * 1000000u +
         static_cast<uint64_t>(now.QuadPart % frequency.QuadPart) * 1000000u /
             static_cast<uint64_t>(frequency.QuadPart);
}

// Sleep counts whole milliseconds; a pause never ends early.
void pause_us(uint32_t us) { Sleep((us + 999) / 1000); }

}  // namespace lumatuner::os

// Creation and destruction of a video receiver: ring, socket, port choice
// and the receive thread. No failure of creation is logged (no debug handle
// exists yet); each one undoes what was made before it.
#include <atomic>
#include <new>
#include <random>

#include "os/mapped_memory.h"
#include "video/receiver.h"

namespace os = lumatuner::os;
using lumatuner::video::kDatagramSize;

namespace lumatuner::video {

uint32_t ring_size_for(uint32_t buffer_size) {
  uint64_t whole = static_cast<uint64_t>(buffer_size / kDatagramSize);
  if (whole == 0) return 0;
  uint64_t size = (whole + 1) * kDatagramSize;
  if (size > UINT32_MAX) return 0;
  return static_cast<uint32_t>(size);
}

uint32_t gather_limit_for(uint32_t buffer_bytes) {
  if (buffer_bytes == 0) buffer_bytes = static_cast<uint32_t>(kRecvBufferBytes);
  // A quarter of the buffer: a pause that runs long, or a burst within it,
  // still finds room.
  uint32_t limit = buffer_bytes / kQueuedDatagramCost / 4;
  return limit > 0 ? limit : 1;
}

}  // namespace lumatuner::video

namespace {

// A generator of the receiver's own, seeded from the clock: the host's
// std::rand sequence is left alone, and a creation counter mixed into the
// seed keeps receivers made within one millisecond from drawing the same
// ports (with one shared seed, the ninth of them would find all its ports
// taken).
uint32_t port_seed() {
  static std::atomic<uint32_t> creations{0};
  // Relaxed: the counter only has to differ between calls.
  uint32_t n = creations.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uint32_t>(os::clock_ms() & 0xFFFFFFFFu) ^
         (n * 0x9E3779B9u);
}

bool bind_port(os::Socket s, uint16_t listen_port) {
  if (listen_port != 0) return os::bind_ipv4(s, 0, listen_port);
  std::minstd_rand gen(port_seed());
  for (int i = 0; i < lumatuner::video::kRandomPortAttempts; i++) {
    auto port = static_cast<uint16_t>(32768 + gen() % 32768);
    if (os::bind_ipv4(s, 0, port)) return true;
  }
  return false;
}

// Frees what a receiver owns apart from its thread, which is not running.
// The ring goes back to the system, not to the heap.
void release(lumatuner_video_t *vs) {
  os::close_socket(vs->sock);
  os::unmap_memory(vs->ring, vs->ring_size);
  delete vs;
}

}  // namespace

extern "C" {

lumatuner_video_t *lumatuner_video_create(uint16_t listen_port,
                                          uint32_t buffer_size) noexcept {
  uint32_t ring_size = lumatuner::video::ring_size_for(buffer_size);
  if (ring_size == 0) return nullptr;
  lumatuner_video_t *vs;
  try {
    // The Thread member allocates; bad_alloc must not leave this call.
    vs = new (std::nothrow) lumatuner_video_t;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (vs == nullptr) return nullptr;
  vs->ring = static_cast<uint8_t *>(os::map_memory(ring_size));
  if (vs->ring == nullptr) {
    release(vs);
    return nullptr;
  }
  vs->ring_size = ring_size;
  vs->sock = os::udp_socket();
  if (vs->sock == os::kInvalidSocket) {
    release(vs);
    return nullptr;
  }
  os::set_int_option(vs->sock, os::Option::kRecvBufBytes,
                     lumatuner::video::kRecvBufferBytes);
  os::set_int_option(vs->sock, os::Option::kSendTimeoutMs,
                     lumatuner::video::kSocketTimeoutMs);
  os::set_int_option(vs->sock, os::Option::kRecvTimeoutMs,
                     lumatuner::video::kSocketTimeoutMs);
  // What the kernel granted, which a system limit may have cut below the
  // size asked for, bounds how long the thread may let datagrams gather.
  // Relaxed: the thread is not running yet; its start orders the store.
  vs->gather_limit.store(
      lumatuner::video::gather_limit_for(os::recv_buffer_bytes(vs->sock)),
      std::memory_order_relaxed);
  if (!bind_port(vs->sock, listen_port) ||
      !vs->thread.start(lumatuner::video::receive_thread, vs)) {
    release(vs);
    return nullptr;
  }
  return vs;
}

void lumatuner_video_destroy(lumatuner_video_t *vs) noexcept {
  if (vs == nullptr) return;
  // A wait on another thread returns at once, and nothing is freed while
  // one is still inside the receiver. Seq_cst, with the waits' increment
  // of waiters and their look at the flag (wait.cpp): either a wait sees
  // the flag, or the load of waiters below sees the wait.
  vs->destroyed.store(true, std::memory_order_seq_cst);
  vs->wakeup.notify();
  // Seq_cst, as above; it also acquires each wait's release of the count.
  while (vs->waiters.load(std::memory_order_seq_cst) != 0)
    os::pause_us(lumatuner::video::kBusyPauseUs);
  // Relaxed: the flag only asks the thread to end; the join orders the rest.
  vs->stop.store(true, std::memory_order_relaxed);
  vs->thread.join();
  release(vs);
}

void lumatuner_video_set_debug(lumatuner_video_t *vs,
                               lumatuner_debug_t *dbg) noexcept {
  if (vs != nullptr) vs->dbg = dbg;
}

uint16_t lumatuner_video_get_local_port(lumatuner_video_t *vs) noexcept {
  if (vs == nullptr) return 0;
  uint16_t port = 0;
  if (!os::local_address(vs->sock, nullptr, &port)) {
    lumatuner_debug_printf(
        vs->dbg, "lumatuner_video_get_local_port: getsockname failed (%d)\n",
        os::last_socket_error());
    return 0;
  }
  return port;
}

}  // extern "C"

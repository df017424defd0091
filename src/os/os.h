// Portability layer: everything the library asks of the platform. Code
// above src/os/ includes no socket, thread or time header of its own; a
// platform adds one file per area beside the POSIX ones.
#ifndef LUMATUNER_OS_OS_H
#define LUMATUNER_OS_OS_H

#include <cstddef>
#include <cstdint>

namespace lumatuner::os {

// Milliseconds since the Unix epoch (wall clock, not monotonic). The
// library's own time: the deadlines it counts itself are on this clock and
// its own waits are sleep_ms and wait_readable (a socket option's time-out
// is the kernel's), so a test binary that links its own three in place of
// the platform's runs the library on a time of its choosing.
uint64_t clock_ms();
void sleep_ms(uint64_t ms);

// Local-time stamp "%Y%m%d-%H:%M:%S " of the current time into out (at
// least 19 bytes); returns the characters written (18).
size_t format_local_timestamp(char *out, size_t size);

// Room for a platform object held by value, so that making a mutex or a
// thread object allocates nothing and cannot fail; each platform file
// checks that its object fits.
constexpr size_t kMutexStorage = 64;
constexpr size_t kThreadStorage = 32;

// A mutex that waits without time-out.
class Mutex {
 public:
  Mutex() noexcept;
  ~Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  alignas(16) unsigned char storage_[kMutexStorage];
};

class MutexLock {
 public:
  explicit MutexLock(Mutex &m) : m_(m) { m_.lock(); }
  ~MutexLock() { m_.unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &m_;
};

// One thread running fn(arg). start reports failure instead of throwing.
class Thread {
 public:
  Thread() noexcept;
  ~Thread();  // joins a thread still running
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;
  bool start(void (*fn)(void *), void *arg) noexcept;
  void join() noexcept;
  bool running() const noexcept;

 private:
  alignas(16) unsigned char storage_[kThreadStorage];
};

// Sockets. A Socket is the platform handle widened to a pointer-sized
// integer; kInvalidSocket marks "none".
using Socket = intptr_t;
constexpr Socket kInvalidSocket = -1;

Socket udp_socket();
Socket tcp_socket();
void close_socket(Socket s);
// Last socket error number of this thread (errno, WSAGetLastError).
int last_socket_error();

enum class Option {
  kSendTimeoutMs,
  kRecvTimeoutMs,
  kBroadcast,
  kReuseAddr,
  kRecvBufBytes,
};
// Sets an option whose value is a 32-bit integer; false on failure.
bool set_int_option(Socket s, Option opt, int32_t value);

bool bind_ipv4(Socket s, uint32_t ip, uint16_t port);
bool connect_ipv4(Socket s, uint32_t ip, uint16_t port);
// Local address and port of a bound or connected socket.
bool local_address(Socket s, uint32_t *ip, uint16_t *port);

// Byte counts, or one of these.
constexpr int64_t kIoError = -1;
constexpr int64_t kIoTimeout = -2;

// One send call; never raises SIGPIPE.
int64_t send(Socket s, const void *data, size_t size);
int64_t recv(Socket s, void *buf, size_t size);
int64_t send_to(Socket s, const void *data, size_t size, uint32_t ip,
                uint16_t port);

struct Datagram {
  int64_t size;      // bytes received, kIoError or kIoTimeout
  bool truncated;    // the datagram was longer than the buffer
  uint32_t from_ip;  // sender, host order
  uint16_t from_port;
};
Datagram recv_from(Socket s, void *buf, size_t size);

// Waits up to timeout_ms until one of socks is readable; ready[i] tells
// which. Returns the number readable, 0 on time-out, -1 on failure.
int wait_readable(const Socket *socks, size_t count, bool *ready,
                  uint32_t timeout_ms);

// The IPv4 addresses of the host with their masks, in a stable order (the
// platform's), 0.0.0.0 left out: the first max of them into out. Returns
// how many were written; 0 when the list cannot be had.
struct Ipv4Interface {
  uint32_t ip;
  uint32_t mask;
};
constexpr size_t kMaxInterfaces = 64;
size_t ipv4_interfaces(Ipv4Interface *out, size_t max) noexcept;

// Files that a log appends to. A File is the platform handle widened to a
// pointer-sized integer; kInvalidFile marks "none".
using File = intptr_t;
constexpr File kInvalidFile = -1;

// Opens path for appending, creating it when missing. Never waits for the
// reader of a FIFO (it fails instead), and child processes do not inherit it.
File open_append(const char *path);
// Writes all of data, waiting at most timeout_ms in all for room (a pipe
// that nobody reads). Returns size; kIoTimeout when nothing could be
// written in time; kIoError on any other failure, a pipe whose reader has
// gone among them, which never raises SIGPIPE.
int64_t write_all(File f, const void *data, size_t size, uint32_t timeout_ms);
void close_file(File f);

// First IPv4 address of host for service (TCP stream); false on failure.
bool resolve_ipv4(const char *host, const char *service, uint32_t *ip);

}  // namespace lumatuner::os

#endif

/*
 * Serves get, set and upgrade requests over TCP, with faults that can be switched on. One thread
 * accepts connections, applies the refuse setting and reaps finished connections. Each connection
 * has its own thread in serve, which cuts the byte stream into frames and passes them to handle,
 * which answers through reply. A false result from handle or reply ends that connection. The
 * threads share the store, the fault settings and the upgrade receiver, and they notice a stop by
 * polling stop_.
 */
#include "lumabox/control_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "protocol/frame.h"
#include "protocol/net.h"

namespace lumabox {

namespace {

constexpr int kPollMs = 50;
// Room for the largest frame the header can announce, plus what follows.
constexpr size_t kInCapacity = 2 * (0xFFFF + 8);
constexpr size_t kOversizePadding = 2100;
constexpr uint8_t kUnknownTag = 0x7F;

// Text of an item, up to its first NUL (the library sends one; a host's
// own frames may not).
std::string item_text(const uint8_t *p, size_t size) {
  const void *nul = std::memchr(p, 0, size);
  if (nul) size = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
  return std::string(reinterpret_cast<const char *>(p), size);
}

}  // namespace

void ControlFaults::clear() {
  // Relaxed throughout: each setting stands alone (see the struct).
  no_reply.store(false, std::memory_order_relaxed);
  delay_ms.store(0, std::memory_order_relaxed);
  wrong_type.store(false, std::memory_order_relaxed);
  bad_crc.store(false, std::memory_order_relaxed);
  split_bytes.store(false, std::memory_order_relaxed);
  oversized.store(false, std::memory_order_relaxed);
  no_tags.store(false, std::memory_order_relaxed);
  value_without_nul.store(false, std::memory_order_relaxed);
  close_after_reply.store(false, std::memory_order_relaxed);
  faulty_replies.store(-1, std::memory_order_relaxed);
  refuse.store(static_cast<int>(RefuseMode::kNone), std::memory_order_relaxed);
}

ControlServer::ControlServer(std::shared_ptr<VariableStore> store, Clock clock)
    : store_(std::move(store)),
      clock_(clock ? std::move(clock) : Clock(steady_ms)) {}

ControlServer::~ControlServer() { stop(); }

// The listener is opened here rather than on the thread, so a port that cannot be bound is
// reported to the caller.
bool ControlServer::start(uint32_t bind_ip) {
  int fd = listen_tcp(bind_ip, kBoxPort, 0);
  if (fd < 0) return false;
  bind_ip_ = bind_ip;
  listen_fd_ = fd;
  // Release, though the thread start below would order it anyway.
  applied_refuse_.store(static_cast<int>(RefuseMode::kNone),
                        std::memory_order_release);
  stop_.store(false, std::memory_order_relaxed);
  accept_thread_ = std::thread([this] { accept_loop(); });
  return true;
}

// The accept thread is joined first, because it changes listen_fd_ and adds connections. Shutting
// the sockets down then wakes the serve threads, so that reap(true) can join them. A second call
// finds nothing left to do.
void ControlServer::stop() {
  stop_.store(true, std::memory_order_relaxed);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  drop_connections();
  reap(true);
}

bool ControlServer::stopping() const {
  return stop_.load(std::memory_order_relaxed);
}

void ControlServer::set_store(std::shared_ptr<VariableStore> store) {
  std::lock_guard<std::mutex> lock(store_mu_);
  store_ = std::move(store);
}

// Returns a shared copy, so a request under way keeps its store alive when set_store replaces it.
std::shared_ptr<VariableStore> ControlServer::store() const {
  std::lock_guard<std::mutex> lock(store_mu_);
  return store_;
}

// Returns true once the accept thread has put mode into effect, waiting about two seconds at most.
// False for want of an accept thread still leaves the mode set, for a later start to apply.
bool ControlServer::set_refuse(RefuseMode mode) {
  int m = static_cast<int>(mode);
  // Relaxed: the accept thread's answer comes through applied_refuse_.
  faults_.refuse.store(m, std::memory_order_relaxed);
  if (!accept_thread_.joinable()) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (applied_refuse_.load(std::memory_order_acquire) != m) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ControlServer::drop_connections() {
  std::lock_guard<std::mutex> lock(conns_mu_);
  // The fds stay open until reaped, so shutting them down here cannot hit
  // a descriptor that was reused meanwhile.
  for (auto &c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

void ControlServer::reap(bool all) {
  // Joining with conns_mu_ held cannot deadlock, as serve never takes that mutex.
  std::lock_guard<std::mutex> lock(conns_mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    // Acquire pairs with the release at the end of serve.
    if (all || (*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::apply_refuse() {
  // Relaxed: the setting stands alone; applied_refuse_ publishes the result.
  int mode = faults_.refuse.load(std::memory_order_relaxed);
  bool want_listener = mode != static_cast<int>(RefuseMode::kCloseListener);
  if (!want_listener && listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  } else if (want_listener && listen_fd_ < 0) {
    listen_fd_ = listen_tcp(bind_ip_, kBoxPort, 0);
    if (listen_fd_ < 0) return;  // tried again on the next pass
  }
  applied_refuse_.store(mode, std::memory_order_release);
}

void ControlServer::accept_loop() {
  while (!stopping()) {
    apply_refuse();
    reap(false);
    if (listen_fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The short time-out bounds how long a stop or a new refuse mode waits to be noticed.
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0 || !(p.revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Relaxed: a statistic, and a fault setting read once per accept.
    connections_.fetch_add(1, std::memory_order_relaxed);
    if (faults_.refuse.load(std::memory_order_relaxed) ==
        static_cast<int>(RefuseMode::kResetAtAccept)) {
      // Lingering switched on with zero seconds makes close send a reset instead of the normal end
      // of stream.
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection *raw = c.get();
    // Held until the thread is assigned, so reap never sees a listed connection without its
    // thread.
    std::lock_guard<std::mutex> lock(conns_mu_);
    conns_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

void ControlServer::serve(Connection *c) {
  std::vector<uint8_t> in(kInCapacity);
  std::vector<uint8_t> out;
  out.reserve(4096);
  size_t have = 0;
  bool open = true;
  while (open && !stopping()) {
    pollfd p{c->fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPollMs);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // There is always room: what is left over is less than one frame, at most 65542 of the 131086
    // bytes. With no room recv would return 0 and look like a closed peer.
    ssize_t n = ::recv(c->fd, in.data() + have, in.size() - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t off = 0;
    // Several frames may arrive in one recv, or one frame over several. Bytes 2 and 3 hold the
    // payload size, high byte first: 00 14 means 20 bytes of payload and a frame of 28.
    while (open && have - off >= 4) {
      size_t size = ((static_cast<size_t>(in[off + 2]) << 8) | in[off + 3]) + 8;
      if (have - off < size) break;
      open = handle(c->fd, in.data() + off, size, &out);
      off += size;
    }
    // The unfinished frame moves to the front, where the next recv appends to it.
    std::memmove(in.data(), in.data() + off, have - off);
    have -= off;
  }
  ::shutdown(c->fd, SHUT_RDWR);
  // Release: the reaper joins only after seeing this.
  c->done.store(true, std::memory_order_release);
}

// Decides whether this reply may carry faults. A negative count never runs out; 2 makes the next
// two replies faulty and the third normal. Replies use up the count even when no fault is switched
// on.
bool ControlServer::take_fault() {
  // Relaxed: the count is its own datum; compare-exchange keeps two
  // connections from taking the same faulty reply.
  int n = faults_.faulty_replies.load(std::memory_order_relaxed);
  while (n != 0) {
    if (n < 0) return true;
    // On failure n is reloaded with the current count, so the loop tests it afresh.
    if (faults_.faulty_replies.compare_exchange_weak(n, n - 1,
                                                     std::memory_order_relaxed))
      return true;
  }
  return false;
}

bool ControlServer::handle(int fd, const uint8_t *frame, size_t size,
                           std::vector<uint8_t> *out) {
  // Relaxed: a statistic; nothing is published through it.
  requests_.fetch_add(1, std::memory_order_relaxed);
  Frame f;
  // A frame that does not open gets no answer; the connection is closed.
  if (!open_frame(frame, size, &f)) return false;
  uint16_t type = f.type;
  const uint8_t *payload = f.payload;
  size_t n = f.size;

  if (type == kFrameUpgradeRequest) {
    if (n < 4) return false;
    uint32_t offset = get_u32(payload);
    if (offset != kUpgradeEndOffset) {
      // Pieces are not acknowledged; only the end marker gets a reply.
      upgrade_.piece(offset, payload + 4, n - 4);
      return true;
    }
    std::string why;
    if (upgrade_.finish(&why)) return reply(fd, kFrameUpgradeReply, 0, "", out);
    return reply(fd, kFrameUpgradeReply, kTagError, why, out);
  }
  if (type != kFrameGetSetRequest)
    return reply(fd, static_cast<uint16_t>(type + 1), kTagError,
                 "ERROR: unknown request", out);

  std::string name, value;
  // Flags rather than empty strings tell a set from a get, so an empty value is still a set. The
  // first item of each kind counts and later ones are ignored.
  bool has_name = false, has_value = false;
  ItemReader items(payload, n);
  for (Item it; items.next(&it);) {
    if (it.tag == kTagVarName && !has_name) {
      name = item_text(it.value, it.size);
      has_name = true;
    } else if (it.tag == kTagVarValue && !has_value) {
      value = item_text(it.value, it.size);
      has_value = true;
    }
  }
  if (!has_name)
    return reply(fd, kFrameGetSetReply, kTagError, "ERROR: no variable name",
                 out);
  std::shared_ptr<VariableStore> s = store();
  std::string text;
  bool ok = has_value ? s->set(name, value, &text) : s->get(name, &text);
  return reply(fd, kFrameGetSetReply, ok ? kTagVarValue : kTagError, text, out);
}

// tag 0 sends an empty item list.
bool ControlServer::reply(int fd, uint16_t type, uint8_t tag,
                          const std::string &text, std::vector<uint8_t> *out) {
  // Relaxed loads: each fault setting is read once for this reply.
  bool faulty = take_fault();
  auto on = [faulty](const std::atomic<bool> &f) {
    return faulty && f.load(std::memory_order_relaxed);
  };
  // The request has been carried out by now; the client gets silence on an open connection.
  if (on(faults_.no_reply)) return true;

  begin_frame(out);
  if (on(faults_.no_tags)) {
    put_item(out, kUnknownTag, "?", 2);
  } else if (tag != 0) {
    // The extra 1 takes in the NUL behind c_str, so "none" goes out as 5 bytes. The fault drops it
    // from values only; error texts keep theirs.
    bool nul = !(tag == kTagVarValue && on(faults_.value_without_nul));
    put_item(out, tag, text.c_str(), text.size() + (nul ? 1 : 0));
  }
  if (on(faults_.oversized)) {
    static const std::vector<uint8_t> padding(kOversizePadding, 'x');
    put_item(out, kUnknownTag, padding.data(), padding.size());
  }
  end_frame(out,
            static_cast<uint16_t>(type + (on(faults_.wrong_type) ? 1 : 0)));
  if (on(faults_.bad_crc)) out->back() ^= 0xFF;

  // The delay runs on the server's clock: at 1000 with a delay of 250, the reply leaves once the
  // clock reads 1250. A stop during the wait abandons the reply.
  uint32_t delay =
      faulty ? faults_.delay_ms.load(std::memory_order_relaxed) : 0;
  if (delay &&
      !wait_until(clock_, clock_() + delay, [&] { return stopping(); }))
    return false;

  if (on(faults_.split_bytes)) {
    for (uint8_t b : *out) {
      if (!send_all(fd, &b, 1)) return false;
      // A real millisecond, so that each byte is a segment of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (!send_all(fd, out->data(), out->size())) {
    return false;
  }
  return !on(faults_.close_after_reply);
}

}  // namespace lumabox

/*
 * Sends a transport stream over UDP, seven packets to a datagram, from the multiplexer, a file or
 * a numbered pattern. For each datagram send() waits in pace(), then fill_datagram() pulls packets
 * through next_stream_packet(), which applies the configured faults to what next_source_packet()
 * delivers. The caller can run send() itself or let start() run it on a thread until stop(). The
 * mutex guards the statistics and the packet being held for repetition, and is not held while
 * sleeping or sending.
 */
#include "ts/ts_source.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lumabox {

namespace {

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The low bit of the adaptation control says that a payload follows. Faults count only such
// packets, so null packets don't shift their spacing.
bool carries_payload(const uint8_t *p) {
  uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
  return pid != kNullPid && (p[3] & 0x10) != 0;
}

}  // namespace

// Takes the running hash as h, so hashing datagram by datagram gives the same value as hashing
// their bytes in one go.
uint64_t fnv1a64(uint64_t h, const uint8_t *data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Each byte follows from k and pid, so a receiver can rebuild the packet from the big-endian k in
// bytes 4 to 11. For k = 18 the continuity counter is 2 and byte 12 is 0x8A.
void ts_pattern_packet(uint64_t k, uint16_t pid, uint8_t *out) {
  out[0] = 0x47;
  out[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
  out[2] = static_cast<uint8_t>(pid & 0xFF);
  out[3] = static_cast<uint8_t>(0x10 | (k & 0x0F));
  for (int i = 0; i < 8; i++)
    out[4 + i] = static_cast<uint8_t>(k >> (56 - 8 * i));
  for (size_t i = 12; i < kTsPacketBytes; i++)
    out[i] = static_cast<uint8_t>(k * 131 + i * 7 + (k >> 8));
}

void ts_pattern_datagram(uint64_t i, uint16_t pid, uint8_t *out) {
  for (uint64_t j = 0; j < 7; j++)
    ts_pattern_packet(i * 7 + j, pid, out + j * kTsPacketBytes);
}

TsSource::TsSource(TsSourceConfig config) : config_(std::move(config)) {
  // pace() takes the index modulo burst, so zero must not remain.
  if (config_.burst == 0) config_.burst = 1;
  // The multiplex clock has to run at the rate the datagrams are paced at.
  if (config_.bit_rate > 0) config_.mux.bit_rate = config_.bit_rate;
}

TsSource::~TsSource() {
  // The thread must have ended before its socket is closed.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

bool TsSource::open() {
  if (fd_ >= 0) return true;
  if (config_.content == TsContent::kFile) {
    std::ifstream in(config_.file, std::ios::binary);
    if (!in) return false;
    file_.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
    // Cuts a partial packet off the end: 1000 bytes become 940. next_source_packet() relies on
    // whole packets and on at least one of them.
    file_.resize(file_.size() / kTsPacketBytes * kTsPacketBytes);
    if (file_.empty()) return false;
  }
  if (config_.content == TsContent::kMux)
    mux_ = std::make_unique<TsMux>(config_.mux);
  // Not connected: like a box, the source never hears that nobody listens.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int sndbuf = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  return true;
}

bool TsSource::send_datagram(const uint8_t *data, size_t size) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(config_.ip);
  a.sin_port = htons(config_.port);
  ssize_t n;
  do {
    n = ::sendto(fd_, data, size, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&a), sizeof(a));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// Zero is a valid length here; 65507 is the largest UDP payload over IPv4. The list isn't guarded
// by mu_, so set it while no thread is sending.
void TsSource::set_odd_lengths(std::vector<uint32_t> lengths) {
  odd_cycle_.clear();
  for (uint32_t n : lengths)
    if (n != kTsDatagramBytes && n <= 65507) odd_cycle_.push_back(n);
  odd_next_ = 0;
}

void TsSource::next_source_packet(uint8_t *out) {
  switch (config_.content) {
    case TsContent::kMux:
      mux_->next_packet(out);
      return;
    case TsContent::kPattern:
      ts_pattern_packet(pattern_k_++, config_.pattern_pid, out);
      return;
    case TsContent::kFile:
      std::memcpy(out, file_.data() + file_pos_, kTsPacketBytes);
      file_pos_ += kTsPacketBytes;
      if (file_pos_ >= file_.size()) file_pos_ = 0;
      return;
  }
}

void TsSource::next_stream_packet(uint8_t *out) {
  std::lock_guard<std::mutex> lock(mu_);
  // A repeated packet directly follows its original and carries the same error bit, so it counts
  // as an error again.
  if (holding_) {
    std::memcpy(out, held_, kTsPacketBytes);
    holding_ = false;
    sent_.packets_repeated++;
    if (out[1] & 0x80) sent_.errors_set++;
    return;
  }
  // Relaxed loads of the fault settings: any recent value will do.
  uint32_t drop = faults_.drop_every.load(std::memory_order_relaxed);
  uint32_t error = faults_.error_every.load(std::memory_order_relaxed);
  uint32_t repeat = faults_.repeat_every.load(std::memory_order_relaxed);
  for (;;) {
    next_source_packet(out);
    if (!carries_payload(out)) return;
    payload_packets_++;
    // A dropped packet is replaced by the next one, so datagrams stay full. It also uses up its
    // number: with drop 5 and error 10, each tenth packet is dropped and no error bit is set.
    if (drop && payload_packets_ % drop == 0) {
      sent_.packets_dropped++;
      continue;
    }
    break;
  }
  if (error && payload_packets_ % error == 0) {
    out[1] |= 0x80;
    sent_.errors_set++;
  }
  if (repeat && payload_packets_ % repeat == 0) {
    std::memcpy(held_, out, kTsPacketBytes);
    holding_ = true;
  }
}

void TsSource::fill_datagram(uint8_t *out) {
  for (size_t j = 0; j < 7; j++) next_stream_packet(out + j * kTsPacketBytes);
}

bool TsSource::send_raw(const uint8_t *data, size_t size) {
  if (fd_ < 0 && !open()) return false;
  return send_datagram(data, size);
}

bool TsSource::send_odd() {
  if (odd_cycle_.empty()) return true;
  uint32_t size = odd_cycle_[odd_next_++ % odd_cycle_.size()];
  // Packets with the error bit on PID 0x1FFE: a receiver that took any of
  // this would show it in its error count and in the stream's checksum.
  std::vector<uint8_t> d(size ? size : 1, 0xA5);
  // Writes a header wherever four bytes still fit: 200 bytes get headers at 0 and 188.
  for (size_t at = 0; at + 4 <= size; at += kTsPacketBytes) {
    d[at] = 0x47;
    d[at + 1] = 0x9F;
    d[at + 2] = 0xFE;
    d[at + 3] = 0x10;
  }
  bool ok = send_raw(d.data(), size);
  std::lock_guard<std::mutex> lock(mu_);
  sent_.odd_datagrams++;
  if (!ok) sent_.send_failures++;
  return ok;
}

// Sleeps only at the first datagram of a burst. The due time comes from the index and the common
// start, so a late wake-up is made good later instead of adding up: at 19392658 bit/s datagram
// 1000 is due after 543 ms.
void TsSource::pace(uint64_t index) {
  if (config_.bit_rate == 0 || index % config_.burst != 0) return;
  if (clock_start_ns_ == 0) clock_start_ns_ = steady_ns();
  unsigned __int128 bits =
      static_cast<unsigned __int128>(index) * kTsDatagramBytes * 8;
  auto due = clock_start_ns_ +
             static_cast<uint64_t>(bits * 1000000000u / config_.bit_rate);
  uint64_t now = steady_ns();
  if (due > now)
    std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
}

bool TsSource::send(uint64_t count) {
  if (fd_ < 0 && !open()) return false;
  bool ok = true;
  uint8_t d[kTsDatagramBytes];
  for (uint64_t i = 0; i < count; i++) {
    // Relaxed: only asks the loop to end.
    if (stop_.load(std::memory_order_relaxed)) break;
    pace(paced_++);
    fill_datagram(d);
    bool sent = send_datagram(d, sizeof(d));
    {
      // A datagram that failed to send still counts in the totals and the checksum; send_failures
      // tells the difference.
      std::lock_guard<std::mutex> lock(mu_);
      sent_.datagrams++;
      sent_.bytes += sizeof(d);
      sent_.checksum = fnv1a64(sent_.checksum, d, sizeof(d));
      if (!sent) sent_.send_failures++;
    }
    ok = ok && sent;
    uint32_t odd = faults_.odd_every.load(std::memory_order_relaxed);
    if (odd && ++since_odd_ >= odd) {
      since_odd_ = 0;
      // send_odd() stands first so that it runs even after an earlier failure.
      ok = send_odd() && ok;
    }
  }
  return ok;
}

void TsSource::run() {
  if (config_.limit > 0) {
    send(config_.limit);
  } else {
    while (!stop_.load(std::memory_order_relaxed)) send(256);
  }
  done_.store(true, std::memory_order_release);
}

// Opens on the caller's thread, so a failure is reported here. A run that has ended by its limit
// still needs stop() before the next start(), because its thread stays joinable.
bool TsSource::start() {
  if (thread_.joinable() || !open()) return false;
  stop_.store(false, std::memory_order_relaxed);
  done_.store(false, std::memory_order_relaxed);
  thread_ = std::thread([this] { run(); });
  return true;
}

void TsSource::stop() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
  // Cleared only after the join, or the thread could miss the request. Left set, it would make a
  // later direct send() return at once.
  stop_.store(false, std::memory_order_relaxed);
}

TsSent TsSource::sent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sent_;
}

}  // namespace lumabox

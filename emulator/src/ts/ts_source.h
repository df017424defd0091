// The box's stream sender: UDP datagrams of seven 188-byte transport packets
// to an address and port, at a bit rate paced by the clock or as fast as
// the socket takes them. The packets come from a multiplex (TsMux), from a
// numbered test pattern whose every byte a test can predict, or from a
// transport-stream file replayed in a loop. Faults are injected on demand.
//
// Thread safety: configure, then either call send() from one thread or
// start() the sender's own thread and stop() it; faults() may be changed at
// any time. sent() is exact once send() has returned or the thread has
// ended (done() or stop()); while the thread runs it may lag.
#ifndef LUMABOX_TS_SOURCE_H
#define LUMABOX_TS_SOURCE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/stream.h"
#include "ts/ts_mux.h"

namespace lumabox {

struct TsSourceConfig {
  uint32_t ip = 0x7F000001;  // destination, host order
  uint16_t port = 0;
  // Bits per second of datagram payload; 0 sends as fast as possible.
  uint64_t bit_rate = kAtscBitRate;
  TsContent content = TsContent::kMux;
  TsMuxConfig mux;  // kMux (its bit_rate is set from bit_rate)
  uint16_t pattern_pid = 0x0100;
  std::string file;  // kFile
  // Datagrams sent back to back per step of the pacing clock; the average
  // rate stays bit_rate.
  uint32_t burst = 1;
  // The thread ends after this many stream datagrams; 0: until stop().
  uint64_t limit = 0;
};

// Faults, each "every N" (0: never). Packet faults hit packets that carry a
// payload on a PID other than the null PID.
struct TsFaults {
  std::atomic<uint32_t> error_every{0};   // set the transport error bit
  std::atomic<uint32_t> drop_every{0};    // leave a packet out: a CC gap
  std::atomic<uint32_t> repeat_every{0};  // send a packet twice in a row
  // After every N stream datagrams, one datagram of the next length of
  // odd_lengths (which must not be 1316) that is not part of the stream.
  std::atomic<uint32_t> odd_every{0};
};

// FNV-1a 64 step, for tests that checksum what they received.
uint64_t fnv1a64(uint64_t h, const uint8_t *data, size_t size);

// Packet k of the test pattern: PID pid, continuity counter k mod 16, the
// number k in the first eight payload bytes (big-endian), then bytes that
// depend on k and their position. Datagram i holds packets 7i to 7i+6.
void ts_pattern_packet(uint64_t k, uint16_t pid, uint8_t *out);
void ts_pattern_datagram(uint64_t i, uint16_t pid, uint8_t *out);

class TsSource {
 public:
  explicit TsSource(TsSourceConfig config);
  ~TsSource();
  TsSource(const TsSource &) = delete;
  TsSource &operator=(const TsSource &) = delete;

  // Opens the socket and, for kFile, reads the file. False on failure.
  bool open();
  // Sends count stream datagrams on this thread, paced; false when a send
  // failed (the rest are still tried).
  bool send(uint64_t count);
  // Sends exactly these bytes as one datagram, outside the stream.
  bool send_raw(const uint8_t *data, size_t size);

  // Runs send() on a thread of its own until limit or stop().
  bool start();
  void stop();
  bool done() const { return done_.load(std::memory_order_acquire); }

  TsFaults &faults() { return faults_; }
  TsSent sent() const;
  const TsSourceConfig &config() const { return config_; }
  // The lengths that odd datagrams cycle through; by default 0, 188,
  // 1315, 1317 and 1400 bytes. Lengths of 1316 or over 65507 are skipped.
  void set_odd_lengths(std::vector<uint32_t> lengths);

 private:
  void next_source_packet(uint8_t *out);
  void next_stream_packet(uint8_t *out);
  void fill_datagram(uint8_t *out);
  bool send_odd();
  bool send_datagram(const uint8_t *data, size_t size);
  void pace(uint64_t index);
  void run();

  TsSourceConfig config_;
  int fd_ = -1;
  std::unique_ptr<TsMux> mux_;
  std::vector<uint8_t> file_;
  size_t file_pos_ = 0;
  uint64_t pattern_k_ = 0;
  uint8_t held_[kTsPacketBytes];  // a packet to send again
  bool holding_ = false;
  uint64_t payload_packets_ = 0;
  std::vector<uint32_t> odd_cycle_ = {0, 188, 1315, 1317, 1400};
  size_t odd_next_ = 0;
  uint64_t since_odd_ = 0;
  uint64_t clock_start_ns_ = 0;
  uint64_t paced_ = 0;  // datagrams on the pacing clock so far

  mutable std::mutex mu_;  // guards sent_
  TsSent sent_;
  TsFaults faults_;
  std::thread thread_;
  // Relaxed: the flag only asks the loop to end; join orders the rest.
  std::atomic<bool> stop_{false};
  // Release/acquire: sent_ is complete when done() reads true.
  std::atomic<bool> done_{false};
};

}  // namespace lumabox

#endif

// The portability layer on its own, over real loopback sockets and files:
// the same cases run on POSIX and, cross-built, on Windows under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "os/log_time.h"
#include "os/mapped_memory.h"
#include "os/os.h"
#include "os/video_socket.h"
#include "os/wakeup.h"

#if defined(_WIN32)
// Winsock 2 before windows.h, which would pull in version 1.
#include <winsock2.h>

#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace os = lumatuner::os;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A UDP socket bound to a free loopback port, closed on scope exit.
struct Udp {
  os::Socket s = os::udp_socket();
  uint16_t port = 0;
  // Port 0 lets the system choose a free port, which is then read back; the address isn't needed,
  // hence the null. The checks are EXPECT because ASSERT returns from its function and can't be
  // used in a constructor.
  Udp() {
    EXPECT_NE(s, os::kInvalidSocket);
    EXPECT_TRUE(os::bind_ipv4(s, kLoopback, 0));
    EXPECT_TRUE(os::local_address(s, nullptr, &port));
  }
  ~Udp() { os::close_socket(s); }
};

// The platform's own handle behind a Socket (SOCKET or int).
auto raw(os::Socket s) { return static_cast<decltype(::socket(0, 0, 0))>(s); }

// A TCP listener on a free loopback port, made with the platform's own
// calls: the layer itself has no listen or accept.
struct Listener {
  os::Socket s = os::tcp_socket();
  uint16_t port = 0;
  // The port is read after the bind that assigns it. The backlog is a parameter so that one test
  // can make the accept queue as short as possible.
  explicit Listener(int backlog = 4) {
    EXPECT_TRUE(os::bind_ipv4(s, kLoopback, 0));
    EXPECT_TRUE(os::local_address(s, nullptr, &port));
    EXPECT_EQ(::listen(raw(s), backlog), 0);
  }
  // Blocks until a connection is there. The caller owns the socket returned and has to close it.
  os::Socket accept_one() {
    return static_cast<os::Socket>(::accept(raw(s), nullptr, nullptr));
  }
  ~Listener() { os::close_socket(s); }
};

// The process id is part of the name, so test runs at the same time don't share a file.
std::string temp_path(const char *name) {
#if defined(_WIN32)
  char dir[MAX_PATH];
  DWORD n = GetTempPathA(sizeof(dir), dir);
  // GetTempPathA returns 0 on failure and the size needed if the buffer is too small; both fall
  // back to the current directory. Its result already ends in a backslash.
  std::string base = n > 0 && n < sizeof(dir) ? dir : ".\\";
  return base + name + std::to_string(GetCurrentProcessId());
#else
  return std::string("/tmp/") + name + std::to_string(getpid());
#endif
}

// Binary mode keeps Windows from changing line ends, so contents can be compared exactly. A file
// that can't be opened reads as empty.
std::string read_file(const std::string &path) {
  std::string out;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(OsClock, WallClockInMillisecondsAndSleepWaitsAtLeastItsTime) {
  uint64_t now = os::clock_ms();
  uint64_t by_time = static_cast<uint64_t>(std::time(nullptr)) * 1000u;
  // The values are unsigned, so the smaller is taken from the larger. std::time drops the fraction
  // of the second, which alone can make up to 999 ms.
  EXPECT_LT(now > by_time ? now - by_time : by_time - now, 2000u);
  uint64_t before = os::clock_ms();
  os::sleep_ms(60);
  uint64_t slept = os::clock_ms() - before;
  // The system clock's granularity can shave a tick off the reading.
  EXPECT_GE(slept, 45u);
  EXPECT_LT(slept, 10000u);
}

// The stamp is a date of eight digits, a dash, the time with colons and a space at the end, such
// as "20260102-03:04:05 ": 18 characters.
TEST(OsClock, LocalTimestampHasItsFixedShape) {
  char out[32];
  ASSERT_EQ(os::format_local_timestamp(out, sizeof(out)), 18u);
  std::string s(out);
  ASSERT_EQ(s.size(), 18u);
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13, 15, 16})
    EXPECT_TRUE(s[i] >= '0' && s[i] <= '9') << s;
  EXPECT_EQ(s[8], '-');
  EXPECT_EQ(s[11], ':');
  EXPECT_EQ(s[14], ':');
  EXPECT_EQ(s[17], ' ');
  // The year of now, whatever the time zone, is the year of the stamp give
  // or take New Year's Eve.
  std::string year = s.substr(0, 4);
  int64_t secs = os::calendar_seconds();
  // 31622400 is a year of 366 days in seconds, so the division can't count too many years.
  // 1700000000 seconds, in 2023, give 53 and a lower bound of 2022.
  EXPECT_GE(std::stoi(year), 1970 + static_cast<int>(secs / 31622400) - 1);

  char at[32];
  ASSERT_EQ(os::format_local_timestamp_at(secs, at, sizeof(at)), 18u);
  EXPECT_EQ(std::string(at).substr(0, 4), year);
  // Mid-1971 is 1971 in every time zone.
  ASSERT_EQ(
      os::format_local_timestamp_at(365 * 86400 + 180 * 86400, at, sizeof(at)),
      18u);
  // The instant is 30 June 1971 at 00:00 UTC, and a shift of 12 hours back or 14 forward still
  // leaves it in June.
  EXPECT_EQ(std::string(at).substr(0, 6), "197106");

  // Room for the 18 characters but not for the ending NUL. The call must then return 0 and leave
  // an empty string, not a cut-off stamp.
  char small[18];
  EXPECT_EQ(os::format_local_timestamp_at(secs, small, sizeof(small)), 0u);
  EXPECT_EQ(small[0], '\0');
}

// The counter is a plain integer, and adding to it is a read followed by a write. Without the lock
// some of the 80000 increments from four threads could overwrite each other.
TEST(OsThread, MutexKeepsCountsExactAcrossThreads) {
  struct Shared {
    os::Mutex mu;
    uint64_t count = 0;
  } shared;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  auto body = [](void *arg) {
    auto *sh = static_cast<Shared *>(arg);
    for (int i = 0; i < kRounds; i++) {
      os::MutexLock lock(sh->mu);
      sh->count++;
    }
  };
  {
    // Declared after the shared state and in a block of their own, so the threads are joined
    // before the count is read and can't outlive what they use.
    os::Thread threads[kThreads];
    for (auto &t : threads) ASSERT_TRUE(t.start(body, &shared));
    // A body may already have returned by now; running() has to stay true until the thread is
    // joined.
    for (auto &t : threads) EXPECT_TRUE(t.running());
  }  // each destructor joins
  EXPECT_EQ(shared.count, uint64_t{kThreads} * kRounds);
}

TEST(OsThread, StartJoinAndRestart) {
  std::atomic<int> runs{0};
  auto body = [](void *arg) {
    // Relaxed: join orders the increment before the test's read.
    static_cast<std::atomic<int> *>(arg)->fetch_add(1,
                                                    std::memory_order_relaxed);
    // Keeps the thread busy for a while, so the second start below meets one that is still at
    // work.
    os::sleep_ms(50);
  };
  os::Thread t;
  EXPECT_FALSE(t.running());
  ASSERT_TRUE(t.start(body, &runs));
  EXPECT_FALSE(t.start(body, &runs)) << "a running thread cannot start again";
  t.join();
  EXPECT_FALSE(t.running());
  // One run, not two: the refused start must not have run the body.
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(t.start(body, &runs));
  t.join();
  t.join();  // a second join does nothing
  EXPECT_EQ(runs.load(), 2);
}

TEST(OsMemory, MappedMemoryIsZeroedWritableAndGivenBack) {
  EXPECT_EQ(os::map_memory(0), nullptr);
  // Not a whole number of pages, so the last byte written lies in a page that is only partly asked
  // for.
  constexpr size_t kBytes = (5u << 20) + 1316;
  auto *p = static_cast<unsigned char *>(os::map_memory(kBytes));
  ASSERT_NE(p, nullptr);
  size_t nonzero = 0;
  // Samples the block instead of reading it all. The odd step makes the samples fall at different
  // offsets within the pages.
  for (size_t i = 0; i < kBytes; i += 997) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  std::memset(p, 0xA5, kBytes);
  EXPECT_EQ(p[kBytes - 1], 0xA5);
  os::unmap_memory(p, kBytes);
  os::unmap_memory(nullptr, 0);
}

// A notify that comes before the wait is kept for it, once.
TEST(OsWakeup, NotifyBeforeTheWaitIsKeptOnce) {
  // Two notifies before any wait leave one signal and not a count of two: the first wait takes it
  // at once, well before its five seconds, and the second has to run into its deadline.
  os::Wakeup w;
  w.notify();
  w.notify();
  uint64_t t0 = os::monotonic_us();
  EXPECT_TRUE(w.wait_until(t0 + 5000000));
  EXPECT_LT(os::monotonic_us() - t0, 1000000u);
  t0 = os::monotonic_us();
  EXPECT_FALSE(w.wait_until(t0 + 100000));
  uint64_t waited = os::monotonic_us() - t0;
  // No slack is allowed here: a wait must not end before its deadline unless it was notified.
  EXPECT_GE(waited, 100000u);
  EXPECT_LT(waited, 2100000u);
  // A deadline already past returns at once.
  EXPECT_FALSE(w.wait_until(t0));
}

// The waiting thread has a deadline of 20 seconds, far beyond the notify, so the measured time
// tells which of the two ended the wait.
TEST(OsWakeup, NotifyFromAnotherThreadEndsTheWait) {
  struct Shared {
    os::Wakeup w;
    std::atomic<bool> woken{false};
    std::atomic<uint64_t> waited_us{0};
  } sh;
  auto body = [](void *arg) {
    auto *s = static_cast<Shared *>(arg);
    uint64_t t0 = os::monotonic_us();
    s->woken.store(s->w.wait_until(t0 + 20000000));
    s->waited_us.store(os::monotonic_us() - t0);
  };
  os::Thread t;
  ASSERT_TRUE(t.start(body, &sh));
  os::sleep_ms(100);
  sh.w.notify();
  t.join();
  EXPECT_TRUE(sh.woken.load());
  // The notify is sent after 100 ms, but the thread may start its wait late, hence only 50. The
  // lower bound shows that it really waited.
  EXPECT_GE(sh.waited_us.load(), 50000u);
  // Half the deadline: a wait that missed the notify would take 20 seconds.
  EXPECT_LT(sh.waited_us.load(), 10000000u);
}

TEST(OsUdp, DatagramRoundTripWithSender) {
  Udp a, b;
  const char msg[] = "hello box";
  // The size includes the ending NUL, so ten bytes travel.
  ASSERT_EQ(os::send_to(a.s, msg, sizeof(msg), kLoopback, b.port),
            int64_t{sizeof(msg)});
  // Without a time-out a lost datagram would hang the test instead of failing it.
  ASSERT_TRUE(os::set_int_option(b.s, os::Option::kRecvTimeoutMs, 5000));
  char buf[64];
  os::Datagram d = os::recv_from(b.s, buf, sizeof(buf));
  ASSERT_EQ(d.size, int64_t{sizeof(msg)});
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(std::memcmp(buf, msg, sizeof(msg)), 0);
  EXPECT_EQ(d.from_ip, kLoopback);
  EXPECT_EQ(d.from_port, a.port);
}

TEST(OsUdp, LongDatagramIsTruncatedToTheBuffer) {
  Udp a, b;
  std::vector<uint8_t> big(300);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(os::send_to(a.s, big.data(), big.size(), kLoopback, b.port), 300);
  ASSERT_TRUE(os::set_int_option(b.s, os::Option::kRecvTimeoutMs, 5000));
  uint8_t buf[100];
  os::Datagram d = os::recv_from(b.s, buf, sizeof(buf));
  // The size reported is what fitted in the buffer, not the 300 bytes sent; only the flag tells
  // that something was cut off.
  ASSERT_EQ(d.size, 100);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(std::memcmp(buf, big.data(), sizeof(buf)), 0);
  // The rest of it is gone: the next receive times out.
  ASSERT_TRUE(os::set_int_option(b.s, os::Option::kRecvTimeoutMs, 100));
  EXPECT_EQ(os::recv_from(b.s, buf, sizeof(buf)).size, os::kIoTimeout);
}

// A caller has to be able to tell "nothing came yet" from a broken socket, so the two have
// separate results, and both receive calls must give the same one for a time-out.
TEST(OsUdp, ReceiveTimeoutIsToldApartFromFailure) {
  Udp a;
  ASSERT_TRUE(os::set_int_option(a.s, os::Option::kRecvTimeoutMs, 150));
  char buf[16];
  uint64_t start = os::clock_ms();
  EXPECT_EQ(os::recv_from(a.s, buf, sizeof(buf)).size, os::kIoTimeout);
  EXPECT_EQ(os::recv(a.s, buf, sizeof(buf)), os::kIoTimeout);
  EXPECT_GE(os::clock_ms() - start, 250u) << "two waits of 150 ms";
  // A TCP socket that was never connected fails outright.
  os::Socket t = os::tcp_socket();
  ASSERT_TRUE(os::set_int_option(t, os::Option::kRecvTimeoutMs, 150));
  EXPECT_EQ(os::recv(t, buf, sizeof(buf)), os::kIoError);
  EXPECT_NE(os::last_socket_error(), 0);
  os::close_socket(t);
}

TEST(OsUdp, IntegerOptionsAreAccepted) {
  Udp a;
  struct Case {
    const char *name;
    os::Option opt;
    int32_t value;
  } cases[] = {
      {"send time-out", os::Option::kSendTimeoutMs, 250},
      {"receive time-out", os::Option::kRecvTimeoutMs, 250},
      {"broadcast", os::Option::kBroadcast, 1},
      {"reuse address", os::Option::kReuseAddr, 1},
      {"receive buffer", os::Option::kRecvBufBytes, 256 * 1024},
  };
  // Only the acceptance of each option is checked here, not its effect.
  for (const Case &c : cases)
    EXPECT_TRUE(os::set_int_option(a.s, c.opt, c.value)) << c.name;
}

TEST(OsUdp, WaitReadableTellsWhichSocket) {
  Udp a, b, sender;
  os::Socket socks[2] = {a.s, b.s};
  // Both start as true, so the call itself has to clear the entry of the socket that has nothing
  // to read.
  bool ready[2] = {true, true};
  EXPECT_EQ(os::wait_readable(socks, 2, ready, 100), 0);
  const char msg[] = "x";
  ASSERT_EQ(os::send_to(sender.s, msg, 1, kLoopback, b.port), 1);
  ASSERT_EQ(os::wait_readable(socks, 2, ready, 5000), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
}

// Datagram i is 10 + i bytes long and filled with i, so both its size and its content show its
// place in the order.
TEST(OsUdp, BatchTakesQueuedDatagramsInOrder) {
  Udp a, b;
  ASSERT_TRUE(os::set_int_option(b.s, os::Option::kRecvTimeoutMs, 2000));
  constexpr int kSent = 6;
  for (int i = 0; i < kSent; i++) {
    uint8_t msg[50];
    std::memset(msg, i, sizeof(msg));
    ASSERT_EQ(os::send_to(a.s, msg, 10 + i, kLoopback, b.port), 10 + i);
  }
  uint8_t storage[8][64];
  uint8_t *bufs[8];
  for (int i = 0; i < 8; i++) bufs[i] = storage[i];
  os::BatchDatagram out[8];
  int got = 0;
  // A batch may bring fewer datagrams than are queued, so the loop goes on until all six have
  // come. got counts across batches, while i starts again with each one because the buffers are
  // reused.
  while (got < kSent) {
    int64_t n = os::recv_batch(b.s, bufs, sizeof(storage[0]), 8, out);
    ASSERT_GT(n, 0) << "after " << got << " datagrams";
    for (int64_t i = 0; i < n; i++, got++) {
      EXPECT_EQ(out[i].size, uint32_t(10 + got));
      EXPECT_FALSE(out[i].truncated);
      EXPECT_EQ(storage[i][0], got);
    }
  }
  EXPECT_EQ(got, kSent);
  ASSERT_TRUE(os::set_int_option(b.s, os::Option::kRecvTimeoutMs, 100));
  // With the queue empty, the batch call reports a time-out just as the single receive does.
  EXPECT_EQ(os::recv_batch(b.s, bufs, sizeof(storage[0]), 8, out),
            os::kIoTimeout);
}

TEST(OsTcp, ConnectSendAndReceive) {
  Listener l;
  os::Socket c = os::tcp_socket();
  ASSERT_TRUE(os::set_int_option(c, os::Option::kSendTimeoutMs, 5000));
  // One thread is enough: the system completes the connection into the listener's queue, and
  // accept picks it up afterwards.
  ASSERT_TRUE(os::connect_ipv4(c, kLoopback, l.port));
  uint32_t ip = 0;
  uint16_t port = 0;
  ASSERT_TRUE(os::local_address(c, &ip, &port));
  EXPECT_EQ(ip, kLoopback);
  EXPECT_NE(port, 0);
  os::Socket server = l.accept_one();
  ASSERT_NE(server, os::kInvalidSocket);
  ASSERT_EQ(os::send(c, "ping", 4), 4);
  ASSERT_TRUE(os::set_int_option(server, os::Option::kRecvTimeoutMs, 5000));
  char buf[8];
  ASSERT_EQ(os::recv(server, buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  // Nothing more comes: a time-out; then the peer closes: zero bytes.
  ASSERT_TRUE(os::set_int_option(server, os::Option::kRecvTimeoutMs, 100));
  EXPECT_EQ(os::recv(server, buf, sizeof(buf)), os::kIoTimeout);
  os::close_socket(c);
  ASSERT_TRUE(os::set_int_option(server, os::Option::kRecvTimeoutMs, 5000));
  // Zero bytes is the orderly end of the stream and must differ from both the time-out above and
  // an error.
  EXPECT_EQ(os::recv(server, buf, sizeof(buf)), 0);
  os::close_socket(server);
}

TEST(OsTcp, RefusedConnectFailsWithAnError) {
  uint16_t port;
  {
    Listener l;  // a port that was free a moment ago and is closed now
    port = l.port;
  }
  os::Socket c = os::tcp_socket();
  ASSERT_TRUE(os::set_int_option(c, os::Option::kSendTimeoutMs, 5000));
  // A closed port on loopback answers with a refusal, so the connect has to fail with an error
  // code set.
  EXPECT_FALSE(os::connect_ipv4(c, kLoopback, port));
  EXPECT_NE(os::last_socket_error(), 0);
  os::close_socket(c);
}

// A Linux listener whose accept queue is full drops further connection
// requests without an answer (Wine's sockets are Linux's), so a connect
// there waits until the send time-out ends it.
TEST(OsTcp, ConnectGivesUpAfterTheSendTimeout) {
  // The shortest queue there is, and nothing ever accepts from it. The first connects can still go
  // in, so the loop tries up to eight times for one that has to wait.
  Listener l(0);
  std::vector<os::Socket> queued;
  bool waited = false;
  for (int i = 0; i < 8 && !waited; i++) {
    os::Socket c = os::tcp_socket();
    ASSERT_TRUE(os::set_int_option(c, os::Option::kSendTimeoutMs, 300));
    uint64_t start = os::clock_ms();
    bool connected = os::connect_ipv4(c, kLoopback, l.port);
    uint64_t took = os::clock_ms() - start;
    // Kept open, as the connections already made are what fills the queue.
    queued.push_back(c);
    if (!connected) {
      waited = true;
      // The time-out is 300 ms; the 50 ms below it allow for a coarse clock.
      EXPECT_GE(took, 250u);
      EXPECT_LT(took, 20000u);
    }
  }
  EXPECT_TRUE(waited) << "eight connects to a full accept queue all went in";
  for (os::Socket c : queued) os::close_socket(c);
}

TEST(OsNames, ResolveDottedAndLocalNames) {
  uint32_t ip = 0;
  ASSERT_TRUE(os::resolve_ipv4("127.0.0.1", "8002", &ip));
  EXPECT_EQ(ip, kLoopback);
  ASSERT_TRUE(os::resolve_ipv4("127.77.1.2", "8002", &ip));
  EXPECT_EQ(ip, 0x7F4D0102u);
}

TEST(OsInterfaces, AddressesWithContiguousMasksInAStableOrder) {
  os::Ipv4Interface all[os::kMaxInterfaces];
  size_t n = os::ipv4_interfaces(all, os::kMaxInterfaces);
  // Windows leaves the loopback adapter out of its list; a host without
  // any other address has none to check.
  if (n == 0) GTEST_SKIP() << "the host lists no IPv4 address";
  for (size_t i = 0; i < n; i++) {
    EXPECT_NE(all[i].ip, 0u);
    // The inverse of a contiguous mask is a run of low ones, and adding one shares no bit with it:
    // FFFFFF00 gives FF & 100 = 0. A mask with a gap such as FF00FF00 gives 00FF00FF & 00FF0100,
    // which isn't zero.
    uint32_t inverse = ~all[i].mask;
    EXPECT_EQ(inverse & (inverse + 1), 0u)
        << "mask " << std::hex << all[i].mask << " is not contiguous";
  }
  os::Ipv4Interface again[os::kMaxInterfaces];
  ASSERT_EQ(os::ipv4_interfaces(again, os::kMaxInterfaces), n);
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(again[i].ip, all[i].ip);
    EXPECT_EQ(again[i].mask, all[i].mask);
  }
  // With room for one entry the call has to stop there and return 1, and that entry must be the
  // first of the full list.
  os::Ipv4Interface first[1];
  ASSERT_EQ(os::ipv4_interfaces(first, 1), 1u);
  EXPECT_EQ(first[0].ip, all[0].ip);
#if !defined(_WIN32)
  bool loopback = false;
  for (size_t i = 0; i < n; i++)
    loopback |= all[i].ip == kLoopback && all[i].mask == 0xFF000000u;
  EXPECT_TRUE(loopback);
#endif
}

TEST(OsFile, AppendsAcrossOpens) {
  std::string path = temp_path("lumatuner_os_append_");
  // A file left by an earlier run would be appended to and spoil the comparison.
  std::remove(path.c_str());
  for (const char *line : {"first\n", "second\n"}) {
    os::File f = os::open_append(path.c_str());
    ASSERT_NE(f, os::kInvalidFile);
    size_t len = std::strlen(line);
    EXPECT_EQ(os::write_all(f, line, len, 1000), int64_t(len));
    os::close_file(f);
  }
  EXPECT_EQ(read_file(path), "first\nsecond\n");
  std::remove(path.c_str());
  // Opening creates a missing file, as the loop above relies on, but not a missing directory.
  std::string missing = temp_path("no_such_dir_") + "/log";
  EXPECT_EQ(os::open_append(missing.c_str()), os::kInvalidFile);
}

#if defined(_WIN32)
// A pipe that nobody reads: once its buffer is full, write_all gives up
// after its time-out; once the reading end has gone, writes fail.
TEST(OsFile, PipeWithoutReaderTimesOutThenFails) {
  std::string name =
      "\\\\.\\pipe\\lumatuner_os_" + std::to_string(GetCurrentProcessId());
  HANDLE server =
      CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND,
                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  os::File f = os::open_append(name.c_str());
  ASSERT_NE(f, os::kInvalidFile);
  // Each chunk is far larger than the pipe's 4096 bytes, so the buffer fills quickly and a write
  // has to wait for a reader that never reads.
  std::vector<char> chunk(64 * 1024, 'x');
  int64_t r = 0;
  uint64_t start = os::clock_ms();
  for (int i = 0; i < 64 && r != os::kIoTimeout; i++)
    r = os::write_all(f, chunk.data(), chunk.size(), 200);
  EXPECT_EQ(r, os::kIoTimeout);
  EXPECT_LT(os::clock_ms() - start, 60000u);
  CloseHandle(server);
  // With the reading end closed the write must fail at once as an error, not count as another
  // time-out.
  EXPECT_EQ(os::write_all(f, "y", 1, 200), os::kIoError);
  os::close_file(f);
}
#endif

}  // namespace

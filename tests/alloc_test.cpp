// Allocation failure: every create and every operation that allocates is
// run once to count its allocations, then again with the first, the second,
// ... the last of them failing. Each run must end in a clean failure or a
// success (never a crash, an exception leaving the API or a false result),
// and leave no heap block, descriptor or thread behind.
//
// The hooks below replace malloc and operator new in this binary, so the
// box the library talks to runs as a separate process whose allocations
// are its own. Sanitizer builds own the allocator; there this file builds
// to a single skipped test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lumatuner.h"
#include "support/emulated.h"
#include "support/netns.h"
#include "support/scaled_time.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LT_SANITIZED 1
#endif
#endif

#if !defined(LT_SANITIZED)

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

// Armed: count allocations, fail the one numbered fail_at (0: none), and
// remember every block handed out, so that what is still there at the end
// is what leaked. The set is a fixed table: the hooks must not allocate.
constexpr size_t kTracked = 1 << 14;
std::atomic<bool> g_armed{false};
std::atomic<long> g_seen{0};
std::atomic<long> g_fail_at{0};
std::atomic<void *> g_blocks[kTracked];
std::atomic<long> g_untracked{0};

size_t slot_of(void *p) {
  return (reinterpret_cast<uintptr_t>(p) >> 4) * 2654435761u % kTracked;
}

void track(void *p) {
  for (size_t i = slot_of(p), n = 0; n < kTracked;
       i = (i + 1) % kTracked, n++) {
    void *empty = nullptr;
    if (g_blocks[i].compare_exchange_strong(empty, p)) return;
  }
  g_untracked++;
}

void untrack(void *p) {
  for (size_t i = slot_of(p), n = 0; n < kTracked;
       i = (i + 1) % kTracked, n++) {
    void *expected = p;
    if (g_blocks[i].compare_exchange_strong(expected, nullptr)) return;
  }
}

bool fail_this_one() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  long n = g_seen.fetch_add(1) + 1;
  return n == g_fail_at.load();
}

void *hooked_malloc(size_t n) {
  if (fail_this_one()) return nullptr;
  void *p = __libc_malloc(n);
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) track(p);
  return p;
}

void hooked_free(void *p) {
  if (p == nullptr) return;
  untrack(p);
  __libc_free(p);
}

}  // namespace

extern "C" void *malloc(size_t n) { return hooked_malloc(n); }
extern "C" void free(void *p) { hooked_free(p); }
extern "C" void *calloc(size_t n, size_t size) {
  if (fail_this_one()) return nullptr;
  void *p = __libc_calloc(n, size);
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) track(p);
  return p;
}
extern "C" void *realloc(void *old, size_t n) {
  if (old == nullptr) return hooked_malloc(n);
  if (fail_this_one()) return nullptr;
  void *p = __libc_realloc(old, n);
  if (p != nullptr) {
    untrack(old);
    if (g_armed.load(std::memory_order_relaxed)) track(p);
  }
  return p;
}

void *operator new(size_t n) {
  void *p = hooked_malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  return hooked_malloc(n == 0 ? 1 : n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept {
  return hooked_malloc(n == 0 ? 1 : n);
}
void operator delete(void *p) noexcept { hooked_free(p); }
void operator delete[](void *p) noexcept { hooked_free(p); }
void operator delete(void *p, size_t) noexcept { hooked_free(p); }
void operator delete[](void *p, size_t) noexcept { hooked_free(p); }

namespace {

int count_entries(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

struct ArmedRun {
  long allocations = 0;
  long leaked = 0;
};

// Runs op armed, failing allocation fail_at (0: none).
ArmedRun run_armed(const std::function<void()> &op, long fail_at) {
  for (auto &b : g_blocks) b.store(nullptr);
  g_seen.store(0);
  g_fail_at.store(fail_at);
  g_armed.store(true);
  op();
  g_armed.store(false);
  ArmedRun r;
  r.allocations = g_seen.load();
  for (auto &b : g_blocks)
    if (b.load() != nullptr) r.leaked++;
  return r;
}

// A box in a process of its own, on an address of this test process's.
class BoxProcess {
 public:
  BoxProcess() {
    unsigned p = static_cast<unsigned>(getpid());
    ip_ = 0x7F580000u | ((p >> 8) & 0xFFu) << 8 | ((p & 0xFFu) | 1u);
    char ip[20];
    std::snprintf(ip, sizeof(ip), "%u.%u.%u.%u", ip_ >> 24, (ip_ >> 16) & 255,
                  (ip_ >> 8) & 255, ip_ & 255);
    text_ = ip;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(LT_BOX_PATH, LT_BOX_PATH, "--ip", ip, static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && !answers(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A box that ignores its stop signal is a fault of its own; it is killed
  // rather than left to hold the test until its time-out.
  ~BoxProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "lumatuner-box did not stop within 10 s of SIGTERM";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool answers() const {
    lumatuner_found_device_t found[2];
    return lumatuner_discover_find_devices_custom(ip_, DEVICE_TYPE_ANY,
                                                  DEVICE_ID_ANY, found, 2) == 1;
  }
  uint32_t ip() const { return ip_; }
  const std::string &text() const { return text_; }

 private:
  pid_t pid_ = -1;
  uint32_t ip_ = 0;
  std::string text_;
};

struct AllocCase {
  const char *name;
  bool needs_root;
  // The operation, with what it may report: true when its outcome is one
  // the API allows under allocation failure.
  std::function<bool(const BoxProcess &)> op;
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

// Made before any run, so that the operation itself allocates nothing of
// the test's own.
const char *temp_log_path() {
  static char path[64];
  std::snprintf(path, sizeof(path), "/tmp/lt_alloc_%d.log",
                static_cast<int>(getpid()));
  return path;
}

std::vector<AllocCase> alloc_cases() {
  return {
      {"pkt_create", false,
       [](const BoxProcess &) {
         lumatuner_pkt_t *p = lumatuner_pkt_create();
         lumatuner_pkt_destroy(p);
         return true;
       }},
      {"debug_log_with_file_sink", false,
       [](const BoxProcess &) {
         lumatuner_debug_t *d = lumatuner_debug_create();
         if (d == nullptr) return true;
         lumatuner_debug_set_prefix(d, "alloc");
         lumatuner_debug_set_filename(d, temp_log_path());
         lumatuner_debug_enable(d);
         lumatuner_debug_printf(d, "line %d", 1);
         lumatuner_debug_flush(d, 2000);
         lumatuner_debug_destroy(d);
         return true;
       }},
      {"discover", false,
       [](const BoxProcess &box) {
         lumatuner_found_device_t found[2];
         int n = lumatuner_discover_find_devices_custom(
             box.ip(), DEVICE_TYPE_ANY, DEVICE_ID_ANY, found, 2);
         return n == 1 || n == -1 || n == 0;
       }},
      {"control_get", false,
       [](const BoxProcess &box) {
         lumatuner_control_t *cs =
             lumatuner_control_create(DEVICE_ID_ANY, box.ip());
         if (cs == nullptr) return true;
         char *value = nullptr;
         int r = lumatuner_control_get(cs, "/sys/model", &value, nullptr);
         bool ok = r == -1 || (r == 1 && value != nullptr &&
                               std::strcmp(value, "lumatuner_atsc") == 0);
         lumatuner_control_destroy(cs);
         return ok;
       }},
      {"device_from_string_and_status", false,
       [](const BoxProcess &box) {
         lumatuner_device_t *hd =
             lumatuner_device_create_from_str(box.text().c_str());
         if (hd == nullptr) return true;
         lumatuner_tuner_status_t st;
         int r = lumatuner_device_get_tuner_status(hd, &st);
         lumatuner_device_destroy(hd);
         return r == 1 || r == -1;
       }},
      {"video_receiver", false,
       [](const BoxProcess &) {
         lumatuner_video_t *vs = lumatuner_video_create(0, 1316 * 64);
         lumatuner_video_destroy(vs);
         return true;
       }},
      // The wait's time-out is real time, not scaled.
      {"video_wait", false,
       [](const BoxProcess &) {
         lumatuner_video_t *vs = lumatuner_video_create(0, 1316 * 64);
         if (vs == nullptr) return true;
         int r = lumatuner_video_wait(vs, 1316, 5);
         lumatuner_video_destroy(vs);
         return r == LUMATUNER_WAIT_TIMEOUT;
       }},
      {"device_stream", false,
       [](const BoxProcess &box) {
         lumatuner_device_t *hd =
             lumatuner_device_create(DEVICE_ID_ANY, box.ip(), 0);
         if (hd == nullptr) return true;
         lumatuner_device_set_tuner_channel(hd, "auto:177000000");
         int r = lumatuner_device_stream_start(hd);
         int waited = LUMATUNER_WAIT_READY;
         if (r == 1) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           uint32_t got = 0;
           lumatuner_device_stream_recv(hd, 1316 * 16, &got);
           waited = lumatuner_device_stream_wait(hd, 1316, 100);
           lumatuner_device_stream_recv(hd, 1316 * 16, &got);
           lumatuner_device_stream_stop(hd);
         }
         lumatuner_device_destroy(hd);
         return (r == 1 || r == 0 || r == -1) &&
                (waited == LUMATUNER_WAIT_READY ||
                 waited == LUMATUNER_WAIT_TIMEOUT);
       }},
      {"dhcp_responder", true,
       [](const BoxProcess &) {
         lumatuner_dhcp_t *d = lumatuner_dhcp_create(0);
         lumatuner_dhcp_destroy(d);
         return true;
       }},
  };
}

// A box to talk to, the operation run once unarmed, so that what the C
// runtime keeps for good (time-zone data, resolver state) is made before
// counting starts (the log server's name is looked up too, for the runs in
// which the file name is lost), and the descriptors and threads there are
// then.
class OperationTest : public testing::TestWithParam<AllocCase> {
 protected:
  void SetUp() override {
    if (GetParam().needs_root && !lttest::process_is_isolated())
      GTEST_SKIP() << "needs root: binds port 67 inside a private namespace";
    LT_REQUIRE_STARTABLE_PROGRAMS();
    box_ = std::make_unique<BoxProcess>();
    ASSERT_TRUE(box_->answers());
    ASSERT_TRUE(GetParam().op(*box_));
    addrinfo *res = nullptr;
    if (getaddrinfo(LUMATUNER_LOG_SERVER_HOST, "8002", nullptr, &res) == 0)
      freeaddrinfo(res);
    fds_ = count_entries("/proc/self/fd");
    threads_ = count_entries("/proc/self/task");
  }

  // The library's own waits (a discovery's attempts, the log writer's
  // idle sleep, a receiver's socket wait) run tenfold; the box in its own
  // process answers at once anyway.
  lttest::TimeScale scale_{10};
  std::unique_ptr<BoxProcess> box_;
  int fds_ = 0;
  int threads_ = 0;
};

class AllocFailure : public OperationTest {};

TEST_P(AllocFailure, EveryAllocationFailingInTurnFailsCleanly) {
  const AllocCase &c = GetParam();
  const BoxProcess &box = *box_;
  int fds = fds_;
  int threads = threads_;

  ArmedRun clean = run_armed([&] { EXPECT_TRUE(c.op(box)); }, 0);
  EXPECT_EQ(clean.leaked, 0);
  ASSERT_GT(clean.allocations, 0) << "nothing to fail";
  std::printf("%s: %ld allocations\n", c.name, clean.allocations);
  for (long k = 1; k <= clean.allocations; k++) {
    bool ok = false;
    ArmedRun r = run_armed([&] { ok = c.op(box); }, k);
    EXPECT_TRUE(ok) << "allocation " << k << " failing";
    EXPECT_EQ(r.leaked, 0) << "allocation " << k << " failing";
    EXPECT_EQ(count_entries("/proc/self/fd"), fds) << "allocation " << k;
    EXPECT_EQ(count_entries("/proc/self/task"), threads) << "allocation " << k;
  }
  EXPECT_EQ(g_untracked.load(), 0);
  std::remove(temp_log_path());
}

// Stops the scan at its first event.
int stop_at_once(va_list, const char *, const char *) { return 0; }

std::vector<AllocCase> lifetime_cases() {
  std::vector<AllocCase> cases = alloc_cases();
  cases.push_back({"scan_stopped_midway", false, [](const BoxProcess &box) {
                     lumatuner_device_t *hd =
                         lumatuner_device_create(DEVICE_ID_ANY, box.ip(), 0);
                     if (hd == nullptr) return false;
                     int r = channelscan_execute_all(
                         hd, LUMATUNER_CHANNEL_MAP_US_BCAST, stop_at_once);
                     lumatuner_device_destroy(hd);
                     return r == 0;
                   }});
  return cases;
}

class Lifetimes : public OperationTest {};

// Made, used and destroyed over and over: every heap block, descriptor and
// thread that one round makes is gone at its end.
TEST_P(Lifetimes, ManyRoundsLeaveNothingBehind) {
  const AllocCase &c = GetParam();
  const BoxProcess &box = *box_;
  int fds = fds_;
  int threads = threads_;
  constexpr int kRounds = 25;
  int failed = 0;
  ArmedRun r = run_armed(
      [&] {
        for (int i = 0; i < kRounds; i++)
          if (!c.op(box)) failed++;
      },
      0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(r.leaked, 0);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  std::remove(temp_log_path());
}

INSTANTIATE_TEST_SUITE_P(Families, Lifetimes,
                         testing::ValuesIn(lifetime_cases()),
                         [](const testing::TestParamInfo<AllocCase> &i) {
                           return std::string(i.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailure,
                         testing::ValuesIn(alloc_cases()),
                         [](const testing::TestParamInfo<AllocCase> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace

#else

TEST(AllocFailure, NeedsTheBinarysOwnAllocator) {
  GTEST_SKIP() << "sanitizer builds own malloc and operator new";
}

#endif

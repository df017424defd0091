// Debug log costs: one logging call while 1, 4 or 16 threads log through
// the same handle (the writer drains into /dev/null and trims what it
// cannot keep up with), and the rate at which the writer drains lines into
// a file.
//
//   cmake --build build --target debug_bench
//   build/bench/debug_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "debug/debug_log.h"
#include "lumatuner.h"
#include "os/os.h"

namespace {

lumatuner_debug_t *g_log = nullptr;
std::atomic<bool> g_stop_keeper{false};
std::thread g_keeper;

uint32_t queue_depth(lumatuner_debug_t *d) {
  lumatuner::os::MutexLock lock(d->queue_lock);
  return d->queue_depth;
}

// The writer sleeps a second whenever it finds the queue empty; between
// bursts that would stall the loggers below, so this thread keeps a few
// lines waiting.
void keep_writer_busy() {
  // Relaxed: a stop request that orders nothing; join() follows it.
  while (!g_stop_keeper.load(std::memory_order_relaxed)) {
    if (queue_depth(g_log) < 128)
      lumatuner_debug_printf(g_log, "keeper line");
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void open_null_log(const benchmark::State &) {
  g_log = lumatuner_debug_create();
  lumatuner_debug_set_prefix(g_log, "bench");
  lumatuner_debug_set_filename(g_log, "/dev/null");
  lumatuner_debug_enable(g_log);
  // Relaxed: the thread is started after it, which orders it.
  g_stop_keeper.store(false, std::memory_order_relaxed);
  g_keeper = std::thread(keep_writer_busy);
}

void close_log(const benchmark::State &) {
  // Relaxed, like its load; join() orders what follows.
  g_stop_keeper.store(true, std::memory_order_relaxed);
  g_keeper.join();
  lumatuner_debug_destroy(g_log);
  g_log = nullptr;
}

// Each thread logs bursts of kBurst lines and times them (one iteration is
// one burst; us_per_call is the figure per line); between bursts
// it waits (untimed) until the writer has trimmed the queue back to the
// limit. Logging flat out instead would let the queue grow without bound
// while one writer thread releases what many threads allocate, and the
// figure would be that of page faults.
void BM_LogCall(benchmark::State &state) {
  constexpr int kBurst = 64;
  int n = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Polled with pauses, so waiting threads do not crowd the queue lock
    // while the others are timed.
    while (queue_depth(g_log) > 256)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst; i++)
      lumatuner_debug_printf(g_log,
                             "bench_log_call: thread %d line %d value %s",
                             state.thread_index(), n++, "some text");
    double burst =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    state.SetIterationTime(burst);
    seconds += burst;
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["us_per_call"] = benchmark::Counter(
      seconds * 1e6 / static_cast<double>(n), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LogCall)
    ->Setup(open_null_log)
    ->Teardown(close_log)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseManualTime();

void BM_LogCallDisabled(benchmark::State &state) {
  lumatuner_debug_t *d = lumatuner_debug_create();
  for (auto _ : state) lumatuner_debug_printf(d, "dropped %d", 1);
  lumatuner_debug_destroy(d);
}
BENCHMARK(BM_LogCallDisabled);

// Keeps the queue between kLow and kHigh lines (below the trim limit, so
// nothing is dropped and the writer never idles) and times how long the
// writer takes for kLines lines.
void BM_WriterDrainToFile(benchmark::State &state) {
  constexpr int kLines = 100000;
  constexpr uint32_t kHigh = 200;
  char path[] = "/tmp/lt_debug_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  lumatuner_debug_t *d = lumatuner_debug_create();
  lumatuner_debug_set_filename(d, path);
  lumatuner_debug_enable(d);
  int64_t written = 0;
  for (auto _ : state) {
    // Fill the queue, then wait for the writer to wake up and start on it.
    for (uint32_t i = 0; i < kHigh; i++)
      lumatuner_debug_printf(d, "drain: warm-up line %u", i);
    while (queue_depth(d) >= kHigh) std::this_thread::yield();
    uint32_t start_depth = queue_depth(d);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++) {
      while (queue_depth(d) >= kHigh) std::this_thread::yield();
      lumatuner_debug_printf(d, "drain: line %d of a benchmark run, %s", i,
                             "with a little text");
    }
    while (queue_depth(d) != 0) std::this_thread::yield();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    written += kLines + start_depth;
  }
  lumatuner_debug_destroy(d);
  // Every line logged must be in the file: a trim would void the figure.
  FILE *f = std::fopen(path, "r");
  int64_t lines = 0;
  for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  if (f != nullptr) std::fclose(f);
  std::remove(path);
  int64_t expected = state.iterations() * (kLines + kHigh);
  if (lines != expected) state.SkipWithError("lines were dropped");
  state.SetItemsProcessed(written);
  state.counters["lines_in_file"] = static_cast<double>(lines);
}
BENCHMARK(BM_WriterDrainToFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

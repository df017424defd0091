// Time to load an RF environment of many channels from JSON (the file of
// lumatuner-box --rf), and to find each of them again as a tuner does,
// for growing numbers of channels given in shuffled order. Loading sorts
// once and finding is a binary search, so the time per channel should
// grow only with the logarithm of their number; a quadratic step shows
// as a time per channel that doubles with it.
//
//   cmake --build build --target rf_env_bench
//   build/bench/rf_env_bench [CHANNELS]   (the largest, default 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lumabox/rf_env.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// n channels 20 kHz apart from 50 MHz (200000 of them reach 4.05 GHz),
// each with two programs, in an order of their own.
std::string environment_json(size_t n) {
  std::vector<uint32_t> frequencies(n);
  for (size_t i = 0; i < n; i++)
    frequencies[i] = 50000000u + static_cast<uint32_t>(i) * 20000u;
  std::shuffle(frequencies.begin(), frequencies.end(), std::mt19937(7));
  std::string text = "{\"channels\": [";
  for (size_t i = 0; i < n; i++) {
    if (i) text += ",";
    text += "{\"frequency\": " + std::to_string(frequencies[i]) +
            ", \"programs\": [{\"number\": 1, \"vchannel\": \"1.1\", "
            "\"name\": \"ONE\"}, {\"number\": 2, \"name\": \"TWO\"}]}";
  }
  return text + "]}";
}

}  // namespace

int main(int argc, char **argv) {
  size_t most = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  if (most < 1000) most = 1000;
  if (most > 200000) most = 200000;
  std::printf("%10s %10s %10s %14s\n", "channels", "load s", "find s",
              "us/channel");
  for (size_t n = most / 8; n <= most; n *= 2) {
    std::string text = environment_json(n);
    lumabox::RfEnvironment rf;
    std::string error;
    auto t0 = std::chrono::steady_clock::now();
    if (!rf.from_json(text, &error)) {
      std::fprintf(stderr, "rf_env_bench: %s\n", error.c_str());
      return 1;
    }
    double load = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    size_t found = 0;
    for (size_t i = 0; i < n; i++)
      found += rf.find(50000000u + static_cast<uint32_t>(i) * 20000u + 5000u)
                   ? 1
                   : 0;
    double find = seconds_since(t0);
    if (found != n || rf.channels().size() != n) {
      std::fprintf(stderr, "rf_env_bench: found %zu of %zu channels\n", found,
                   n);
      return 1;
    }
    std::printf("%10zu %10.2f %10.3f %14.2f\n", n, load, find,
                (load + find) / static_cast<double>(n) * 1e6);
  }
  return 0;
}

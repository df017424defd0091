/*
 * Turns three signals into one flag that commands poll; nothing here clears it, so a stop once
 * asked for stays asked for.
 */
#include "stop_signals.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace lt {

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

}  // namespace

void install_stop_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocked writes and sleeps return
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);  // the terminal went away
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop_signal != 0; }

int stop_signal() { return g_stop_signal; }

bool sleep_or_stop(int ms) {
  // Sleeps in whole steps of 50 ms, so ms is rounded up: 120 takes three steps, 150 ms in all.
  // None is taken for 0.
  for (int waited = 0; waited < ms; waited += 50) {
    if (stop_requested()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return stop_requested();
}

}  // namespace lt

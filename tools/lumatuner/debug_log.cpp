/*
 * Keeps one library debug handle in a plain global pointer, set by open_debug_log and put back to
 * null by close_debug_log, so a second close does nothing.
 */
#include "debug_log.h"

#include <cstdio>

namespace lt {

namespace {

lumatuner_debug_t *g_debug = nullptr;

}  // namespace

lumatuner_debug_t *debug_log() { return g_debug; }

bool open_debug_log(const std::string &path) {
  // Probes that the path can be opened for appending before any handle is created.
  FILE *f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::fclose(f);
  g_debug = lumatuner_debug_create();
  if (!g_debug) return false;
  lumatuner_debug_set_filename(g_debug, path.c_str());
  lumatuner_debug_set_prefix(g_debug, "lumatuner");
  lumatuner_debug_enable(g_debug);
  return true;
}

void close_debug_log() {
  if (!g_debug) return;
  lumatuner_debug_flush(g_debug, 2000);
  lumatuner_debug_destroy(g_debug);
  g_debug = nullptr;
}

}  // namespace lt

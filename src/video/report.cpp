// Reading out a receiver's statistics: the log line and the copy for hosts.
#include "video/receiver.h"

extern "C" {

void lumatuner_video_debug_print_stats(lumatuner_video_t *vs) noexcept {
  if (vs == nullptr) return;
  // Relaxed loads: each counter is read on its own, as statistics.
  const auto &s = vs->stats;
  lumatuner_debug_printf(
      vs->dbg, "video sock: pkt=%ld te=%ld miss=%ld drop=%ld\n",
      static_cast<long>(s.pkt_count.load(std::memory_order_relaxed)),
      static_cast<long>(s.te_count.load(std::memory_order_relaxed)),
      static_cast<long>(s.miss_count.load(std::memory_order_relaxed)),
      static_cast<long>(s.drop_count.load(std::memory_order_relaxed)));
}

void lumatuner_video_get_stats(lumatuner_video_t *vs,
                               lumatuner_video_stats_t *stats) noexcept {
  if (vs == nullptr || stats == nullptr) return;
  // Relaxed loads: each counter is read on its own, as statistics.
  stats->pkt_count = vs->stats.pkt_count.load(std::memory_order_relaxed);
  stats->te_count = vs->stats.te_count.load(std::memory_order_relaxed);
  stats->miss_count = vs->stats.miss_count.load(std::memory_order_relaxed);
  stats->drop_count = vs->stats.drop_count.load(std::memory_order_relaxed);
}

}  // extern "C"

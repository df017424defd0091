// The program guide's cost, not a test: run by hand,
//   build/bench/guide_bench [SECONDS]
// It makes SECONDS (default 60) of the emulator's 19.4 Mbit/s 8vsb
// multiplex with a full guide (three programs, EIT-0..3 and their ETTs),
// then times, side by side on the same packets in memory, a bare pass that
// only reads each packet's PID and the guide collector demultiplexing and
// decoding them, and prints the CPU per megabit of each and their ratio
// (the aim: at most 1.5). Then it fills a guide of a week of events on 100
// channels and prints the memory the collector holds for it (the aim:
// under 32 MiB).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "guide.h"
#include "ts/ts_mux.h"
#include "ts_crc.h"
#include "ts_packetize.h"
#include "tuner/rf_schedules.h"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<uint8_t> guide_heavy_stream(double seconds) {
  lumabox::TsMuxConfig cfg;
  cfg.programs.clear();
  cfg.guide = lumabox::TsGuideKind::kAtscTerrestrial;
  const char *names[] = {"KBOX-HD", "KBOX-SD", "KBOX-WX"};
  lumabox::ScheduleStyle styles[] = {lumabox::ScheduleStyle::kStation,
                                     lumabox::ScheduleStyle::kMovies,
                                     lumabox::ScheduleStyle::kWeather};
  for (uint16_t i = 0; i < 3; i++) {
    lumabox::TsProgram p;
    p.number = static_cast<uint16_t>(3 + i);
    p.pmt_pid = static_cast<uint16_t>(0x100 + 16 * p.number);
    p.video_pid = static_cast<uint16_t>(p.pmt_pid + 1);
    p.audio_pid = static_cast<uint16_t>(p.pmt_pid + 4);
    p.name = names[i];
    cfg.programs.push_back(p);
    cfg.vchannels.push_back("3." + std::to_string(i + 1));
    cfg.schedules.push_back(lumabox::daily_schedule(styles[i], names[i]));
  }
  lumabox::TsMux mux(cfg);
  size_t packets =
      static_cast<size_t>(seconds * lumabox::kAtscBitRate / 1504.0);
  std::vector<uint8_t> out(packets * 188);
  for (size_t i = 0; i < packets; i++) mux.next_packet(out.data() + i * 188);
  return out;
}

size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A week of half-hour events on 100 DVB services, as EIT schedule
// sections (table 0x50..0x51 for the eight days), through the collector.
size_t week_of_events_bytes(size_t *events) {
  size_t before = heap_in_use();
  auto *c = new lt::guide::GuideCollector();
  std::string stream;
  std::vector<uint8_t> ccs(1, 0);
  uint8_t cc = 0;
  const int64_t day0 = 1736899200;
  for (uint16_t service = 1; service <= 100; service++)
    for (int table = 0; table < 2; table++)
      for (int seg = 0; seg < 32; seg++) {
        int64_t from = day0 + (table * 32 + seg) * 3 * 3600;
        if (from >= day0 + 7 * 86400) break;
        std::vector<uint8_t> s = {static_cast<uint8_t>(0x50 + table),
                                  0xF0,
                                  0,
                                  static_cast<uint8_t>(service >> 8),
                                  static_cast<uint8_t>(service),
                                  0xC3,
                                  static_cast<uint8_t>(seg * 8),
                                  0xF8,
                                  0x01,
                                  0x11,
                                  0x20,
                                  0xCB,
                                  static_cast<uint8_t>(seg * 8),
                                  0x51};
        for (int k = 0; k < 6; k++) {
          int64_t t = from + k * 1800;
          uint16_t id = static_cast<uint16_t>((t - day0) / 1800);
          int64_t days = t / 86400, sec = t % 86400;
          auto bcd = [](int64_t v) {
            return static_cast<uint8_t>(v / 10 << 4 | v % 10);
          };
          std::string title = "Programme " + std::to_string(id) + " on " +
                              std::to_string(service);
          std::string text(120, 'x');
          std::vector<uint8_t> d = {
              0x4D, 0, 'e', 'n', 'g', static_cast<uint8_t>(title.size())};
          d.insert(d.end(), title.begin(), title.end());
          d.push_back(static_cast<uint8_t>(text.size()));
          d.insert(d.end(), text.begin(), text.end());
          d[1] = static_cast<uint8_t>(d.size() - 2);
          d.insert(d.end(), {0x54, 2, 0x20, 0x00});
          std::vector<uint8_t> e = {static_cast<uint8_t>(id >> 8),
                                    static_cast<uint8_t>(id),
                                    static_cast<uint8_t>((days + 40587) >> 8),
                                    static_cast<uint8_t>(days + 40587),
                                    bcd(sec / 3600),
                                    bcd(sec / 60 % 60),
                                    bcd(sec % 60),
                                    0x00,
                                    0x30,
                                    0x00,
                                    static_cast<uint8_t>(0x80 | d.size() >> 8),
                                    static_cast<uint8_t>(d.size())};
          e.insert(e.end(), d.begin(), d.end());
          s.insert(s.end(), e.begin(), e.end());
        }
        s.resize(s.size() + 4);
        size_t length = s.size() - 3;
        s[1] = static_cast<uint8_t>(0xF0 | length >> 8);
        s[2] = static_cast<uint8_t>(length);
        lt::ts::put_section_crc(s.data(), s.size());
        lt::ts::append_section_packets(0x12, s.data(), s.size(), &cc, &stream);
      }
  c->feed(reinterpret_cast<const uint8_t *>(stream.data()), stream.size());
  std::string().swap(stream);
  size_t held = heap_in_use() - before;
  *events = c->guide().events.size();
  delete c;
  return held;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  std::vector<uint8_t> stream = guide_heavy_stream(seconds);
  size_t packets = stream.size() / 188;
  double megabits = static_cast<double>(stream.size()) * 8 / 1e6;

  // The bare pass: the PID of each packet, counted so it is not optimised
  // away.
  std::vector<uint32_t> per_pid(8192);
  double t0 = cpu_seconds();
  for (int round = 0; round < 3; round++)
    for (size_t i = 0; i < packets; i++) {
      const uint8_t *p = stream.data() + i * 188;
      per_pid[(p[1] & 0x1F) << 8 | p[2]]++;
    }
  double bare = (cpu_seconds() - t0) / 3;

  size_t events = 0;
  double t1 = cpu_seconds();
  for (int round = 0; round < 3; round++) {
    lt::guide::GuideCollector c;
    c.feed(stream.data(), stream.size());
    if (round == 2) events = c.guide().events.size();
  }
  double guide = (cpu_seconds() - t1) / 3;
  std::printf(
      "stream: %.0f s of 19.4 Mbit/s, %zu packets, %.0f Mbit; %zu events\n",
      seconds, packets, megabits, events);
  std::printf("bare PID pass:   %8.3f us CPU per Mbit\n",
              bare / megabits * 1e6);
  std::printf("guide collector: %8.3f us CPU per Mbit\n",
              guide / megabits * 1e6);
  std::printf("ratio guide/bare: %.2f (aim: at most 1.5)\n", guide / bare);

  size_t week_events = 0;
  size_t bytes = week_of_events_bytes(&week_events);
  std::printf(
      "a week on 100 channels: %zu events, %.1f MiB held (aim: under 32 MiB)\n",
      week_events, static_cast<double>(bytes) / 1048576.0);
  return per_pid[0] == 0xFFFFFFFF;
}

// The gateway's guide as it is served, not a test: run by hand,
//   build/bench/guide_serve_bench [RUNS]
// It fills a store in a temporary directory with a week of events on 100
// channels (20 multiplexes of 5 programs, about 29,000 events), then
// times, over RUNS (default 10) runs each and printing the median and the
// worst:
//   - /guide.xml made afresh from the store and the line-up (the aim: at
//     most 250 ms), gzipped too, and answered again from what was made;
//   - /api/guide for a 3-hour window of every channel (the aim: at most
//     20 ms);
// each beside the cost of serialising the same events, already in memory,
// with no store behind them, and the store's reads alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "guide/feed.h"
#include "guide/routes.h"
#include "http/cache.h"
#include "lineup/lineup_store.h"
#include "store/guide_store.h"
#include "store/store.h"

namespace {

using lumaserve::GuideStore;

// Builds one synthetic line-up, gives it to the line-up store, and fills the guide store from the
// same frequencies and program numbers, so that the two can be matched. Requests are then handed
// straight to GuideRoutes, with no socket between, and each timing goes through time_runs to
// print. The order of the steps matters: the rows left by the full store read feed the XMLTV and
// gzip timings, and the channel list made there serves the JSON timing too. The aims are only
// printed, never compared, so a slow run still exits 0; failed set-up exits 1.
constexpr int kMultiplexes = 20, kPerMultiplex = 5, kDays = 7;
constexpr uint32_t kDevice = 0x1A2B3C4D;

// Frequencies step by 6 MHz from 177 MHz to 291 MHz. Names count on across multiplexes: m = 1, p =
// 2 gives virtual channel 3.2 and name CH7.
lt::Lineup make_lineup() {
  lt::Lineup l;
  lt::LineupDevice d;
  d.id = kDevice;
  l.devices.push_back(d);
  for (int m = 0; m < kMultiplexes; m++) {
    lt::LineupFrequency f;
    f.frequency = 177000000u + static_cast<uint32_t>(m) * 6000000u;
    f.scanned = f.locked = true;
    f.lock = "8vsb";
    f.device_id = kDevice;
    for (int p = 1; p <= kPerMultiplex; p++) {
      lt::LineupProgram prog;
      prog.number = p;
      prog.virtual_channel = std::to_string(m + 2) + "." + std::to_string(p);
      prog.name = "CH" + std::to_string(m * kPerMultiplex + p);
      prog.line =
          std::to_string(p) + ": " + prog.virtual_channel + " " + prog.name;
      f.programs.push_back(prog);
    }
    l.frequencies.push_back(f);
  }
  return l;
}

// One multiplex's guide: a week of shows of 15 to 60 minutes from the
// start of `day0` (UTC), with a description, a genre and a rating each.
lt::guide::Guide make_guide(const lt::LineupFrequency &f, int64_t day0) {
  // Six consecutive shows use each entry once and last 210 minutes together. A week of 10,080
  // minutes is 48 such rounds, so every channel gets 288 events and the last one ends exactly at
  // the week's end.
  static const int kMinutes[] = {30, 30, 60, 15, 30, 45};
  lt::guide::Guide g;
  for (const lt::LineupProgram &p : f.programs) {
    lt::guide::Channel c;
    // Whole MHz are enough to keep the ids distinct, as the frequencies are 6 MHz apart: the first
    // program at 177 MHz is atsc.177.1.
    c.id = "atsc." + std::to_string(f.frequency / 1000000) + "." +
           std::to_string(p.number);
    c.standard = "atsc";
    c.number = p.virtual_channel;
    c.name = p.name;
    c.frequency = f.frequency;
    c.program = static_cast<uint16_t>(p.number);
    g.channels.push_back(c);
    int64_t t = day0;
    uint32_t id = 0;
    while (t < day0 + kDays * 86400) {
      lt::guide::Event e;
      e.channel = c.id;
      e.event_id = id++;
      e.times_known = true;
      e.start = t;
      // id has already been raised by the line that sets event_id, so program 1 starts at index 2,
      // a 60-minute show. Adding the program number shifts the pattern, so the programs of a
      // multiplex don't all change shows together.
      e.end = t + 60 * kMinutes[(id + p.number) % 6];
      e.title = "Show " + std::to_string(id % 97) + " on " + p.name;
      // The ampersand and angle brackets must be escaped in XML, so the XMLTV timings include that
      // work.
      e.description =
          "An episode of the programme, with its cast & guests <live>; "
          "this text is about as long as a broadcaster's short description.";
      e.genres = {"News"};
      e.ratings = {{"VCHIP", "TV-PG"}};
      e.language = "eng";
      g.events.push_back(e);
      // Each show starts where the last one ended, which leaves no gaps or overlaps.
      t = e.end;
    }
  }
  return g;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - t0)
      .count();
}

struct Figure {
  double median = 0, worst = 0;
};

// Runs f one call after another and keeps each time in ms. It needs runs of at least 1, since an
// empty list has no median or last element; main sees to that.
Figure time_runs(int runs, const std::function<void()> &f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(ms_since(t0));
  }
  std::sort(ms.begin(), ms.end());
  // For an even count this is the upper of the two middle values: with 10 runs, index 5, the sixth
  // fastest.
  return {ms[ms.size() / 2], ms.back()};
}

void print(const char *what, Figure f, const char *aim = "") {
  std::printf("  %-52s %8.2f ms median %8.2f ms worst %s\n", what, f.median,
              f.worst, aim);
}

}  // namespace

int main(int argc, char **argv) {
  // atoi gives 0 for text that is not a number, which becomes one run.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() /
                 ("lt_guide_serve_bench_" + std::to_string(::getpid()));
  // Removed after the store and the guide on it are gone.
  struct Cleanup {
    // Locals are destroyed in reverse order, so cleanup has to stay declared ahead of the store.
    // The early returns below run it as well.
    fs::path dir;
    ~Cleanup() {
      // With an error code remove_all reports a failure instead of throwing, and an exception
      // leaving a destructor would end the program.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  std::string why;
  auto store = lumaserve::Store::open(dir.string(), &why);
  if (!store) {
    std::fprintf(stderr, "guide_serve_bench: %s\n", why.c_str());
    return 1;
  }
  GuideStore guide(store.get());
  lumaserve::LineupStore lineup("");
  lt::Lineup l = make_lineup();
  if (!lineup.replace(l, &why)) {
    std::fprintf(stderr, "guide_serve_bench: %s\n", why.c_str());
    return 1;
  }
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Midnight UTC today, so the 3-hour window from now lies inside the stored week at any time of
  // day.
  int64_t day0 = now - now % 86400;
  size_t events = 0;
  // The fill time printed below includes making the events in make_guide, not just the puts.
  auto t0 = std::chrono::steady_clock::now();
  for (const lt::LineupFrequency &f : l.frequencies) {
    lt::guide::Guide g = make_guide(f, day0);
    events += g.events.size();
    if (!guide.put(f.frequency, g, now, &why)) {
      std::fprintf(stderr, "guide_serve_bench: %s\n", why.c_str());
      return 1;
    }
  }
  std::printf("store: %zu events on %d channels, %d days, filled in %.0f ms\n",
              events, kMultiplexes * kPerMultiplex, kDays, ms_since(t0));

  lumaserve::HttpRequest plain, gz, api;
  plain.method = gz.method = api.method = "GET";
  plain.path = gz.path = "/guide.xml";
  gz.headers["accept-encoding"] = "gzip, deflate";
  api.path = "/api/guide";
  api.query = {{"from", std::to_string(now)},
               {"to", std::to_string(now + 3 * 3600)}};

  size_t xml_size = 0, gz_size = 0, api_size = 0, api_events = 0;
  std::printf("/guide.xml, %d runs:\n", runs);
  print("made afresh (store, line-up, XMLTV)",
        time_runs(runs,
                  [&] {
                    // Built anew in each run, so that no run can be answered from what an earlier
                    // one made.
                    lumaserve::GuideRoutes routes(&lineup, &guide);
                    xml_size = routes.xmltv(plain).body.size();
                  }),
        "(aim: <= 250 ms)");
  print("made afresh and gzipped", time_runs(runs, [&] {
          lumaserve::GuideRoutes routes(&lineup, &guide);
          gz_size = routes.xmltv(gz).body.size();
        }));
  lumaserve::GuideRoutes kept(&lineup, &guide);
  // One untimed request of each kind comes first, so the runs below time only repeats.
  kept.xmltv(plain);
  kept.xmltv(gz);
  print("answered again, unchanged (plain)",
        time_runs(runs, [&] { kept.xmltv(plain); }));
  print("answered again, unchanged (gzip)",
        time_runs(runs, [&] { kept.xmltv(gz); }));
  std::vector<lumaserve::GuideEventRow> rows;
  print("store read alone (every event)", time_runs(runs, [&] {
          rows = guide.events("", std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max());
        }));
  // Made once, outside the timings, so the in-memory figures leave out the channel_for lookups.
  auto channels = lumaserve::feed_channels(
      lineup.programs(), kDevice,
      [&](uint32_t f, uint16_t p) { return guide.channel_for(f, p); });
  print("XMLTV of the same events in memory, no store",
        time_runs(runs, [&] { lumaserve::guide_xmltv(channels, rows); }));
  std::string doc = lumaserve::guide_xmltv(channels, rows);
  print("gzip alone of that XMLTV", time_runs(runs, [&] {
          lumaserve::gzip(doc, lumaserve::kGuideGzipLevel);
        }));
  std::printf("  %zu events read; XMLTV %.1f MiB, gzipped %.2f MiB\n",
              rows.size(), xml_size / 1048576.0, gz_size / 1048576.0);

  std::printf("/api/guide, 3 hours of every channel, %d runs:\n", runs);
  print("from the store",
        time_runs(runs,
                  [&] {
                    lumaserve::GuideRoutes routes(&lineup, &guide);
                    api_size = routes.api(api).body.size();
                  }),
        "(aim: <= 20 ms)");
  std::vector<lumaserve::GuideEventRow> window;
  print("store read alone (the window)", time_runs(runs, [&] {
          // The same bounds as the from and to of the API request, so this read can be set beside
          // it.
          window = guide.events("", now, now + 3 * 3600);
        }));
  print("JSON of the same events in memory, no store", time_runs(runs, [&] {
          // dump is inside the timing, so the figure covers building the JSON and turning it into
          // text.
          lumaserve::guide_json(channels, window, now, now + 3 * 3600).dump();
        }));
  api_events = window.size();
  std::printf("  %zu events in the window; JSON %.0f KiB\n", api_events,
              api_size / 1024.0);
  return 0;
}

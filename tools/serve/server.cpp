#include "server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "guide/routes.h"
#include "guide/status.h"
#include "http/front.h"
#include "http/public_url.h"
#include "http/router.h"
#include "lineup/lineup_store.h"
#include "lineup/routes.h"
#include "lineup/scan_job.h"
#include "recordings/gateway_source.h"
#include "recordings/recorder.h"
#include "recordings/routes.h"
#include "recordings/stored_guide.h"
#include "store/guide_store.h"
#include "store/recording_keeper.h"
#include "store/store.h"
#include "streams/gateway.h"

namespace lumaserve {

namespace {

bool parse_ipv4(const std::string &text, uint32_t *out) {
  in_addr a;
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool split_listen(const std::string &text, std::string *host, int *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  uint32_t ip = 0;
  if (!parse_ipv4(*host, &ip)) return false;
  std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stoi(p);
  return *port > 0 && *port < 65536;
}

// http://HOST[:PORT] with no path, and nothing that could end a line or a
// quoted attribute of the playlist.
bool valid_public_url(const std::string &v) {
  const std::string scheme = "http://";
  if (v.compare(0, scheme.size(), scheme) != 0 || v.size() == scheme.size() ||
      v.size() > 200)
    return false;
  return v.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu"
             "vwxyz0123456789.-:[]",
             scheme.size()) == std::string::npos;
}

// What discovery found, box by box, and each --box that did not answer.
void report_boxes(const nlohmann::json &boxes,
                  const std::vector<std::string> &asked) {
  std::vector<std::string> answered;
  size_t found = 0;
  for (const auto &b : boxes) {
    if (!b.value("answered", true)) continue;
    found++;
    std::string ip = b.value("ip", "");
    answered.push_back(ip);
    std::string model = b.value("model", "");
    std::printf("box %s at %s%s%s: %zu tuner%s\n", b.value("id", "").c_str(),
                ip.c_str(), model.empty() ? "" : ", ", model.c_str(),
                b["tuners"].size(), b["tuners"].size() == 1 ? "" : "s");
  }
  for (const std::string &a : asked)
    if (std::find(answered.begin(), answered.end(), a) == answered.end())
      std::fprintf(stderr, "lumatuner serve: --box %s did not answer\n",
                   a.c_str());
  if (found == 0)
    std::fprintf(stderr, "lumatuner serve: no box found: %s (try --box ADDR)\n",
                 asked.empty() ? "none answered the broadcast"
                               : "none of the --box addresses answered");
}

// Opens the store and the guide in it. Without one the gateway streams on,
// saying why; false only for a directory another gateway holds, as two
// would sweep and record over each other.
bool open_store(const ServeOptions &o, Gateway *gateway,
                std::unique_ptr<Store> *store,
                std::unique_ptr<GuideStore> *guide) {
  std::string dir = o.data.empty() ? default_data_dir() : o.data;
  std::string why;
  bool in_use = false;
  *store = Store::open(dir, &why, &in_use);
  gateway->set_store_state(dir + "/lumatuner.db", why);
  if (!*store && in_use) {
    std::fprintf(stderr, "lumatuner serve: %s\n", why.c_str());
    return false;
  }
  if (!*store)
    std::fprintf(stderr, "lumatuner serve: guide and recordings are off: %s\n",
                 why.c_str());
  *guide = std::make_unique<GuideStore>(store->get());
  if (*store && !(*guide)->usable())
    std::fprintf(stderr, "lumatuner serve: the guide is off: %s\n",
                 (*guide)->problem().c_str());
  return true;
}

}  // namespace

void add_serve_options(CLI::App *cmd, ServeOptions *o) {
  cmd->add_option("--listen", o->listen,
                  "Address and port to serve on; the LAN only when given")
      ->type_name("ADDR:PORT")
      ->capture_default_str()
      ->check([](const std::string &v) {
        std::string host;
        int port = 0;
        return split_listen(v, &host, &port) ? std::string()
                                             : "expected A.B.C.D:PORT";
      });
  cmd->add_option("--lineup", o->lineup,
                  "Line-up file (as lumatuner scan writes) to serve; a scan "
                  "from the page writes it back")
      ->type_name("FILE");
  cmd->add_option("--public-url", o->public_url,
                  "Base of the URLs the playlist and the API hand out, as "
                  "players elsewhere reach the gateway; also a name a "
                  "request may give as its Host")
      ->type_name("URL")
      ->check([](const std::string &v) {
        return valid_public_url(v) ? std::string()
                                   : "expected http://HOST[:PORT]";
      });
  cmd->add_option("--box", o->boxes,
                  "Ask the box at this address instead of broadcasting; "
                  "repeat for more boxes")
      ->type_name("ADDR")
      ->check(CLI::ValidIPV4);
  cmd->add_option("--data", o->data,
                  "Directory of the guide and recordings store (default "
                  "$XDG_DATA_HOME/lumatuner, else ~/.local/share/lumatuner)")
      ->type_name("DIR");
  cmd->add_option("--recordings", o->recordings,
                  "Directory the recordings are written to (default: "
                  "recordings under the data directory)")
      ->type_name("DIR");
  cmd->add_option("--guide-sweep", o->guide_sweep,
                  "Read the line-up's multiplexes for the guide on idle "
                  "tuners (idle), or only those viewers watch (off)")
      ->check(CLI::IsMember({"off", "idle"}))
      ->default_val("idle");
  cmd->add_option("--guide-interval", o->guide_interval,
                  "Read each multiplex this often: 90s, 30m, 4h, 1d")
      ->type_name("TIME")
      ->default_val("4h");
}

int run_serve(const ServeOptions &o) {
  std::string host;
  int port = 0;
  if (!split_listen(o.listen, &host, &port)) {
    std::fprintf(stderr, "lumatuner serve: bad --listen %s\n",
                 o.listen.c_str());
    return lt::kExitUsage;
  }
  std::vector<uint32_t> addresses;
  for (const std::string &b : o.boxes) {
    uint32_t ip = 0;
    if (!parse_ipv4(b, &ip)) {
      std::fprintf(stderr, "lumatuner serve: bad --box %s\n", b.c_str());
      return lt::kExitUsage;
    }
    addresses.push_back(ip);
  }
  // Every thread started from here on inherits the mask, so the signals
  // reach only the waiter below; a client that goes away gives EPIPE, not
  // SIGPIPE.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SweepOptions sweep;
  sweep.on = o.guide_sweep != "off";
  if (!parse_duration(o.guide_interval, &sweep.interval)) {
    std::fprintf(stderr,
                 "lumatuner serve: bad --guide-interval %s (say 90s, 30m, "
                 "4h or 1d)\n",
                 o.guide_interval.c_str());
    return lt::kExitUsage;
  }

  lumatuner_debug_t *debug = o.debug;
  int code = lt::kExitOk;
  {
    LineupStore lineup(o.lineup);
    std::string why;
    if (!lineup.load(&why)) {
      std::fprintf(stderr, "lumatuner serve: --lineup %s\n", why.c_str());
      // A bad argument: the file is not a line-up it can serve.
      code = lt::kExitUsage;
    }
    std::unique_ptr<Store> store;  // outlive the gateway
    std::unique_ptr<GuideStore> guide;
    std::unique_ptr<StoredRecordings> keeper;
    std::unique_ptr<StoredGuide> events;
    Gateway gateway(&lineup, debug);
    GatewaySource streams(&gateway);
    std::unique_ptr<Recorder> recorder;  // made once the store is open
    ScanJob scan(&gateway);
    PublicUrl url(o.public_url);
    GuideRoutes guide_routes(&lineup, [&gateway] { return gateway.guide(); });
    Router router(&url);  // each feature's routes, added before serving
    HttpFront front(
        [&router](const HttpRequest &req) { return router.handle(req); });
    std::string why_not;
    if (code == lt::kExitOk && !front.bind(host, port, &why_not)) {
      std::fprintf(stderr, "lumatuner serve: cannot listen on %s: %s\n",
                   o.listen.c_str(), why_not.c_str());
      code = lt::kExitFailed;
    }
    if (code == lt::kExitOk) {
      if (!open_store(o, &gateway, &store, &guide)) code = lt::kExitFailed;
      gateway.attach_store(store.get(), guide.get());
    }
    if (code == lt::kExitOk && store) {
      keeper = std::make_unique<StoredRecordings>(store.get());
      events = std::make_unique<StoredGuide>(guide.get(), &lineup);
      std::string dir =
          o.recordings.empty() ? store->dir() + "/recordings" : o.recordings;
      recorder =
          std::make_unique<Recorder>(&streams, dir, keeper.get(), events.get());
    }
    size_t boxes = 0;
    if (code == lt::kExitOk) {
      boxes = gateway.discover(addresses);
      report_boxes(gateway.boxes(), o.boxes);
      // Boxes powered later, or back from a power cut, are found too.
      gateway.keep_discovering(addresses);
      std::string why_no_recordings;
      if (recorder && recorder->start(&why_no_recordings))
        gateway.set_recorder(recorder.get());
      else if (recorder)
        std::fprintf(stderr, "lumatuner serve: recordings are off: %s\n",
                     why_no_recordings.c_str());
      gateway.start_sweep(sweep);
      add_lineup_routes(&router, &gateway, &scan, &url);
      add_guide_routes(&router, &guide_routes,
                       [&gateway] { return guide_status_json(&gateway); });
      add_recording_routes(&router, gateway.recorder(), &url);
      if (!front.start(&why_not)) {
        std::fprintf(stderr, "lumatuner serve: %s\n", why_not.c_str());
        code = lt::kExitFailed;
      }
    }
    if (code == lt::kExitOk) {
      std::printf("serving http://%s:%d/ with %zu box%s, %zu programs\n",
                  host.c_str(), front.port(), boxes, boxes == 1 ? "" : "es",
                  lineup.programs().size());
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stop_signals, &sig);
      scan.stop();
      if (recorder) recorder->stop();
      gateway.shutdown();
      front.stop();
    }
  }
  return code;
}

}  // namespace lumaserve

/*
 * Turns the serve command's options into a running gateway and holds the calling thread until a
 * stop signal comes. CLI11 turns away some malformed values while parsing; read_start() then
 * converts the texts into the ServeStart that Services takes over. run_serve() blocks the stop
 * signals, calls the steps of Services in the order they depend on each other, and waits in
 * sigwait() before it stops them. A start-up step that returns false ends the run with an exit
 * code.
 */
#include "server.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "exit_codes.h"
#include "services.h"
#include "texts.h"

namespace lumaserve {

namespace {

// The host is written before the port is judged, so the outputs count only when the result is
// true.
bool split_listen(const std::string &text, std::string *host, int *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  uint32_t ip = 0;
  if (!lt::parse_ip(text.substr(0, colon), &ip)) return false;
  *host = lt::ip_text(ip);
  std::string p = text.substr(colon + 1);
  // At most five digits keep std::stoi from overflowing: 99999 still fits an int and is then
  // turned down by the range test below, as is 0.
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

// The options run_serve() needs beyond the texts, read and checked.
bool read_start(const ServeOptions &o, ServeStart *start) {
  // The option's check throws its host and port away, so the text is split again here to keep
  // them. Options filled in without the parser are checked by this too.
  if (!split_listen(o.listen, &start->host, &start->port)) {
    std::fprintf(stderr, "lumatuner serve: bad --listen %s\n",
                 o.listen.c_str());
    return false;
  }
  for (const std::string &b : o.boxes) {
    uint32_t ip = 0;
    if (!lt::parse_ip(b, &ip)) {
      std::fprintf(stderr, "lumatuner serve: bad --box %s\n", b.c_str());
      return false;
    }
    start->addresses.push_back(ip);
  }
  // Any text but "off" turns the sweep on; the option's own check is what limits it to the two
  // words.
  start->config.sweep.on = o.guide_sweep != "off";
  if (!parse_duration(o.guide_interval, &start->config.sweep.interval)) {
    std::fprintf(stderr,
                 "lumatuner serve: bad --guide-interval %s (say 90s, 30m, "
                 "4h or 1d)\n",
                 o.guide_interval.c_str());
    return false;
  }
  return true;
}

// Every thread started from here on inherits the mask, so the signals
// reach only the waiter; a client that goes away gives EPIPE, not
// SIGPIPE.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGQUIT);
  // The calling thread is masked as well, which sigwait() needs: the set returned here is the one
  // run_serve() waits on.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

}  // namespace

// CLI11 binds the fields of `o` by reference, so the struct has to live until the parse is over.
// Where no default_val() is given, a field left off the command line keeps its initial value.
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
  ServeStart start;
  if (!read_start(o, &start)) return lt::kExitUsage;
  sigset_t stop_signals = block_stop_signals();
  // `start` is spent after this line, and `o` is kept by reference for as long as the services
  // live.
  Services services(o, std::move(start));
  // A bad argument: the file is not a line-up it can serve.
  if (!services.load_lineup()) return lt::kExitUsage;
  // The address is taken before the store is opened, so when it cannot be had the run ends with
  // the data directory untouched.
  if (!services.listen() || !services.open_store()) return lt::kExitFailed;
  services.make_streams();
  services.make_recorder();
  // Finding no box does not end the run; the count is only for the line say_serving() prints.
  size_t boxes = services.find_boxes();
  services.start_background();
  services.add_routes();
  if (!services.start_front()) return lt::kExitFailed;
  services.say_serving(boxes);
  int sig = 0;
  // A stop signal that arrived during start-up has stayed pending under the mask, so sigwait()
  // returns at once and the services still go through stop().
  sigwait(&stop_signals, &sig);
  services.stop();
  return lt::kExitOk;
}

}  // namespace lumaserve

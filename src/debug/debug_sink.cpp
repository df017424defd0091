// The two sinks, a file opened for appending and a TCP connection to the
// log server, both opened lazily by the writer thread and at most once per
// connect gate. Everything here runs under the sink lock.
#include <cstring>

#include "debug/debug_log.h"

namespace debug = lumatuner::debug;
namespace os = lumatuner::os;

namespace {

// True when an attempt to open a sink may be made now; it then starts the
// gate's next period.
bool pass_connect_gate(lumatuner_debug_t *dbg) {
  uint64_t now = os::clock_ms();
  if (now < dbg->connect_gate) return false;
  dbg->connect_gate = now + debug::kConnectGateMs;
  return true;
}

bool write_file(lumatuner_debug_t *dbg, const char *text) {
  if (dbg->file == nullptr) {
    if (!pass_connect_gate(dbg)) return false;
    dbg->file = std::fopen(dbg->file_name.get(), "a");
    if (dbg->file == nullptr) return false;
  }
  std::fprintf(dbg->file, "%s", text);
  std::fflush(dbg->file);
  return true;
}

os::Socket connect_log_server() {
  os::Socket s = os::tcp_socket();
  if (s == os::kInvalidSocket) return s;
  uint32_t ip;
  if (!os::resolve_ipv4(LUMATUNER_LOG_SERVER_HOST, debug::kLogServerService,
                        &ip) ||
      !os::connect_ipv4(s, ip, debug::kLogServerPort)) {
    os::close_socket(s);
    return os::kInvalidSocket;
  }
  return s;
}

bool write_network(lumatuner_debug_t *dbg, const char *text) {
  if (dbg->sock == os::kInvalidSocket) {
    if (!pass_connect_gate(dbg)) return false;
    dbg->sock = connect_log_server();
    if (dbg->sock == os::kInvalidSocket) return false;
  }
  size_t len = std::strlen(text);
  if (os::send(dbg->sock, text, len) != static_cast<int64_t>(len)) {
    // The whole line goes again on the next connection.
    os::close_socket(dbg->sock);
    dbg->sock = os::kInvalidSocket;
    return false;
  }
  return true;
}

}  // namespace

bool debug::write_message(lumatuner_debug_t *dbg,
                          const lumatuner_debug_message_t *m) {
  os::MutexLock lock(dbg->sink_lock);
  // Lines queued before a disable are dropped as if written. Relaxed: the
  // flag is written under this same lock.
  if (dbg->enabled.load(std::memory_order_relaxed) == 0) return true;
  if (dbg->file_name) return write_file(dbg, m->text);
  return write_network(dbg, m->text);
}

void debug::close_sinks(lumatuner_debug_t *dbg) {
  if (dbg->file != nullptr) {
    std::fclose(dbg->file);
    dbg->file = nullptr;
  }
  if (dbg->sock != os::kInvalidSocket) {
    os::close_socket(dbg->sock);
    dbg->sock = os::kInvalidSocket;
  }
}

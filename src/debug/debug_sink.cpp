// The two sinks, a file opened for appending and a TCP connection to the
// log server, both opened lazily by the writer thread and at most once per
// connect gate. The sink lock is held only to look at or change the sink's
// state: the open, the connect and the write run outside it, each bounded
// by kSinkWaitMs.
#include <cstring>
#include <utility>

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

os::Socket connect_log_server() {
  os::Socket s = os::tcp_socket();
  if (s == os::kInvalidSocket) return s;
  // The send time-out bounds the connect as well as every send.
  os::set_int_option(s, os::Option::kSendTimeoutMs, debug::kSinkWaitMs);
  uint32_t ip;
  if (!os::resolve_ipv4(LUMATUNER_LOG_SERVER_HOST, debug::kLogServerService,
                        &ip) ||
      !os::connect_ipv4(s, ip, debug::kLogServerPort)) {
    os::close_socket(s);
    return os::kInvalidSocket;
  }
  return s;
}

// The sink the writer holds while it writes, taken out of the log's state.
struct HeldSink {
  os::File file = os::kInvalidFile;
  os::Socket sock = os::kInvalidSocket;
  bool open() const {
    return file != os::kInvalidFile || sock != os::kInvalidSocket;
  }
  void close() {
    os::close_file(file);
    os::close_socket(sock);
    file = os::kInvalidFile;
    sock = os::kInvalidSocket;
  }
};

enum class Outcome {
  kWritten,
  kWait,    // nothing written (a full pipe): keep the sink, try again later
  kBroken,  // close the sink; the line goes again on the next one
};

Outcome write_held(HeldSink &sink, const char *text) {
  size_t len = std::strlen(text);
  if (sink.file != os::kInvalidFile) {
    int64_t n = os::write_all(sink.file, text, len, debug::kSinkWaitMs);
    if (n == static_cast<int64_t>(len)) return Outcome::kWritten;
    return n == os::kIoTimeout ? Outcome::kWait : Outcome::kBroken;
  }
  // A short send means the server stopped reading or went away: the whole
  // line goes again on the next connection.
  return os::send(sink.sock, text, len) == static_cast<int64_t>(len)
             ? Outcome::kWritten
             : Outcome::kBroken;
}

}  // namespace

bool debug::write_message(lumatuner_debug_t *dbg,
                          const lumatuner_debug_message_t *m) {
  HeldSink sink;
  std::unique_ptr<char[]> open_name;
  bool connect = false;
  uint64_t epoch;
  {
    os::MutexLock lock(dbg->sink_lock);
    // Lines queued before a disable are dropped as if written. Relaxed: the
    // flag is written under this same lock.
    if (dbg->enabled.load(std::memory_order_relaxed) == 0) return true;
    epoch = dbg->sink_epoch;
    if (dbg->file_name) {
      std::swap(sink.file, dbg->file);
      if (!sink.open()) {
        if (!pass_connect_gate(dbg)) return false;
        open_name = copy_text(dbg->file_name.get());
        if (!open_name) return false;
      }
    } else {
      std::swap(sink.sock, dbg->sock);
      if (!sink.open()) {
        if (!pass_connect_gate(dbg)) return false;
        connect = true;
      }
    }
  }
  if (open_name) sink.file = os::open_append(open_name.get());
  if (connect) sink.sock = connect_log_server();
  if (!sink.open()) return false;

  Outcome outcome = write_held(sink, m->text);
  bool disabled = false;
  {
    os::MutexLock lock(dbg->sink_lock);
    if (outcome != Outcome::kBroken && dbg->sink_epoch == epoch) {
      std::swap(sink.file, dbg->file);
      std::swap(sink.sock, dbg->sock);
    }
    // Relaxed, as above.
    disabled = dbg->enabled.load(std::memory_order_relaxed) == 0;
  }
  // Whatever is still held was broken or replaced meanwhile.
  sink.close();
  return outcome == Outcome::kWritten || disabled;
}

void debug::close_sinks(lumatuner_debug_t *dbg) {
  os::close_file(dbg->file);
  dbg->file = os::kInvalidFile;
  os::close_socket(dbg->sock);
  dbg->sock = os::kInvalidSocket;
  dbg->sink_epoch++;
}

// A scripted stand-in for the platform's sockets, interfaces and clock,
// linked into a fuzz target in place of the POSIX files: the harness says
// which interfaces exist, which sockets fail to bind, and what each wait
// for readiness brings; the fake records what the code under test sends
// and checks that it closes exactly the sockets it opened.
//
// Thread safety: none; one fuzz iteration at a time on one thread.
#ifndef LUMATUNER_FUZZ_SCRIPTED_OS_H
#define LUMATUNER_FUZZ_SCRIPTED_OS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "os/os.h"

namespace scripted {

struct Datagram {
  std::vector<uint8_t> bytes;
  uint32_t from_ip = 0;
  bool error = false;  // the receive fails instead
};

struct Sent {
  lumatuner::os::Socket sock;
  uint32_t ip;
  uint16_t port;
  std::vector<uint8_t> bytes;
};

struct OpenSocket {
  lumatuner::os::Socket sock;
  uint32_t bound_ip;
  bool bound;
  bool stream = false;     // TCP
  bool connected = false;  // TCP, once connect succeeded
};

struct World {
  std::vector<lumatuner::os::Ipv4Interface> interfaces;
  // Bit i: the i-th socket made fails to bind.
  uint32_t bind_fails = 0;
  // Asked at each wait: adds datagrams to sockets' queues and returns
  // false to make the wait itself fail.
  std::function<bool(World &)> on_wait;
  // TCP: asked at each connect (false refuses it); what each receive on a
  // connected socket gets: the next piece, or 0 (closed) when none is left.
  std::function<bool(World &)> on_connect;
  std::deque<std::vector<uint8_t>> pieces;
  std::vector<uint8_t> stream_sent;  // every byte sent on TCP, in order
  uint32_t connects = 0;
  // Name resolution; none when unset.
  std::function<bool(const char *name, uint32_t *ip)> resolve;
  uint64_t now_ms = 1000000;

  // What the code did.
  std::vector<OpenSocket> open;
  std::map<lumatuner::os::Socket, std::deque<Datagram>> queued;
  std::vector<Sent> sent;
  uint32_t made = 0;
  uint32_t max_open = 0;
  uint32_t waits = 0;
};

// The world the fake serves; reset() before each run.
World &world();
void reset();
// Index into world().open of a socket, or -1.
int index_of(lumatuner::os::Socket s);

}  // namespace scripted

#endif

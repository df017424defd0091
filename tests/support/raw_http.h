// HTTP over sockets of the test's own, byte for byte as it writes them:
// for what curl would not send (half requests, pipelining, hostile
// clients) and for reading answers as they come.
#ifndef LUMATUNER_TESTS_RAW_HTTP_H
#define LUMATUNER_TESTS_RAW_HTTP_H

#include <cstddef>
#include <string>

namespace lttest {

// A connection to 127.0.0.1:port from `source` (any loopback address);
// -1 when it cannot be made.
int connect_to(int port, const char *source = "127.0.0.1");

// What comes back until the peer closes, `max` bytes have come, or
// `seconds` have passed.
std::string read_some(int fd, size_t max, int seconds);

bool send_all(int fd, const std::string &data);

// One exchange on a connection of its own; the write side closed after the
// request when `shut` is set (the gateway still answers what it read).
std::string round_trip(int port, const std::string &request,
                       size_t max = 1 << 20, int seconds = 5,
                       bool shut = false);

// A response's status line and headers, up to the blank line.
std::string head_of(const std::string &response);
// Whether the head has the header, by name in any case.
bool has_header(const std::string &head, const std::string &name);
// A header's value ("" when absent), by name in any case.
std::string header(const std::string &head, const std::string &name);
// The status code of an HTTP/1.x response; 0 when it is none.
int status_of(const std::string &response);

}  // namespace lttest

#endif

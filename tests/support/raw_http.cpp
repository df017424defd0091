/*
 * Blocking loopback TCP sockets carry raw request bytes out and collect what comes back as one
 * string. round_trip joins the steps: connect, send, close the write side if asked, read, close.
 * The remaining functions pick that string apart, with head_of's result as the input of the header
 * lookups.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>

namespace lttest {

int connect_to(int port, const char *source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  // The port is still 0 here, so the kernel picks the local one; the same struct then becomes the
  // destination.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_some(int fd, size_t max, int seconds) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  // The size is tested before each read, so the result may pass max by up to 65535 bytes.
  while (out.size() < max && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool send_all(int fd, const std::string &data) {
  size_t at = 0;
  while (at < data.size()) {
    // Without MSG_NOSIGNAL a peer that has closed would end the test process with SIGPIPE.
    ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::string round_trip(int port, const std::string &request, size_t max,
                       int seconds, bool shut) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  send_all(fd, request);
  if (shut) shutdown(fd, SHUT_WR);
  std::string out = read_some(fd, max, seconds);
  close(fd);
  return out;
}

std::string head_of(const std::string &response) {
  // The 2 keeps the last header's line end, which header() has to match.
  return response.substr(0, response.find("\r\n\r\n") + 2);
}

bool has_header(const std::string &head, const std::string &name) {
  std::string lower;
  for (char c : head)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (char &c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(key) != std::string::npos;
}

std::string header(const std::string &head, const std::string &name) {
  std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(head, m, re) ? m[1].str() : "";
}

int status_of(const std::string &response) {
  // "HTTP/1.1 200" is 12 characters long, with the code at index 9.
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

}  // namespace lttest

// Name lookup, one definition for every platform: getaddrinfo behaves the
// same on POSIX and on Winsock, and only the header that declares it
// differs.
#ifdef _WIN32
#include "os/win_io.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "os/os.h"

namespace lumatuner::os {

bool resolve_ipv4(const char *host, const char *service, uint32_t *ip) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr)
    return false;
  bool ok = false;
  if (res->ai_family == AF_INET && res->ai_addr != nullptr) {
    *ip = ntohl(
        reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    ok = true;
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace lumatuner::os

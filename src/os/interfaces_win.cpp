// The host's IPv4 addresses from GetAdaptersInfo, which lists adapters in
// the platform's order, each with its addresses and masks as dotted text.
#include <cstdlib>

#include "os/adapters_win.h"
#include "os/os.h"

namespace lumatuner::os::win {

// The first call offers room for one adapter record; when the platform
// answers that this is too small, one more call gets a buffer of the size
// it asked for. Any other failure, or a second one, means no list.
Adapters::Adapters() noexcept {
  ULONG size = sizeof(one_);
  ULONG r = GetAdaptersInfo(&one_, &size);
  if (r == NO_ERROR) {
    list_ = &one_;
    return;
  }
  if (r != ERROR_BUFFER_OVERFLOW) return;
  heap_ = static_cast<IP_ADAPTER_INFO *>(std::malloc(size));
  if (heap_ == nullptr) return;
  if (GetAdaptersInfo(heap_, &size) == NO_ERROR) list_ = heap_;
}

Adapters::~Adapters() { std::free(heap_); }

uint32_t dotted(const char *text) {
  // inet_addr answers INADDR_NONE for bad text, which is also
  // 255.255.255.255; neither is an address of this host.
  unsigned long a = inet_addr(text);
  return a == INADDR_NONE ? 0 : ntohl(a);
}

}  // namespace lumatuner::os::win

namespace lumatuner::os {

size_t ipv4_interfaces(Ipv4Interface *out, size_t max) noexcept {
  win::Adapters adapters;
  size_t n = 0;
  for (const IP_ADAPTER_INFO *a = adapters.first(); a != nullptr && n < max;
       a = a->Next) {
    for (const IP_ADDR_STRING *s = &a->IpAddressList; s != nullptr && n < max;
         s = s->Next) {
      uint32_t ip = win::dotted(s->IpAddress.String);
      if (ip == 0) continue;
      out[n++] = {ip, win::dotted(s->IpMask.String)};
    }
  }
  return n;
}

}  // namespace lumatuner::os

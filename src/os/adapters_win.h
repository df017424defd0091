// The adapter list of GetAdaptersInfo, shared by the interface listing and
// the DHCP socket's interface lookup.
#ifndef LUMATUNER_OS_ADAPTERS_WIN_H
#define LUMATUNER_OS_ADAPTERS_WIN_H

#include "os/win_io.h"
// iphlpapi.h needs the Winsock and windows.h types first.
#include <iphlpapi.h>

#include <cstdint>

namespace lumatuner::os::win {

// The host's adapters while alive; first() is null when they cannot be had.
class Adapters {
 public:
  Adapters() noexcept;
  ~Adapters();
  Adapters(const Adapters &) = delete;
  Adapters &operator=(const Adapters &) = delete;
  const IP_ADAPTER_INFO *first() const { return list_; }

 private:
  IP_ADAPTER_INFO one_;
  IP_ADAPTER_INFO *heap_ = nullptr;
  IP_ADAPTER_INFO *list_ = nullptr;
};

// A dotted-decimal address in host order; 0 for text that is none.
uint32_t dotted(const char *text);

}  // namespace lumatuner::os::win

#endif

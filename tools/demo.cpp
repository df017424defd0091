// lumatuner-demo: starts an emulated box on a loopback address and uses the
// library against it the way a host application would.
#include <cstdio>

#include "box.h"
#include "lumatuner.h"

namespace {

void print_ip(uint32_t ip) {
  std::printf("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
              ip & 255);
}

}  // namespace

int main() {
  lumabox::Box box;
  if (!box.start()) {
    std::perror("lumatuner-demo: cannot start the emulated box");
    return 1;
  }
  std::printf("emulated box %08X on ", box.device_id());
  print_ip(box.ip());
  std::printf("\n");

  lumatuner_found_device_t found[8];
  int n = lumatuner_discover_find_devices_custom(
      box.ip(), DEVICE_TYPE_ANY, DEVICE_ID_ANY, found, 8);
  if (n < 0) {
    std::printf("discovery failed\n");
    return 1;
  }
  std::printf("discovery found %d device%s\n", n, n == 1 ? "" : "s");
  for (int i = 0; i < n; i++) {
    std::printf("  device %08X type %u at ", found[i].device_id,
                found[i].device_type);
    print_ip(found[i].ip_addr);
    std::printf(" (check digit %s)\n",
                lumatuner_discover_validate_device_id(found[i].device_id)
                    ? "valid"
                    : "INVALID");
  }
  return n == 1 && found[0].device_id == box.device_id() ? 0 : 1;
}

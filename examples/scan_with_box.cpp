// A C++ host's test in miniature: starts an emulated box in-process, gives
// it an RF world of two stations, scans the first channels of the us-bcast
// plan with a callback and checks that the scan found both. A host's own
// tests start boxes the same way, shape what they receive and inject
// faults (see lumabox/box.h).
//
//   scan_with_box
//
// Exits 0 when both stations and their programs were reported.
#include <lumabox/box.h>
#include <lumatuner.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Seen {
  std::vector<std::string> events;
};

// The scan passes the extra arguments of channelscan_execute_single back
// to every call; here a Seen *.
int on_event(va_list args, const char *type, const char *text) {
  Seen *seen = va_arg(args, Seen *);
  seen->events.push_back(std::string(type) + " " + text);
  std::printf("%-8s %s\n", type, text);
  return 1;
}

bool saw(const Seen &seen, const std::string &what) {
  for (const std::string &e : seen.events)
    if (e.find(what) != std::string::npos) return true;
  return false;
}

}  // namespace

int main() {
  lumabox::RfEnvironment rf;
  rf.add_channel(57000000).program(3, "2.1", "KBOX-HD");
  rf.add_channel(69000000, "8vsb", 90, 85).program(1, "4.1", "RIVERTV");
  lumabox::BoxConfig config;
  config.rf = std::make_shared<const lumabox::RfEnvironment>(rf);
  lumabox::Box box(config);
  if (!box.start()) {
    std::perror("cannot start the emulated box");
    return 1;
  }
  std::string address = lumabox::ip_text(box.ip());
  std::printf("emulated box %08X at %s\n", box.device_id(), address.c_str());

  lumatuner_device_t *hd = lumatuner_device_create_from_str(address.c_str());
  if (!hd) return 1;
  // us-bcast channels 2 to 5: 57, 63, 69 and 79 MHz.
  const lumatuner_channel_entry_t *entry =
      lumatuner_channel_list_first(LUMATUNER_CHANNEL_MAP_US_BCAST);
  Seen seen;
  for (int i = 0; i < 4 && entry; i++)
    if (channelscan_execute_single(hd, LUMATUNER_CHANNEL_MAP_US_BCAST, &entry,
                                   on_event, &seen) <= 0)
      break;
  lumatuner_device_destroy(hd);
  box.stop();

  bool ok = saw(seen, "KBOX-HD") && saw(seen, "RIVERTV");
  std::printf("%zu events; %s\n", seen.events.size(),
              ok ? "both stations found" : "a station is missing");
  return ok ? 0 : 1;
}

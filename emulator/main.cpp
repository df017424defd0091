// lumatuner-box: runs one emulated tuner box until interrupted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lumabox/box.h"
#include "protocol/net.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: lumatuner-box [--ip A.B.C.D] [--any] [--id HEX] "
               "[--tuners N] [--model TEXT] [--version TEXT]\n"
               "       [--rf FILE] [--rf-json]\n"
               "  --ip A.B.C.D  address to answer on (default: a free "
               "127.77.x.y)\n"
               "  --any         listen on every address (hears broadcasts)\n"
               "  --id HEX      device identifier (default: derived from the "
               "address)\n"
               "  --tuners N    number of tuners (default 2)\n"
               "  --model TEXT  /sys/model (default lumatuner_atsc)\n"
               "  --version TEXT  /sys/version (default 20250115)\n"
               "  --rf FILE     what the tuners receive, as JSON (default: a "
               "built-in city)\n"
               "  --rf-json     print the built-in city as JSON and exit\n");
}

}  // namespace

int main(int argc, char **argv) {
  lumabox::BoxConfig cfg;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--ip") {
      if (!lumabox::parse_ip(value(), &cfg.ip)) {
        usage();
        return 2;
      }
    } else if (a == "--any") {
      cfg.listen_any = true;
    } else if (a == "--id") {
      cfg.device_id =
          static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 16));
    } else if (a == "--tuners") {
      cfg.tuner_count =
          static_cast<uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--model") {
      cfg.model = value();
    } else if (a == "--version") {
      cfg.version = value();
    } else if (a == "--rf") {
      auto rf = std::make_shared<lumabox::RfEnvironment>();
      std::string error;
      if (!rf->load_file(value(), &error)) {
        std::fprintf(stderr, "lumatuner-box: %s\n", error.c_str());
        return 2;
      }
      cfg.rf = rf;
    } else if (a == "--rf-json") {
      std::fputs(lumabox::RfEnvironment::city().to_json().c_str(), stdout);
      return 0;
    } else {
      usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  lumabox::Box box(cfg);
  if (!box.start()) {
    std::perror("lumatuner-box: cannot start");
    return 1;
  }
  std::printf("box %08X type %u at %s\n", box.device_id(), box.device_type(),
              lumabox::ip_text(box.ip()).c_str());
  std::fflush(stdout);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  while (!g_stop) pause();
  box.stop();
  return 0;
}

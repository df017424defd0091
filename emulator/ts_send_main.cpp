// lumatuner-ts-send: sends the emulator's transport stream to a UDP
// address, or writes it to a file, until interrupted or a count is reached.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "protocol/net.h"
#include "ts/ts_mux.h"
#include "ts/ts_source.h"

namespace {

// Set by the signal handler and polled by the wait loop in main; volatile sig_atomic_t is the type
// a handler may portably write.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void usage() {
  std::fprintf(
      stderr,
      "usage: lumatuner-ts-send [options] A.B.C.D:PORT\n"
      "       lumatuner-ts-send [options] --write FILE\n"
      "  --rate BPS        bit rate (default 19392658; 0: as fast as "
      "possible)\n"
      "  --count N         stop after N datagrams (default: until "
      "interrupted)\n"
      "  --program N,PMT,VIDEO,AUDIO,NAME  add a program (PIDs decimal or "
      "0x hex; 0: none)\n"
      "  --pattern PID     send the numbered test pattern instead\n"
      "  --file FILE       replay a transport-stream file\n"
      "  --burst N         datagrams back to back per pacing step\n"
      "  --error-every N   --drop-every N   --repeat-every N   --odd-every N\n"
      "                    faults: error bit, CC gap, repeated packet, odd-"
      "length datagram\n");
}

// Parses a whole string as an unsigned number. Base 0 lets the prefix pick the base, so "0x31"
// gives 49, "49" gives 49 and "010" gives 8. *out is written only on success.
bool parse_u64(const std::string &s, uint64_t *out) {
  char *end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // An empty string also leaves end at the terminator, so it needs its own test; the other test
  // rejects trailing text such as "12k".
  if (s.empty() || *end != '\0') return false;
  *out = v;
  return true;
}

// Splits "N,PMT,VIDEO,AUDIO,NAME" at its first four commas. *p is filled only after all four
// numbers have parsed, so a false return leaves it untouched.
bool parse_program(const std::string &s, lumabox::TsProgram *p) {
  std::string fields[5];
  size_t at = 0;
  for (int i = 0; i < 5; i++) {
    // The fifth field takes the rest of the string, so a name may contain commas:
    // "1,0x30,0x31,0x34,A,B" gives the name "A,B".
    size_t comma = i < 4 ? s.find(',', at) : std::string::npos;
    if (i < 4 && comma == std::string::npos) return false;
    fields[i] = s.substr(
        at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma + 1;
  }
  uint64_t v[4];
  // The 0xFFFF limit keeps the 16-bit casts below from dropping bits.
  for (int i = 0; i < 4; i++)
    if (!parse_u64(fields[i], &v[i]) || v[i] > 0xFFFF) return false;
  p->number = static_cast<uint16_t>(v[0]);
  p->pmt_pid = static_cast<uint16_t>(v[1]);
  p->video_pid = static_cast<uint16_t>(v[2]);
  p->audio_pid = static_cast<uint16_t>(v[3]);
  p->name = fields[4];
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  lumabox::TsSourceConfig cfg;
  std::string dest, write_file;
  uint64_t count = 0, error = 0, drop = 0, repeat = 0, odd = 0;
  bool programs_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the argument after the current option and advances i, so the main loop doesn't read it
    // again as an option. A missing value ends the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&]() -> uint64_t {
      uint64_t v;
      if (!parse_u64(value(), &v)) {
        usage();
        std::exit(2);
      }
      return v;
    };
    if (a == "--rate") {
      cfg.bit_rate = number();
    } else if (a == "--count") {
      count = number();
    } else if (a == "--program") {
      lumabox::TsProgram p;
      if (!parse_program(value(), &p)) {
        usage();
        return 2;
      }
      // The first --program replaces the configured list; later ones append to it, so two options
      // leave exactly two programs.
      if (!programs_given) cfg.mux.programs.clear();
      programs_given = true;
      cfg.mux.programs.push_back(p);
    } else if (a == "--pattern") {
      // --pattern and --file both set the content, so the later one on the command line wins.
      cfg.content = lumabox::TsContent::kPattern;
      cfg.pattern_pid = static_cast<uint16_t>(number() & 0x1FFF);
    } else if (a == "--file") {
      cfg.content = lumabox::TsContent::kFile;
      cfg.file = value();
    } else if (a == "--burst") {
      cfg.burst = static_cast<uint32_t>(number());
    } else if (a == "--error-every") {
      error = number();
    } else if (a == "--drop-every") {
      drop = number();
    } else if (a == "--repeat-every") {
      repeat = number();
    } else if (a == "--odd-every") {
      odd = number();
    } else if (a == "--write") {
      write_file = value();
    } else if (a == "-h" || a == "--help") {
      usage();
      // Anything without a leading dash is the destination, but just once; a second one falls
      // through to the usage error.
      return 0;
    } else if (dest.empty() && a[0] != '-') {
      dest = a;
    } else {
      usage();
      return 2;
    }
  }
  if (!write_file.empty()) {
    // The multiplex alone, no sockets: count datagrams (default 10 s worth).
    if (cfg.bit_rate > 0) cfg.mux.bit_rate = cfg.bit_rate;
    // A datagram carries 7 packets of 188 bytes, 1316 in all. At 19392658 bit/s, ten seconds come
    // to 193926580 / 10528 = 18420 datagrams.
    if (count == 0) count = cfg.mux.bit_rate * 10 / (1316 * 8);
    lumabox::TsMux mux(cfg.mux);
    std::ofstream out(write_file, std::ios::binary);
    uint8_t packet[lumabox::kTsPacketBytes];
    // Counts packets, seven per datagram. A file that can't be opened or a failed write clears the
    // stream state, which ends the loop and gives status 1.
    for (uint64_t i = 0; i < count * 7 && out; i++) {
      mux.next_packet(packet);
      out.write(reinterpret_cast<const char *>(packet), sizeof(packet));
    }
    return out ? 0 : 1;
  }
  size_t colon = dest.rfind(':');
  uint64_t port = 0;
  // The order matters: the colon is checked before substr uses its position, and the port's range
  // before the cast to 16 bits. A missing destination has no colon and ends here too.
  if (colon == std::string::npos ||
      !lumabox::parse_ip(dest.substr(0, colon), &cfg.ip) ||
      !parse_u64(dest.substr(colon + 1), &port) || port == 0 || port > 65535) {
    usage();
    return 2;
  }
  cfg.port = static_cast<uint16_t>(port);
  cfg.limit = count;
  lumabox::TsSource source(cfg);
  source.faults().error_every = static_cast<uint32_t>(error);
  source.faults().drop_every = static_cast<uint32_t>(drop);
  source.faults().repeat_every = static_cast<uint32_t>(repeat);
  source.faults().odd_every = static_cast<uint32_t>(odd);
  if (!source.start()) {
    std::fprintf(stderr, "lumatuner-ts-send: cannot send to %s\n",
                 dest.c_str());
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Ends on a signal or when the source reports it is done; either is noticed at the next 50 ms
  // poll.
  while (!g_stop && !source.done())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  source.stop();
  lumabox::TsSent s = source.sent();
  std::printf("sent %llu datagrams (%llu bytes), checksum %016llx\n",
              static_cast<unsigned long long>(s.datagrams),
              static_cast<unsigned long long>(s.bytes),
              static_cast<unsigned long long>(s.checksum));
  return 0;
}

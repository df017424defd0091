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
#include <utility>

#include "exit_codes.h"
#include "protocol/net.h"
#include "ts/ts_mux.h"
#include "ts/ts_source.h"

namespace {

using lumabox::kExitNotStarted;
using lumabox::kExitOk;
using lumabox::kExitUsage;

// The handler does nothing but set this flag, and the loop in send_stream polls it. volatile makes
// each turn of that loop read it afresh, and sig_atomic_t keeps the write whole when a signal
// lands in between.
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

// Base 0 lets the prefix choose the base: "49" and "0x31" both give 49, while "010" is octal and
// gives 8. *out is written only on success.
bool parse_u64(const std::string &s, uint64_t *out) {
  char *end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // Empty text needs its own test, since strtoull leaves end at the terminating NUL there as well.
  // Otherwise end must have reached the NUL, so "12x" fails.
  if (s.empty() || *end != '\0') return false;
  *out = v;
  return true;
}

// Splits at the first four commas and leaves the rest to the name, which may hold commas itself:
// "3,0x30,0x31,0x34,News,Local" gives number 3, PIDs 48, 49 and 52, and the name "News,Local".
bool parse_program(const std::string &s, lumabox::TsProgram *p) {
  std::string fields[5];
  size_t at = 0;
  for (int i = 0; i < 5; i++) {
    size_t comma = i < 4 ? s.find(',', at) : std::string::npos;
    if (i < 4 && comma == std::string::npos) return false;
    fields[i] = s.substr(
        at, comma == std::string::npos ? std::string::npos : comma - at);
    // After the last field comma is npos and the sum wraps to 0, which nothing reads because the
    // loop ends there.
    at = comma + 1;
  }
  // All four numbers are checked before *p is touched, so a bad field leaves it as it was.
  uint64_t v[4];
  for (int i = 0; i < 4; i++)
    if (!parse_u64(fields[i], &v[i]) || v[i] > 0xFFFF) return false;
  p->number = static_cast<uint16_t>(v[0]);
  p->pmt_pid = static_cast<uint16_t>(v[1]);
  p->video_pid = static_cast<uint16_t>(v[2]);
  p->audio_pid = static_cast<uint16_t>(v[3]);
  p->name = fields[4];
  return true;
}

// The command line: the source's configuration, where it goes, and the
// faults to put in.
struct Arguments {
  lumabox::TsSourceConfig cfg;
  std::string dest, write_file;
  // 0 means not given. For count that is no limit when sending, but a length worked out from the
  // bit rate when writing a file.
  uint64_t count = 0, error = 0, drop = 0, repeat = 0, odd = 0;
};

// One option and its value; false for an option not known or a value
// not of its kind.
bool take_option(const std::string &name, const std::string &text,
                 Arguments *out, bool *programs_given) {
  lumabox::TsSourceConfig &cfg = out->cfg;
  if (name == "--program") {
    lumabox::TsProgram p;
    if (!parse_program(text, &p)) return false;
    // The first --program replaces the built-in ones; the next add to it.
    if (!*programs_given) cfg.mux.programs.clear();
    *programs_given = true;
    cfg.mux.programs.push_back(p);
    return true;
  }
  if (name == "--file") {
    cfg.content = lumabox::TsContent::kFile;
    cfg.file = text;
    return true;
  }
  if (name == "--write") {
    out->write_file = text;
    return true;
  }
  // The options that take free text have returned by now; each one below needs a number.
  uint64_t v = 0;
  if (!parse_u64(text, &v)) return false;
  if (name == "--rate") {
    cfg.bit_rate = v;
  } else if (name == "--count") {
    out->count = v;
  } else if (name == "--pattern") {
    cfg.content = lumabox::TsContent::kPattern;
    // A PID has 13 bits, so higher bits are dropped: 0x2031 becomes 0x0031.
    cfg.pattern_pid = static_cast<uint16_t>(v & 0x1FFF);
  } else if (name == "--burst") {
    cfg.burst = static_cast<uint32_t>(v);
  } else if (name == "--error-every") {
    out->error = v;
  } else if (name == "--drop-every") {
    out->drop = v;
  } else if (name == "--repeat-every") {
    out->repeat = v;
  } else if (name == "--odd-every") {
    out->odd = v;
  } else {
    return false;
  }
  return true;
}

// kHelp and kBad both print the usage and differ in the exit code.
enum class Parsed { kRun, kHelp, kBad };

// Reads argv into *out; the usage is the caller's to print.
Parsed parse_arguments(int argc, char **argv, Arguments *out) {
  bool programs_given = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return Parsed::kHelp;
    // Only the first bare word is the destination. A second one goes on to take_option, which
    // knows no such name, and so ends in kBad.
    if (a[0] != '-' && out->dest.empty()) {
      out->dest = a;
      continue;
    }
    // The argc test must come first, as ++i steps onto the option's value. That step also keeps
    // the value from being read as an option or a destination.
    if (i + 1 >= argc || !take_option(a, argv[++i], out, &programs_given))
      return Parsed::kBad;
  }
  return Parsed::kRun;
}

// The multiplex alone, no sockets: count datagrams' worth of packets
// (default 10 s) into the file.
int write_stream(Arguments args) {
  lumabox::TsSourceConfig &cfg = args.cfg;
  // A rate of 0 has no meaning for a file's clock, so the multiplex then keeps its own rate.
  if (cfg.bit_rate > 0) cfg.mux.bit_rate = cfg.bit_rate;
  // A datagram is 7 packets of 188 bytes, 1316 in all. At 19392658 bit/s this gives 193926580 /
  // 10528 = 18420 datagrams.
  if (args.count == 0) args.count = cfg.mux.bit_rate * 10 / (1316 * 8);
  lumabox::TsMux mux(cfg.mux);
  std::ofstream out(args.write_file, std::ios::binary);
  uint8_t packet[lumabox::kTsPacketBytes];
  // Testing out ends the loop at the first failed write; a file that did not open gets no packets
  // and leads to kExitNotStarted.
  for (uint64_t i = 0; i < args.count * 7 && out; i++) {
    mux.next_packet(packet);
    out.write(reinterpret_cast<const char *>(packet), sizeof(packet));
  }
  return out ? kExitOk : kExitNotStarted;
}

// Sends to A.B.C.D:PORT until the count or a stop signal, then says what
// went.
int send_stream(Arguments args) {
  lumabox::TsSourceConfig &cfg = args.cfg;
  // A missing destination is caught here too: empty text has no colon, so the usage is printed.
  size_t colon = args.dest.rfind(':');
  uint64_t port = 0;
  if (colon == std::string::npos ||
      !lumabox::parse_ip(args.dest.substr(0, colon), &cfg.ip) ||
      !parse_u64(args.dest.substr(colon + 1), &port) || port == 0 ||
      port > 65535) {
    usage();
    return kExitUsage;
  }
  cfg.port = static_cast<uint16_t>(port);
  cfg.limit = args.count;
  lumabox::TsSource source(cfg);
  // The faults are set before start(), so they are in place when sending begins.
  source.faults().error_every = static_cast<uint32_t>(args.error);
  source.faults().drop_every = static_cast<uint32_t>(args.drop);
  source.faults().repeat_every = static_cast<uint32_t>(args.repeat);
  source.faults().odd_every = static_cast<uint32_t>(args.odd);
  if (!source.start()) {
    std::fprintf(stderr, "lumatuner-ts-send: cannot send to %s\n",
                 args.dest.c_str());
    return kExitNotStarted;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while (!g_stop && !source.done())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Reached after a signal and after a full count alike; the totals are read only once the source
  // has been stopped.
  source.stop();
  lumabox::TsSent s = source.sent();
  std::printf("sent %llu datagrams (%llu bytes), checksum %016llx\n",
              static_cast<unsigned long long>(s.datagrams),
              static_cast<unsigned long long>(s.bytes),
              static_cast<unsigned long long>(s.checksum));
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Arguments args;
  switch (parse_arguments(argc, argv, &args)) {
    case Parsed::kHelp:
      usage();
      return kExitOk;
    case Parsed::kBad:
      usage();
      return kExitUsage;
    case Parsed::kRun:
      break;
  }
  // --write wins over a destination given with it, which is then not even parsed.
  if (!args.write_file.empty()) return write_stream(std::move(args));
  return send_stream(std::move(args));
}

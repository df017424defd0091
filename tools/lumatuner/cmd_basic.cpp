// discover, get, set, status, plot, upgrade, channels and dhcp.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "common.h"
#include "progress.h"

namespace lt {

namespace {

using json = nlohmann::ordered_json;

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sleeps up to ms, returning early (true) when a stop was asked for.
bool sleep_or_stop(int ms) {
  // Sleeps in 50 ms steps, so a stop is noticed after about one step; the length is rounded up,
  // 120 ms becoming 150.
  for (int waited = 0; waited < ms; waited += 50) {
    if (stop_requested()) return true;
    sleep_ms(50);
  }
  return stop_requested();
}

Device open_or_complain(const std::string &text) {
  std::string why;
  Device hd = open_device(text, &why);
  if (!hd) error("%s", why.c_str());
  return hd;
}

void no_answer(lumatuner_device_t *hd, const std::string &device) {
  (void)hd;
  error("%s: no answer from the box", device.c_str());
}

// The box's error text for a variable, asked again after a refusal.
std::string refusal_text(lumatuner_device_t *hd, const std::string &name) {
  // The status and plot calls give a code but no text, hence this second request. If the box now
  // answers, or gives no text, the result is just "refused".
  char *value = nullptr;
  char *err = nullptr;
  if (lumatuner_device_get_var(hd, name.c_str(), &value, &err) == 0 && err)
    return err;
  return "refused";
}

void print_value(FILE *out, const char *value) {
  std::fputs(value, out);
  // Adds the newline only when the value lacks one; the n == 0 test also keeps value[n - 1] inside
  // the string.
  size_t n = std::strlen(value);
  if (n == 0 || value[n - 1] != '\n') std::fputc('\n', out);
}

}  // namespace

// A negative count is a failure to search, while 0 means nobody answered. The latter is reported
// after the output, so JSON readers still get an empty devices array along with kExitUnreachable.
int cmd_discover(const DiscoverOptions &o, FILE *out) {
  constexpr int kMax = 64;
  lumatuner_found_device_t found[kMax];
  int n =
      lumatuner_discover_find_devices_custom(o.ip, o.type, o.id, found, kMax);
  if (n < 0) {
    error("discovery failed (no usable network interface or socket)");
    return kExitFailed;
  }
  if (o.json) {
    json list = json::array();
    for (int i = 0; i < n; i++)
      list.push_back({{"id", hex_id(found[i].device_id)},
                      {"id_valid", lumatuner_discover_validate_device_id(
                                       found[i].device_id) == 1},
                      {"type", found[i].device_type},
                      {"ip", ip_text(found[i].ip_addr)}});
    json j;
    j["devices"] = list;
    std::fprintf(out, "%s\n", j.dump(2).c_str());
  } else {
    for (int i = 0; i < n; i++)
      std::fprintf(
          out, "%s  type %u  at %s  (check digit %s)\n",
          hex_id(found[i].device_id).c_str(), found[i].device_type,
          ip_text(found[i].ip_addr).c_str(),
          lumatuner_discover_validate_device_id(found[i].device_id) == 1
              ? "valid"
              : "INVALID");
  }
  if (n == 0) {
    error("no box answered%s%s", o.ip ? " at " : "",
          o.ip ? ip_text(o.ip).c_str() : "");
    return kExitUnreachable;
  }
  return kExitOk;
}

// "status" on tuner 1 becomes "/tuner1/status"; a name with a leading slash, such as
// "/tuner0/status", is taken as it stands, whatever the tuner.
std::string variable_name(const std::string &name, uint32_t tuner) {
  if (!name.empty() && name[0] == '/') return name;
  return "/tuner" + std::to_string(tuner) + "/" + name;
}

int cmd_getset(const GetSetOptions &o) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  std::string name =
      variable_name(o.name, lumatuner_device_get_tuner(hd.get()));
  char *value = nullptr;
  char *err = nullptr;
  // Both calls share one set of results: positive with the value to print, 0 for a refusal with
  // the box's error text, negative for no answer. After a set, the printed value is what the call
  // returned, not o.value.
  int r = o.set
              ? lumatuner_device_set_var(hd.get(), name.c_str(),
                                         o.value.c_str(), &value, &err)
              : lumatuner_device_get_var(hd.get(), name.c_str(), &value, &err);
  if (r > 0) {
    print_value(stdout, value ? value : "");
  } else if (r == 0) {
    std::fprintf(stderr, "%s\n", err ? err : "ERROR: refused");
  } else {
    no_answer(hd.get(), o.device);
  }
  return exit_of(r);
}

namespace {

// One graded reading, shared by the JSON and the text output so that both list the same three in
// the same order.
struct Figure {
  const char *label;
  const char *key;
  uint32_t value;
  uint32_t color;
};

std::vector<Figure> figures(const lumatuner_tuner_status_t &s) {
  return {{"signal strength", "ss", s.ss,
           lumatuner_device_get_tuner_status_ss_color(&s)},
          {"signal quality", "snq", s.snq,
           lumatuner_device_get_tuner_status_snq_color(&s)},
          {"symbol quality", "seq", s.seq,
           lumatuner_device_get_tuner_status_seq_color(&s)}};
}

// dump() without an indent keeps the object on one line, so watching prints one JSON object per
// line; ordered_json keeps the keys in the order set here.
std::string status_json(lumatuner_device_t *hd,
                        const lumatuner_tuner_status_t &s) {
  json j;
  j["device"] = lumatuner_device_get_name(hd);
  j["channel"] = s.ch_text;
  j["lock"] = s.lock_text;
  j["locked"] = s.locked != 0;
  j["unusable"] = s.lock_unusable != 0;
  j["signal"] = s.has_signal != 0;
  for (const Figure &f : figures(s)) {
    j[f.key] = f.value;
    j[std::string(f.key) + "_color"] = color_word(f.color);
  }
  j["bps"] = s.bps;
  j["pps"] = s.pps;
  return j.dump();
}

std::vector<std::string> status_lines(lumatuner_device_t *hd,
                                      const lumatuner_tuner_status_t &s,
                                      bool ansi) {
  std::vector<std::string> lines;
  char buf[256];
  // The first true flag picks the suffix: locked adds nothing, and "no signal" appears only when
  // none of the three is set.
  std::snprintf(buf, sizeof(buf), "%s  channel %s  lock %s%s",
                lumatuner_device_get_name(hd), s.ch_text, s.lock_text,
                s.locked          ? ""
                : s.lock_unusable ? " (unusable)"
                : s.has_signal    ? " (signal, no lock)"
                                  : " (no signal)");
  lines.push_back(buf);
  for (const Figure &f : figures(s)) {
    // White is the colour taken to mean not graded; such a reading is printed without colour even
    // when ansi is set.
    bool graded = f.color != LUMATUNER_COLOR_WHITE;
    std::snprintf(buf, sizeof(buf), "%3u  %s", f.value,
                  graded ? color_word(f.color) : "(not graded)");
    // Kept in a string of its own because buf is reused for the label below.
    std::string graded_text = paint(buf, f.color, ansi && graded);
    std::snprintf(buf, sizeof(buf), "  %-16s ", f.label);
    lines.push_back(buf + graded_text);
  }
  std::snprintf(buf, sizeof(buf), "  %-16s %u bit/s, %u packets/s", "rate",
                s.bps, s.pps);
  lines.push_back(buf);
  return lines;
}

}  // namespace

// Prints one reading, or one about every second until a stop. A refusal or a missing answer ends
// the watch too, with its own exit code.
int cmd_status(const StatusOptions &o, FILE *out) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  if (o.watch) install_stop_signals();
  bool ansi = !o.json && color_on(fileno(out));
  // Redrawing over the last frame needs a terminal; a text watch into a file or pipe gets frame
  // after frame, parted by blank lines.
  bool in_place = o.watch && !o.json && is_terminal(fileno(out));
  size_t drawn = 0;
  for (;;) {
    lumatuner_tuner_status_t s;
    int r = lumatuner_device_get_tuner_status(hd.get(), &s);
    if (r == 0) {
      std::fprintf(
          stderr, "%s\n",
          refusal_text(
              hd.get(),
              variable_name("status", lumatuner_device_get_tuner(hd.get())))
              .c_str());
      return kExitRefused;
    }
    if (r < 0) {
      no_answer(hd.get(), o.device);
      return kExitUnreachable;
    }
    if (o.json) {
      std::fprintf(out, "%s\n", status_json(hd.get(), s).c_str());
    } else {
      std::vector<std::string> lines = status_lines(hd.get(), s, ansi);
      std::string text;
      // Moves the cursor up over the previous frame: status_lines gives five lines, so from the
      // second frame on this is ESC[5A. The erase code after each line then removes what is left
      // of a longer old one.
      if (in_place && drawn) text += "\033[" + std::to_string(drawn) + "A";
      for (const std::string &l : lines)
        text += "\r" + l + (in_place ? "\033[K\n" : "\n");
      if (o.watch && !in_place) text += "\n";
      std::fputs(text.c_str(), out);
      drawn = lines.size();
    }
    // Without this, output into a pipe would sit in the buffer while the watch goes on.
    std::fflush(out);
    if (!o.watch || sleep_or_stop(1000)) break;
  }
  return kExitOk;
}

int cmd_plot(const PlotOptions &o, FILE *out) {
  Device hd = open_or_complain(o.device);
  if (!hd) return kExitUsage;
  std::vector<lumatuner_plot_sample_t> points;
  for (int i = 0; i < o.reads; i++) {
    lumatuner_plot_sample_t *samples = nullptr;
    size_t count = 0;
    int r = lumatuner_device_get_tuner_plotsample(hd.get(), &samples, &count);
    if (r == 0) {
      std::fprintf(
          stderr, "%s\n",
          refusal_text(
              hd.get(),
              variable_name("plotsample", lumatuner_device_get_tuner(hd.get())))
              .c_str());
      return kExitRefused;
    }
    if (r < 0) {
      no_answer(hd.get(), o.device);
      return kExitUnreachable;
    }
    // Copied before the next read, so the points don't depend on how long the library keeps its
    // buffer.
    points.insert(points.end(), samples, samples + count);
  }
  if (points.empty()) {
    error("%s: the tuner gave no plot samples (is it tuned?)",
          o.device.c_str());
    return kExitRefused;
  }
  // Braille cells: two dots across, four down; values from -2048 to 2047.
  const int dots_x = o.width * 2, dots_y = o.height * 4;
  std::vector<uint8_t> cells(static_cast<size_t>(o.width * o.height), 0);
  // Indexed by dot row, then dot column within the cell. The values are the bits that Unicode's
  // braille block gives those dots; the bottom row breaks the pattern of the upper three with 0x40
  // and 0x80.
  static const uint8_t bit[4][2] = {
      {0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  // Upper runs left to right and lower bottom to top, so the second is subtracted from 2047. With
  // width 40 and height 20 the grid is 80 by 80 dots, and a sample of upper 52, lower 0 falls on x
  // 41, y 39.
  for (const lumatuner_plot_sample_t &p : points) {
    int x = static_cast<int>((p.upper + 2048.0) / 4096.0 * dots_x);
    int y = static_cast<int>((2047.0 - p.lower) / 4096.0 * dots_y);
    if (x < 0 || y < 0 || x >= dots_x || y >= dots_y) continue;
    // For x 41, y 39 at width 40 this is cell 9 * 40 + 20 = 380 and bit[3][1], 0x80. Samples on
    // the same dot merge.
    cells[static_cast<size_t>(y / 4 * o.width + x / 2)] |= bit[y % 4][x % 2];
  }
  std::string text =
      "+" + std::string(static_cast<size_t>(o.width), '-') + "+\n";
  for (int row = 0; row < o.height; row++) {
    text += "|";
    for (int col = 0; col < o.width; col++) {
      unsigned cp = 0x2800u + cells[static_cast<size_t>(row * o.width + col)];
      // Axes are drawn only through empty cells, so they do not hide a sample.
      if (cells[static_cast<size_t>(row * o.width + col)] == 0) {
        bool axis_x = row == o.height / 2, axis_y = col == o.width / 2;
        text += axis_x && axis_y ? "+" : axis_x ? "-" : axis_y ? "|" : " ";
        continue;
      }
      // Encodes the code point as three UTF-8 bytes, which fits the whole braille block: 0x2880
      // becomes E2 A2 80.
      text += static_cast<char>(0xE0 | (cp >> 12));
      text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    text += "|\n";
  }
  text += "+" + std::string(static_cast<size_t>(o.width), '-') + "+\n";
  std::fputs(text.c_str(), out);
  std::fprintf(out, "%zu samples of %s\n", points.size(),
               lumatuner_device_get_name(hd.get()));
  // The file gets the samples of all reads at their own coordinates rather than in cells; y is
  // negated since SVG's y axis points down.
  if (!o.svg.empty()) {
    FILE *f = std::fopen(o.svg.c_str(), "w");
    if (!f) {
      error("%s: %s", o.svg.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    std::fprintf(f,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"512\" "
                 "height=\"512\" viewBox=\"-2048 -2048 4096 4096\">\n"
                 "<title>Constellation of %s</title>\n"
                 "<rect x=\"-2048\" y=\"-2048\" width=\"4096\" "
                 "height=\"4096\" fill=\"#101418\"/>\n"
                 "<line x1=\"-2048\" y1=\"0\" x2=\"2048\" y2=\"0\" "
                 "stroke=\"#506070\" stroke-width=\"8\"/>\n"
                 "<line x1=\"0\" y1=\"-2048\" x2=\"0\" y2=\"2048\" "
                 "stroke=\"#506070\" stroke-width=\"8\"/>\n"
                 "<g fill=\"#40e070\">\n",
                 lumatuner_device_get_name(hd.get()));
    for (const lumatuner_plot_sample_t &p : points)
      std::fprintf(f, "<circle cx=\"%d\" cy=\"%d\" r=\"24\"/>\n", p.upper,
                   -p.lower);
    std::fprintf(f, "</g>\n</svg>\n");
    // Closing flushes the buffer, so a full disk may show only here.
    if (std::fclose(f) != 0) {
      error("%s: %s", o.svg.c_str(), std::strerror(errno));
      return kExitFailed;
    }
  }
  return kExitOk;
}

namespace {

// State for upload_read. File and bar are borrowed, and cmd_upgrade fills the fields by position,
// so their order matters.
struct UploadCookie {
  FILE *file;
  uint64_t sent = 0;
  uint64_t total = 0;
  ProgressBar *bar;
};

// Read function of the stream the library uploads from; being called as the stream is refilled, it
// can move the progress bar along the way. 0 tells stdio that the file has ended, -1 that reading
// failed; bytes already read are passed on first.
ssize_t upload_read(void *c, char *buf, size_t size) {
  auto *u = static_cast<UploadCookie *>(c);
  size_t n = std::fread(buf, 1, size, u->file);
  u->sent += n;
  char text[96];
  std::snprintf(text, sizeof(text), "%llu of %llu bytes",
                static_cast<unsigned long long>(u->sent),
                static_cast<unsigned long long>(u->total));
  u->bar->draw(u->sent, u->total, text, u->sent == u->total);
  if (n == 0 && std::ferror(u->file)) return -1;
  return static_cast<ssize_t>(n);
}

}  // namespace

int cmd_upgrade(const UpgradeOptions &o) {
  FILE *file = std::fopen(o.file.c_str(), "rb");
  if (!file) {
    error("%s: %s", o.file.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  // The size is needed up front as the total for the bar; the rewind lets upload_read start at the
  // first byte.
  std::fseek(file, 0, SEEK_END);
  long size = std::ftell(file);
  std::rewind(file);
  // ftell gives -1 on failure, so that case stops here as well.
  if (size <= 0) {
    std::fclose(file);
    error("%s: empty file, nothing to upload", o.file.c_str());
    return kExitUsage;
  }
  Device hd = open_or_complain(o.device);
  if (!hd) {
    std::fclose(file);
    return kExitUsage;
  }
  ProgressBar bar;
  UploadCookie cookie{file, 0, static_cast<uint64_t>(size), &bar};
  // Without a close function, closing the stream leaves file open, so it is closed separately and
  // after it; without a seek function, the stream can only be read forward.
  cookie_io_functions_t io{upload_read, nullptr, nullptr, nullptr};
  FILE *stream = fopencookie(&cookie, "r", io);
  if (!stream) {
    std::fclose(file);
    error("cannot read %s", o.file.c_str());
    return kExitFailed;
  }
  setvbuf(stream, nullptr, _IOFBF, 4096);
  std::printf("uploading %s (%ld bytes) to %s\n", o.file.c_str(), size,
              o.device.c_str());
  std::fflush(stdout);
  int r = lumatuner_device_upgrade(hd.get(), stream);
  std::fclose(stream);
  std::fclose(file);
  bar.clear();
  if (r > 0)
    std::printf("accepted: the box took the %ld-byte image\n", size);
  else if (r == 0)
    std::printf("refused: the box turned the image down\n");
  else
    no_answer(hd.get(), o.device);
  return exit_of(r);
}

// Has three modes: look up a frequency, look up a channel number, or list whole plans. A frequency
// wins when both are given, and the channel is then not even checked. A lookup without a match
// still prints its JSON, with an empty list, before it returns kExitRefused.
int cmd_channels(const ChannelsOptions &o, FILE *out) {
  uint32_t mask = 0;
  for (const PlanName &p : plan_names()) mask |= p.map;
  std::string why;
  if (!o.map.empty() && !parse_plan_list(o.map, &mask, &why)) {
    error("--map: %s", why.c_str());
    return kExitUsage;
  }
  if (!o.frequency.empty()) {
    uint32_t hz = 0;
    if (!parse_frequency(o.frequency, &hz)) {
      error("--frequency: \"%s\" is not a frequency (Hz, or with k, M, G)",
            o.frequency.c_str());
      return kExitUsage;
    }
    json list = json::array();
    std::string text;
    for (const PlanName &p : plan_names()) {
      if (!(mask & p.map)) continue;
      uint8_t n = lumatuner_channel_frequency_to_number(p.map, hz);
      if (!n) continue;
      uint32_t exact = lumatuner_channel_number_to_frequency(p.map, n);
      list.push_back({{"map", p.name}, {"number", n}, {"frequency", exact}});
      text += std::string(p.name) + ":" + std::to_string(n) + "  " +
              std::to_string(exact) + " Hz\n";
    }
    if (o.json) {
      json j;
      j["frequency"] = hz;
      j["channels"] = list;
      std::fprintf(out, "%s\n", j.dump(2).c_str());
    } else {
      std::fputs(text.c_str(), out);
    }
    if (list.empty()) {
      error("no channel of %s at %u Hz",
            o.map.empty() ? "any plan" : o.map.c_str(), hz);
      return kExitRefused;
    }
    return kExitOk;
  }
  if (!o.channel.empty()) {
    std::string number = o.channel;
    size_t colon = number.find(':');
    // In "us-cable:5" the part before the colon replaces whatever mask --map gave.
    if (colon != std::string::npos) {
      if (!parse_plan_list(number.substr(0, colon), &mask, &why)) {
        error("--channel: %s", why.c_str());
        return kExitUsage;
      }
      number = number.substr(colon + 1);
    }
    // std::stoul throws on text without digits and on overflow; the digit test and the limit of
    // three characters rule out both before it runs. "007" passes as 7, "0" and "256" are refused.
    bool digits = !number.empty() && number.size() <= 3;
    for (char c : number) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(number) < 1 || std::stoul(number) > 255) {
      error(
          "--channel: \"%s\" is not a channel number (1 to 255, or "
          "PLAN:N)",
          o.channel.c_str());
      return kExitUsage;
    }
    uint8_t n = static_cast<uint8_t>(std::stoul(number));
    json list = json::array();
    std::string text;
    for (const PlanName &p : plan_names()) {
      if (!(mask & p.map)) continue;
      uint32_t hz = lumatuner_channel_number_to_frequency(p.map, n);
      if (!hz) continue;
      list.push_back({{"map", p.name}, {"number", n}, {"frequency", hz}});
      text += std::string(p.name) + ":" + std::to_string(n) + "  " +
              std::to_string(hz) + " Hz\n";
    }
    if (o.json) {
      json j;
      j["channel"] = n;
      j["channels"] = list;
      std::fprintf(out, "%s\n", j.dump(2).c_str());
    } else {
      std::fputs(text.c_str(), out);
    }
    if (list.empty()) {
      error("no plan has channel %u", n);
      return kExitRefused;
    }
    return kExitOk;
  }
  json plans = json::array();
  for (const PlanName &p : plan_names()) {
    if (!(mask & p.map)) continue;
    json chans = json::array();
    // Text goes out while the plans are walked; JSON is gathered and printed once at the end, as
    // it has to be one document.
    if (!o.json)
      std::fprintf(out, "%s: %u channels\n", p.name,
                   lumatuner_channel_list_total_count(p.map));
    for (const lumatuner_channel_entry_t *e =
             lumatuner_channel_list_first(p.map);
         e; e = lumatuner_channel_list_next(p.map, e)) {
      unsigned n = lumatuner_channel_entry_channel_number(e);
      uint32_t hz = lumatuner_channel_entry_frequency(e);
      if (o.json)
        chans.push_back({{"number", n}, {"frequency", hz}});
      else
        std::fprintf(out, "  %-14s %10u Hz\n", lumatuner_channel_entry_name(e),
                     hz);
    }
    if (o.json) plans.push_back({{"map", p.name}, {"channels", chans}});
  }
  if (o.json) {
    json j;
    j["plans"] = plans;
    std::fprintf(out, "%s\n", j.dump(2).c_str());
  }
  return kExitOk;
}

int cmd_dhcp(const DhcpOptions &o) {
  // The address is held with its first octet on top, so the upper 16 bits must be 169 (0xA9) and
  // 254 (0xFE). 0 stands for every interface and skips the test.
  if (o.bind != 0 && (o.bind >> 16) != 0xA9FEu) {
    error("--bind: %s is not a link-local address (169.254.0.0/16)",
          ip_text(o.bind).c_str());
    return kExitUsage;
  }
  // Installed before the responder starts, so that Ctrl-C ends the loop below and the responder is
  // destroyed in order.
  install_stop_signals();
  lumatuner_dhcp_t *dhcp = lumatuner_dhcp_create(o.bind);
  if (!dhcp) {
    error(
        "cannot start the DHCP responder: it needs the privilege to bind "
        "UDP port 67, a port nobody else holds%s",
        o.bind ? ", and an address of one of this host's interfaces" : "");
    return kExitFailed;
  }
  std::printf(
      "answering DHCP requests of boxes (hardware addresses 02:4c:54:...) "
      "%s%s; Ctrl-C stops\n",
      o.bind ? "on the link of " : "on every interface",
      o.bind ? ip_text(o.bind).c_str() : "");
  std::fflush(stdout);
  while (!sleep_or_stop(1000)) {
  }
  lumatuner_dhcp_destroy(dhcp);
  std::printf("stopped\n");
  return kExitOk;
}

}  // namespace lt

// The fault matrix: every fault the emulated box can be given, against
// every kind of operation that talks to a box. One test per fault walks
// all the operations, each against a fresh box, and checks the result, the
// time taken and the shape of what was logged; the row is printed, and the
// whole matrix runs a second time with a signal timer interrupting the
// calling thread every 100 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lumabox/box.h"
#include "lumabox/firmware_image.h"
#include "lumatuner.h"
#include "support/log_file.h"
#include "support/netns.h"
#include "support/signals.h"

namespace {

// What one operation needs: the box, a session and a handle made before
// the fault was armed, and the log that both write to.
struct Cell {
  lumabox::Box &box;
  lttest::LogFile &log;
  lumatuner_control_t *cs;
  lumatuner_device_t *hd;
};

struct Operation {
  const char *name;
  // Run before the fault is armed.
  std::function<void(Cell &)> setup;
  // Returns 1, 0 or -1 as the API does.
  std::function<int(Cell &)> act;
  bool needs_broadcast;
};

int one_of(int r) { return r > 0 ? 1 : r == 0 ? 0 : -1; }

std::string ip_dotted(uint32_t ip) {
  char buf[20];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
                (ip >> 8) & 255, ip & 255);
  return buf;
}

// A handle made from text reaches its box when it learns its identifier.
int create_and_reach(Cell &c, const std::string &text) {
  lumatuner_device_t *hd = lumatuner_device_create_from_str(text.c_str());
  if (hd == nullptr) return -1;
  lumatuner_device_set_debug(hd, c.log.get());
  int r = lumatuner_device_get_device_id(hd) == c.box.device_id() ? 1 : -1;
  lumatuner_device_destroy(hd);
  return r;
}

int continue_scan(va_list, const char *, const char *) { return 1; }

void tune(Cell &c) {
  lumatuner_device_set_tuner_channel(c.hd, "auto:177000000");
}

std::vector<Operation> operations() {
  auto nothing = [](Cell &) {};
  return {
      {"get", nothing,
       [](Cell &c) {
         char *v = nullptr;
         return one_of(lumatuner_control_get(c.cs, "/sys/model", &v, nullptr));
       },
       false},
      {"set", nothing,
       [](Cell &c) {
         return one_of(lumatuner_control_set(c.cs, "/tuner0/channelmap",
                                             "us-bcast", nullptr, nullptr));
       },
       false},
      {"send_recv", nothing,
       [](Cell &c) {
         lumatuner_pkt_t *tx = lumatuner_pkt_create();
         lumatuner_pkt_t *rx = lumatuner_pkt_create();
         const char name[] = "/sys/model";
         lumatuner_pkt_write_u8(tx, TAG_VAR_NAME);
         lumatuner_pkt_write_var_length(tx, sizeof(name));
         lumatuner_pkt_write_mem(tx, name, sizeof(name));
         int r =
             lumatuner_control_send_recv(c.cs, tx, rx, FRAME_GETSET_REQUEST);
         lumatuner_pkt_destroy(tx);
         lumatuner_pkt_destroy(rx);
         return one_of(r);
       },
       false},
      {"upgrade", nothing,
       [](Cell &c) {
         std::vector<uint8_t> image = lumabox::make_firmware_image(8192);
         FILE *f = std::tmpfile();
         std::fwrite(image.data(), 1, image.size(), f);
         std::rewind(f);
         int r = lumatuner_control_upgrade(c.cs, f);
         std::fclose(f);
         return one_of(r);
       },
       false},
      {"create_id", nothing,
       [](Cell &c) {
         char text[16];
         std::snprintf(text, sizeof(text), "%08X", c.box.device_id());
         return create_and_reach(c, text);
       },
       true},
      {"create_id_tuner", nothing,
       [](Cell &c) {
         char text[16];
         std::snprintf(text, sizeof(text), "%08X-1", c.box.device_id());
         return create_and_reach(c, text);
       },
       true},
      {"create_dotted", nothing,
       [](Cell &c) { return create_and_reach(c, ip_dotted(c.box.ip())); },
       false},
      {"stream_start", tune,
       [](Cell &c) {
         int r = lumatuner_device_stream_start(c.hd);
         lumatuner_device_stream_stop(c.hd);
         return one_of(r);
       },
       false},
      {"stream_stop",
       [](Cell &c) {
         tune(c);
         lumatuner_device_stream_start(c.hd);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
       },
       [](Cell &c) { return one_of(lumatuner_device_stream_stop(c.hd)); },
       false},
      {"status", tune,
       [](Cell &c) {
         lumatuner_tuner_status_t st;
         return one_of(lumatuner_device_get_tuner_status(c.hd, &st));
       },
       false},
      {"wait_for_lock", tune,
       [](Cell &c) {
         lumatuner_tuner_status_t st;
         return one_of(lumatuner_device_wait_for_lock(c.hd, &st));
       },
       false},
      {"plot", tune,
       [](Cell &c) {
         lumatuner_plot_sample_t *samples = nullptr;
         size_t n = 0;
         return one_of(
             lumatuner_device_get_tuner_plotsample(c.hd, &samples, &n));
       },
       false},
      {"scan_step", nothing,
       [](Cell &c) {
         const lumatuner_channel_entry_t *e =
             lumatuner_channel_list_first(LUMATUNER_CHANNEL_MAP_US_BCAST);
         while (e && lumatuner_channel_entry_frequency(e) != 177000000)
           e = lumatuner_channel_list_next(LUMATUNER_CHANNEL_MAP_US_BCAST, e);
         return one_of(channelscan_execute_single(
             c.hd, LUMATUNER_CHANNEL_MAP_US_BCAST, &e, continue_scan));
       },
       false},
  };
}

struct Fault {
  const char *name;
  std::function<void(lumabox::Box &)> arm;
  // One result per operation, in the order above: '1', '0' or '-' (-1).
  const char *expected;
  double max_seconds;
};

// Every exchange that a fault breaks fails after its one retry.
std::vector<Fault> faults() {
  // Columns: get set send_recv upgrade create_id create_id_tuner
  // create_dotted stream_start stream_stop status wait_for_lock plot
  // scan_step.
  return {
      {"none", [](lumabox::Box &) {}, "1111111111111", 8},
      // Creating a handle and learning its box's identifier needs only
      // discovery and a connect, which these faults leave alone. Uploads
      // wait up to 20 s for their reply, other exchanges 5 s, each tried
      // twice.
      {"no_reply", [](lumabox::Box &b) { b.control_faults().no_reply = true; },
       "----111------", 45},
      {"delay_past_timeout",
       [](lumabox::Box &b) { b.control_faults().delay_ms = 6000; },
       "---1111------", 25},
      {"wrong_reply_type",
       [](lumabox::Box &b) { b.control_faults().wrong_type = true; },
       "----111------", 8},
      {"bad_crc", [](lumabox::Box &b) { b.control_faults().bad_crc = true; },
       "----111------", 8},
      {"one_byte_pieces",
       [](lumabox::Box &b) { b.control_faults().split_bytes = true; },
       "1111111111111", 20},
      {"over_long_reply",
       [](lumabox::Box &b) { b.control_faults().oversized = true; },
       "----111------", 8},
      // An answer without items is no value for a variable; a raw exchange
      // and an upload's verdict (no error item: accepted) take it.
      {"no_value_or_error",
       [](lumabox::Box &b) { b.control_faults().no_tags = true; },
       "--11111------", 8},
      {"closed_after_each_reply",
       [](lumabox::Box &b) { b.control_faults().close_after_reply = true; },
       "1111111111111", 12},
      {"connections_refused",
       [](lumabox::Box &b) {
         b.control().set_refuse(lumabox::RefuseMode::kCloseListener);
         b.control().drop_connections();
       },
       "-------------", 8},
      {"box_gone", [](lumabox::Box &b) { b.stop(); }, "-------------", 8},
      {"discovery_silent",
       [](lumabox::Box &b) {
         b.discovery().faults().silent = true;
         b.control().drop_connections();
       },
       "-------------", 8},
  };
}

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

const std::regex kLogLine("lumatuner_[a-z_]+: .*");

void run_row(const Fault &fault, bool with_signals) {
  std::vector<Operation> ops = operations();
  ASSERT_EQ(std::strlen(fault.expected), ops.size());
  bool broadcast = lttest::process_is_isolated();
  std::string row =
      std::string(with_signals ? "signals " : "") + fault.name + ":";
  lttest::Watchdog watchdog(std::string("fault row ") + fault.name, 280);
  for (size_t i = 0; i < ops.size(); i++) {
    const Operation &op = ops[i];
    if (op.needs_broadcast && !broadcast) {
      row += std::string(" ") + op.name + "=skip";
      continue;
    }
    lumabox::BoxConfig cfg;
    cfg.listen_any = broadcast;
    lumabox::Box box(cfg);
    ASSERT_TRUE(box.start());
    lttest::LogFile log;
    lumatuner_control_t *cs = lumatuner_control_create(DEVICE_ID_ANY, box.ip());
    lumatuner_control_set_debug(cs, log.get());
    lumatuner_device_t *hd =
        lumatuner_device_create(DEVICE_ID_ANY, box.ip(), 0);
    lumatuner_device_set_debug(hd, log.get());
    // One answered request, so that the handle's connection is one the box
    // has taken up (and a fault that drops connections drops it).
    char *model = nullptr;
    ASSERT_EQ(lumatuner_device_get_var(hd, "/sys/model", &model, nullptr), 1);
    Cell cell{box, log, cs, hd};
    op.setup(cell);
    fault.arm(box);
    auto start = std::chrono::steady_clock::now();
    int r;
    {
      std::unique_ptr<lttest::SignalTimer> timer;
      if (with_signals) timer = std::make_unique<lttest::SignalTimer>(100);
      r = op.act(cell);
    }
    double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    lumatuner_device_destroy(hd);
    lumatuner_control_destroy(cs);
    char mark = r == 1 ? '1' : r == 0 ? '0' : '-';
    char buf[64];
    std::snprintf(buf, sizeof(buf), " %s=%c(%.1fs)", op.name, mark, s);
    row += buf;
    EXPECT_EQ(mark, fault.expected[i]) << fault.name << " x " << op.name;
    EXPECT_LT(s, fault.max_seconds) << fault.name << " x " << op.name;
    std::vector<std::string> lines = log.lines();
    for (const std::string &line : lines)
      EXPECT_TRUE(std::regex_match(line, kLogLine))
          << fault.name << " x " << op.name << ": \"" << line << "\"";
    if (r == -1) {
      EXPECT_FALSE(lines.empty())
          << fault.name << " x " << op.name << " failed without a log line";
    }
  }
  std::printf("%s\n", row.c_str());
}

class FaultMatrix : public testing::TestWithParam<Fault> {};

TEST_P(FaultMatrix, EveryOperation) { run_row(GetParam(), false); }

TEST_P(FaultMatrix, EveryOperationUnderASignalTimer) {
  run_row(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace

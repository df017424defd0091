// The fault matrix: every fault the emulated box can be given, against
// every kind of operation that talks to a box. One test per fault walks
// all the operations, each against a fresh box, and checks the result, the
// time taken and the shape of what was logged; the row is printed, and the
// whole matrix runs a second time with a signal timer interrupting the
// calling thread every 100 ms. The library and the boxes run on time scaled
// tenfold, so each cell's time is checked against the design's time-outs
// within a fraction of a second; a few cells run again on the real clock,
// and so does the row whose box paces its replies in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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
#include "support/scaled_time.h"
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

// Real milliseconds that the stream wait waits at most.
constexpr uint32_t kStreamWaitMs = 200;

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
      // On a station's channel (the others send nothing), for what comes
      // after the fault. The stream runs over UDP from the tuner, whatever
      // its control connection suffers; the wait's time-out is the host's,
      // on the real clock.
      {"stream_wait",
       [](Cell &c) {
         lumatuner_device_set_tuner_channel(c.hd, "auto:189000000");
         lumatuner_device_stream_start(c.hd);
         // The stream flows before the fault is armed, so that the cell
         // times the wait and not how soon a loaded machine (an emulated
         // one above all) gets the box's sending thread going.
         for (int i = 0; i < 50; i++)
           if (lumatuner_device_stream_wait(c.hd, 64 * 1024, kStreamWaitMs) ==
               1)
             break;
       },
       [](Cell &c) {
         lumatuner_device_stream_flush(c.hd);
         return one_of(
             lumatuner_device_stream_wait(c.hd, 64 * 1024, kStreamWaitMs));
       },
       false},
  };
}

// Time scale of the matrix.
constexpr uint32_t kScale = 10;

struct Fault {
  const char *name;
  std::function<void(lumabox::Box &)> arm;
  // One result per operation, in the order above: '1', '0' or '-' (-1).
  const char *expected;
  // The seconds each operation takes, in the order above, as the design's
  // time-outs and pauses make them.
  std::vector<double> seconds;
  // The time scale of the row: a box that paces its replies in real time
  // runs on the real clock, and its pace may add box_pace seconds.
  uint32_t scale = kScale;
  double box_pace = 0;
};

// Columns: get set send_recv upgrade create_id create_id_tuner
// create_dotted stream_start stream_stop status wait_for_lock plot
// scan_step stream_wait.
//
// An exchange waits 5 s for its reply and is tried twice; an upload's
// verdict waits 20 s. Starting a stream is two exchanges; waiting for lock
// pauses 250 ms before each status read. A discovery is four attempts of
// 250 ms. A stream wait ends as soon as 64 KiB are in: in tens of real
// milliseconds.
std::vector<Fault> faults() {
  const std::vector<double> fast = {0, 0, 0, 0,    0, 0, 0,
                                    0, 0, 0, 0.25, 0, 0, 0};
  const std::vector<double> timed_out = {10, 10, 10, 40,    0,  0,  0,
                                         20, 10, 10, 10.25, 10, 10, 0};
  // No connection: a request looks for its box once (1 s); a handle made
  // from text does so when made, when reaching for its identifier and when
  // its request fails.
  const std::vector<double> unreachable = {1, 1, 1, 1,    3, 3, 3,
                                           2, 1, 1, 1.25, 1, 1, 0};
  std::vector<double> delayed = timed_out;
  delayed[3] = 6;  // the held-back verdict comes within its 20 s
  return {
      {"none", [](lumabox::Box &) {}, "11111111111111", fast},
      // Creating a handle and learning its box's identifier needs only
      // discovery and a connect, which these faults leave alone.
      {"no_reply", [](lumabox::Box &b) { b.control_faults().no_reply = true; },
       "----111------1", timed_out},
      {"delay_past_timeout",
       [](lumabox::Box &b) { b.control_faults().delay_ms = 6000; },
       "---1111------1", delayed},
      {"wrong_reply_type",
       [](lumabox::Box &b) { b.control_faults().wrong_type = true; },
       "----111------1", fast},
      {"bad_crc", [](lumabox::Box &b) { b.control_faults().bad_crc = true; },
       "----111------1", fast},
      {"one_byte_pieces",
       [](lumabox::Box &b) { b.control_faults().split_bytes = true; },
       "11111111111111", fast,
       // A byte per real millisecond: a long reply would outlast its
       // time-out on scaled time.
       1, 2},
      {"over_long_reply",
       [](lumabox::Box &b) { b.control_faults().oversized = true; },
       "----111------1", fast},
      // An answer without items is no value for a variable; a raw exchange
      // and an upload's verdict (no error item: accepted) take it.
      {"no_value_or_error",
       [](lumabox::Box &b) { b.control_faults().no_tags = true; },
       "--11111------1", fast},
      {"closed_after_each_reply",
       [](lumabox::Box &b) { b.control_faults().close_after_reply = true; },
       "11111111111111", fast},
      {"connections_refused",
       [](lumabox::Box &b) {
         b.control().set_refuse(lumabox::RefuseMode::kCloseListener);
         b.control().drop_connections();
       },
       "-------------1", fast},
      // The emulated box's tuner goes on sending when its servers stop.
      {"box_gone", [](lumabox::Box &b) { b.stop(); }, "-------------1",
       unreachable},
      {"discovery_silent",
       [](lumabox::Box &b) {
         b.discovery().faults().silent = true;
         b.control().drop_connections();
       },
       "-------------1", unreachable},
  };
}

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

const std::regex kLogLine("lumatuner_[a-z_]+: .*");

// How far past its design time a cell may end on a busy machine.
constexpr double kSlackRealS = 0.3;

// Runs the fault against the operations named in only (all when empty) at
// the given time scale.
void run_row(const Fault &fault, bool with_signals, uint32_t scale,
             const std::vector<std::string> &only = {}) {
  std::vector<Operation> ops = operations();
  ASSERT_EQ(std::strlen(fault.expected), ops.size());
  ASSERT_EQ(fault.seconds.size(), ops.size());
  bool broadcast = lttest::process_is_isolated();
  std::string row = std::string(with_signals ? "signals " : "") +
                    (scale == 1 ? "real clock " : "") + fault.name + ":";
  lttest::Watchdog watchdog(std::string("fault row ") + fault.name, 280);
  lttest::TimeScale time_scale(scale);
  const double slack = kSlackRealS * scale;
  for (size_t i = 0; i < ops.size(); i++) {
    const Operation &op = ops[i];
    if (!only.empty() &&
        std::find(only.begin(), only.end(), op.name) == only.end())
      continue;
    if (op.needs_broadcast && !broadcast) {
      row += std::string(" ") + op.name + "=skip";
      continue;
    }
    lumabox::BoxConfig cfg;
    cfg.listen_any = broadcast;
    cfg.clock = lttest::box_clock();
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
    uint64_t start = lttest::scaled_ms();
    int r;
    {
      std::unique_ptr<lttest::SignalTimer> timer;
      if (with_signals) timer = std::make_unique<lttest::SignalTimer>(100);
      r = op.act(cell);
    }
    double s = static_cast<double>(lttest::scaled_ms() - start) / 1000.0;
    lumatuner_device_destroy(hd);
    lumatuner_control_destroy(cs);
    char mark = r == 1 ? '1' : r == 0 ? '0' : '-';
    char buf[64];
    std::snprintf(buf, sizeof(buf), " %s=%c(%.1fs)", op.name, mark, s);
    row += buf;
    EXPECT_EQ(mark, fault.expected[i]) << fault.name << " x " << op.name;
    // The clock reads whole milliseconds.
    EXPECT_GE(s, fault.seconds[i] - 0.002) << fault.name << " x " << op.name;
    EXPECT_LE(s, fault.seconds[i] + fault.box_pace + slack)
        << fault.name << " x " << op.name;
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

TEST_P(FaultMatrix, EveryOperation) {
  run_row(GetParam(), false, GetParam().scale);
}

TEST_P(FaultMatrix, EveryOperationUnderASignalTimer) {
  run_row(GetParam(), true, GetParam().scale);
}

const Fault &fault_named(const char *name) {
  static const std::vector<Fault> all = faults();
  for (const Fault &f : all)
    if (std::strcmp(f.name, name) == 0) return f;
  std::abort();
}

// The same time-outs at full length: an exchange, an upload that waits for
// its held-back verdict, and a box that is gone.
TEST(FaultMatrixRealClock, TimeOutsAtFullLength) {
  run_row(fault_named("no_reply"), true, 1, {"get"});
  run_row(fault_named("delay_past_timeout"), false, 1, {"upgrade"});
  run_row(fault_named("box_gone"), false, 1, {"create_dotted", "status"});
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(faults()),
                         [](const testing::TestParamInfo<Fault> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace

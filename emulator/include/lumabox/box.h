// An emulated tuner box: the peer that the library talks to in tests and
// that host developers use without hardware. One Box is one device with
// its own address; several may run in one process, each on its own
// 127.x.y.z address or inside its own network namespace.
//
// Thread safety: start and stop from one thread. The servers run on
// threads of their own; fault settings are atomics.
#ifndef LUMABOX_BOX_H
#define LUMABOX_BOX_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumabox/address.h"
#include "lumabox/box_variables.h"
#include "lumabox/clock.h"
#include "lumabox/control_server.h"
#include "lumabox/discovery_responder.h"
#include "lumabox/rf_env.h"
#include "lumabox/tuner.h"
#include "lumabox/variable_store.h"

namespace lumabox {

// Device type that emulated boxes report.
constexpr uint32_t kTunerDeviceType = 0x00000001;

struct BoxConfig {
  // Address the box answers on. 0 picks a free one in 127.77.0.0/16.
  uint32_t ip = 0;
  // Listen on every address of the host (needed to hear broadcasts, as in a
  // network namespace of its own); replies still come from the box's
  // address on that network.
  bool listen_any = false;
  // 0 derives an identifier with a valid check digit from the address.
  uint32_t device_id = 0;
  uint32_t device_type = kTunerDeviceType;
  uint32_t tuner_count = 2;
  // "/sys/model" and "/sys/version".
  std::string model = "lumatuner_atsc";
  std::string version = "20250115";
  // What the tuners receive; null is the model's built-in world
  // (RfEnvironment::for_model: the city, or the DVB-T world for a model
  // that names "dvbt"), which config().rf then holds.
  std::shared_ptr<const RfEnvironment> rf;
  // The box's time (see clock.h); empty is the system's steady clock.
  Clock clock;
};

class Box {
 public:
  explicit Box(BoxConfig config = {});
  ~Box();
  Box(const Box &) = delete;
  Box &operator=(const Box &) = delete;

  // Binds the box's ports and starts answering; false when the address or
  // its ports cannot be had.
  bool start();
  void stop();

  uint32_t ip() const { return config_.ip; }
  uint32_t device_id() const { return config_.device_id; }
  uint32_t device_type() const { return config_.device_type; }
  const BoxConfig &config() const { return config_; }

  DiscoveryResponder &discovery() { return *discovery_; }
  ControlServer &control() { return *control_; }
  ControlFaults &control_faults() { return control_->faults(); }
  UpgradeReceiver &upgrade() { return control_->upgrade(); }

  // The box's own variable table, filled from the config. Tests set values
  // in it directly.
  BoxVariables &variables() { return *variables_; }
  // Puts another store behind the control server, at any time; null puts
  // the box's own table back.
  void set_variables(std::shared_ptr<VariableStore> store);

  // Tuner n (below config().tuner_count), which answers the box's
  // "/tunerN/..." variables.
  Tuner &tuner(uint32_t n) { return *tuners_.at(n); }
  // Every tuner receives rf from now on. Throws std::invalid_argument,
  // changing nothing, when rf fails RfEnvironment::check; so does the
  // constructor for config.rf.
  void set_rf_environment(const RfEnvironment &rf);

 private:
  bool start_on(uint32_t ip);

  BoxConfig config_;
  std::shared_ptr<BoxVariables> variables_;
  std::vector<std::shared_ptr<Tuner>> tuners_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<DiscoveryResponder> discovery_;
};

// Identifier with a valid check digit made from seed.
uint32_t make_device_id(uint32_t seed);

}  // namespace lumabox

#endif

#include "lumabox/box.h"

#include <unistd.h>

#include <random>
#include <stdexcept>
#include <utility>

#include "box/device_id.h"
#include "box/tuner_hooks.h"

namespace lumabox {

uint32_t make_device_id(uint32_t seed) {
  // Boxes of this emulator carry identifiers 1Exxxxxx.
  return with_check_digit(0x1E000000u | ((seed << 4) & 0x00FFFFF0u));
}

Box::Box(BoxConfig config)
    : config_(std::move(config)),
      variables_(std::make_shared<BoxVariables>(
          config_.tuner_count, config_.model, config_.version)),
      control_(std::make_unique<ControlServer>(variables_, config_.clock)) {
  if (!config_.rf)
    config_.rf = std::make_shared<const RfEnvironment>(
        RfEnvironment::for_model(config_.model));
  for (uint32_t n = 0; n < config_.tuner_count; n++) {
    tuners_.push_back(std::make_shared<Tuner>(n, config_.rf, config_.clock));
    hook_tuner(*variables_, tuners_.back());
  }
}

void Box::set_rf_environment(const RfEnvironment &rf) {
  // Refused before any tuner has it, so that they all keep the old one.
  std::string why;
  if (!rf.check(&why)) throw std::invalid_argument("RF environment: " + why);
  config_.rf = std::make_shared<const RfEnvironment>(rf);
  for (auto &t : tuners_) t->set_rf_environment(config_.rf);
}

void Box::set_variables(std::shared_ptr<VariableStore> store) {
  control_->set_store(store ? std::move(store) : variables_);
}

Box::~Box() { stop(); }

bool Box::start_on(uint32_t ip) {
  uint32_t id = config_.device_id ? config_.device_id : make_device_id(ip);
  auto discovery = std::make_unique<DiscoveryResponder>(config_.device_type, id,
                                                        config_.clock);
  uint32_t bind_ip = config_.listen_any ? 0 : ip;
  if (!discovery->start(bind_ip)) return false;
  if (!control_->start(bind_ip)) {
    discovery->stop();
    return false;
  }
  config_.ip = ip;
  config_.device_id = id;
  discovery_ = std::move(discovery);
  return true;
}

bool Box::start() {
  if (config_.ip != 0) return start_on(config_.ip);
  // Random addresses in 127.77.0.0/16 keep boxes of tests running in
  // parallel processes apart; a taken one fails to bind and another is
  // tried.
  std::random_device rd;
  std::mt19937 gen(rd() ^ static_cast<uint32_t>(getpid()));
  for (int i = 0; i < 64; i++) {
    uint32_t host = 1 + gen() % 0xFFFE;
    if (start_on(0x7F4D0000u | host)) return true;
  }
  return false;
}

void Box::stop() {
  control_->stop();
  if (discovery_) discovery_->stop();
}

}  // namespace lumabox

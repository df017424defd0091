#include "tuned_stream.h"

namespace lt {

TunedStream::TunedStream(lumatuner_device_t *hd, Release release)
    : hd_(hd), release_(release) {}

std::unique_ptr<TunedStream> TunedStream::open(uint32_t box_id, uint32_t box_ip,
                                               uint32_t tuner,
                                               lumatuner_debug_t *debug,
                                               Release release) {
  lumatuner_device_t *hd = lumatuner_device_create(box_id, box_ip, tuner);
  if (!hd) return nullptr;
  lumatuner_device_set_debug(hd, debug);
  return std::make_unique<TunedStream>(hd, release);
}

TunedStream::~TunedStream() {
  release();
  lumatuner_device_destroy(hd_);
}

int TunedStream::through_gate(const std::function<int()> &change) {
  if (!gate_.mu) return change();
  std::lock_guard<std::mutex> lock(*gate_.mu);
  return gate_.ours() ? change() : 0;
}

int TunedStream::set(const char *leaf, const std::string &value,
                     std::string *refusal) {
  std::string name =
      "/tuner" + std::to_string(lumatuner_device_get_tuner(hd_)) + "/" + leaf;
  char *err = nullptr;
  int r = through_gate([&] {
    return lumatuner_device_set_var(hd_, name.c_str(), value.c_str(), nullptr,
                                    &err);
  });
  if (refusal) *refusal = r == 0 && err ? err : "";
  return r;
}

int TunedStream::tune(const std::string &channel, std::string *refusal) {
  return set("channel", channel, refusal);
}

int TunedStream::channel(std::string *channel) {
  char *text = nullptr;
  int r = lumatuner_device_get_tuner_channel(hd_, &text);
  *channel = r == 1 && text ? text : "";
  return r;
}

int TunedStream::wait_for_lock(lumatuner_tuner_status_t *status) {
  return lumatuner_device_wait_for_lock(hd_, status);
}

int TunedStream::filter_program(const std::string &program,
                                std::string *refusal) {
  return set("program", program, refusal);
}

int TunedStream::start() {
  return through_gate([this] {
    start_tried_ = true;
    return lumatuner_device_stream_start(hd_);
  });
}

std::string TunedStream::target() {
  char *text = nullptr;
  if (lumatuner_device_get_tuner_target(hd_, &text) != 1 || !text) return "";
  return text;
}

int TunedStream::release() {
  if (done_) return 1;
  done_ = true;
  if (release_ == Release::target)
    return start_tried_ ? lumatuner_device_stream_stop(hd_) : 1;
  int stopped = lumatuner_device_stream_stop(hd_);
  lumatuner_device_set_tuner_channel(hd_, "none");
  return stopped;
}

}  // namespace lt

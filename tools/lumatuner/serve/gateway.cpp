#include "gateway.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "program_filter.h"

namespace lumaserve {

namespace {

constexpr uint32_t kMaxTuners = 8;
constexpr size_t kClientQueueBytes = 16u << 20;  // about 6 s at 19 Mbit/s
constexpr uint32_t kRecvMax = DATAGRAM_SIZE * 64;

std::string ip_text(uint32_t ip) {
  char b[20];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255,
                (ip >> 8) & 255, ip & 255);
  return b;
}

std::string id_text(uint32_t id) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", id);
  return b;
}

std::string colour_text(uint32_t argb) {
  char b[8];
  std::snprintf(b, sizeof b, "#%06X", argb & 0xFFFFFF);
  return b;
}

nlohmann::json status_json(const lumatuner_tuner_status_t &st) {
  return {
      {"channel", st.ch_text},
      {"lock", st.lock_text},
      {"locked", st.locked != 0},
      {"signal", st.has_signal != 0},
      {"ss", st.ss},
      {"snq", st.snq},
      {"seq", st.seq},
      {"bps", st.bps},
      {"pps", st.pps},
      {"colors",
       {{"ss", colour_text(lumatuner_device_get_tuner_status_ss_color(&st))},
        {"snq", colour_text(lumatuner_device_get_tuner_status_snq_color(&st))},
        {"seq",
         colour_text(lumatuner_device_get_tuner_status_seq_color(&st))}}}};
}

}  // namespace

Gateway::Gateway(LineupStore *lineup, lumatuner_debug_t *debug)
    : lineup_(lineup), debug_(debug) {}

Gateway::~Gateway() {
  shutdown();
  for (auto &s : slots_) lumatuner_device_destroy(s->monitor);
}

size_t Gateway::discover(const std::vector<uint32_t> &addresses) {
  std::vector<uint32_t> targets = addresses;
  if (targets.empty()) targets.push_back(0);
  for (uint32_t target : targets) {
    lumatuner_found_device_t found[16];
    int n = lumatuner_discover_find_devices_custom(target, DEVICE_TYPE_ANY,
                                                   DEVICE_ID_ANY, found, 16);
    for (int i = 0; i < n; i++) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        bool known = false;
        for (auto &s : slots_) known = known || s->box.id == found[i].device_id;
        if (known) continue;
      }
      Box box;
      box.id = found[i].device_id;
      box.ip = found[i].ip_addr;
      // The box has as many tuners as it answers for.
      lumatuner_device_t *probe = lumatuner_device_create(box.id, box.ip, 0);
      if (!probe) continue;
      lumatuner_device_set_debug(probe, debug_);
      if (const char *model = lumatuner_device_get_model_str(probe))
        box.model = model;
      for (uint32_t t = 0; t < kMaxTuners; t++) {
        lumatuner_device_set_tuner(probe, t);
        char *target_text = nullptr;
        if (lumatuner_device_get_tuner_target(probe, &target_text) != 1) break;
        box.tuners = t + 1;
      }
      lumatuner_device_destroy(probe);
      std::lock_guard<std::mutex> lock(mu_);
      for (uint32_t t = 0; t < box.tuners; t++) {
        auto slot = std::make_unique<Slot>();
        slot->box = box;
        slot->tuner = t;
        slot->monitor = lumatuner_device_create(box.id, box.ip, t);
        if (!slot->monitor) continue;
        lumatuner_device_set_debug(slot->monitor, debug_);
        slots_.push_back(std::move(slot));
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  size_t boxes = 0;
  for (size_t i = 0; i < slots_.size(); i++)
    boxes += i == 0 || slots_[i]->box.id != slots_[i - 1]->box.id;
  return boxes;
}

Slot *Gateway::find_slot(uint32_t box, uint32_t tuner) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto &s : slots_)
    if (s->box.id == box && s->tuner == tuner) return s.get();
  return nullptr;
}

bool Gateway::tuner_idle(Slot *slot) {
  std::lock_guard<std::mutex> lock(slot->mu);
  char *target = nullptr;
  return lumatuner_device_get_tuner_target(slot->monitor, &target) == 1 &&
         std::strcmp(target, "none") == 0;
}

void Gateway::reap_locked(std::vector<std::shared_ptr<Stream>> *done) {
  done->insert(done->end(), ended_.begin(), ended_.end());
  ended_.clear();
}

OpenResult Gateway::open(const std::string &key) {
  OpenResult r;
  Program program;
  if (!lineup_->find(key, &program)) {
    r.status = 404;
    r.reason = "no program " + key + " in the line-up";
    return r;
  }
  std::string canonical = program_key(program);
  auto subscriber = std::make_shared<Subscriber>(kClientQueueBytes);
  std::shared_ptr<Stream> stream;
  std::vector<std::shared_ptr<Stream>> done;
  std::vector<Slot *> candidates;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reap_locked(&done);
    if (shut_down_) {
      r.status = 503;
      r.reason = "the gateway is shutting down";
      return r;
    }
    auto it = streams_.find(canonical);
    if (it != streams_.end()) {
      stream = it->second;
    } else {
      stream = std::make_shared<Stream>(this, program, canonical);
      streams_[canonical] = stream;
      fresh = true;
      starting_++;
      for (auto &s : slots_)
        if (s->holder.empty()) candidates.push_back(s.get());
    }
  }
  for (auto &d : done) d->join();
  if (!fresh) {
    r.status = stream->wait_started(&r.reason);
    if (r.status == 200 && !stream->add(subscriber)) {
      r.status = 503;
      r.reason = "the stream of " + canonical + " is ending; try again";
    }
  } else {
    Slot *chosen = nullptr;
    for (Slot *slot : candidates) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!slot->holder.empty()) continue;
        slot->holder = "stream " + canonical;
      }
      // A tuner another host streams from is not ours to take.
      if (tuner_idle(slot)) {
        chosen = slot;
        break;
      }
      std::lock_guard<std::mutex> lock(mu_);
      slot->holder.clear();
    }
    if (!chosen) {
      r.status = 503;
      r.reason = "no free tuner for " + canonical;
      stream->fail(r.status, r.reason);
    } else {
      r.status = stream->start(chosen, subscriber, &r.reason);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (r.status == 200) {
      live_.push_back(stream);
    } else {
      if (chosen) chosen->holder.clear();
      auto it = streams_.find(canonical);
      if (it != streams_.end() && it->second == stream) streams_.erase(it);
      ended_.push_back(stream);
    }
    starting_--;
    started_cv_.notify_all();
    if (r.status == 200 && shut_down_) stream->stop();
  }
  if (r.status == 200) {
    r.subscriber = subscriber;
    r.stream = stream;
  }
  return r;
}

void Gateway::close(const std::shared_ptr<Stream> &stream,
                    const std::shared_ptr<Subscriber> &subscriber) {
  subscriber->close();
  if (!stream->remove(subscriber.get())) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(stream->key());
  if (it != streams_.end() && it->second == stream) streams_.erase(it);
}

void Gateway::stream_ended(Stream *stream) {
  std::lock_guard<std::mutex> lock(mu_);
  stream->slot()->holder.clear();
  auto it = streams_.find(stream->key());
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
  for (size_t i = 0; i < live_.size(); i++)
    if (live_[i].get() == stream) {
      ended_.push_back(live_[i]);
      live_.erase(live_.begin() + static_cast<long>(i));
      break;
    }
}

std::vector<Slot *> Gateway::reserve_free(const std::string &holder) {
  std::vector<Slot *> candidates, taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) return taken;
    for (auto &s : slots_)
      if (s->holder.empty()) {
        s->holder = holder;
        candidates.push_back(s.get());
      }
  }
  for (Slot *s : candidates) {
    if (tuner_idle(s)) {
      taken.push_back(s);
    } else {
      release(s);
    }
  }
  return taken;
}

void Gateway::release(Slot *slot) {
  std::lock_guard<std::mutex> lock(mu_);
  slot->holder.clear();
}

nlohmann::json Gateway::boxes() {
  struct Row {
    Slot *slot;
    std::string holder;
    size_t clients;
  };
  std::vector<Row> rows;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &s : slots_) {
      size_t clients = 0;
      if (s->holder.rfind("stream ", 0) == 0) {
        auto it = streams_.find(s->holder.substr(7));
        if (it != streams_.end()) clients = it->second->clients();
      }
      rows.push_back({s.get(), s->holder, clients});
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (const Row &row : rows) {
    Slot *s = row.slot;
    if (out.empty() || out.back()["id"] != id_text(s->box.id))
      out.push_back({{"id", id_text(s->box.id)},
                     {"ip", ip_text(s->box.ip)},
                     {"model", s->box.model},
                     {"tuners", nlohmann::json::array()}});
    nlohmann::json t = {{"tuner", s->tuner},
                        {"held", !row.holder.empty()},
                        {"use", row.holder},
                        {"clients", row.clients}};
    {
      std::lock_guard<std::mutex> lock(s->mu);
      char *target = nullptr;
      if (lumatuner_device_get_tuner_target(s->monitor, &target) == 1)
        t["target"] = target;
      lumatuner_tuner_status_t st;
      if (lumatuner_device_get_tuner_status(s->monitor, &st) == 1)
        t["status"] = status_json(st);
    }
    out.back()["tuners"].push_back(t);
  }
  return out;
}

nlohmann::json Gateway::tuner_status(uint32_t box, uint32_t tuner,
                                     int *status) {
  Slot *s = find_slot(box, tuner);
  if (!s) {
    *status = 404;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  lumatuner_tuner_status_t st;
  if (lumatuner_device_get_tuner_status(s->monitor, &st) != 1) {
    *status = 502;
    return nullptr;
  }
  *status = 200;
  nlohmann::json j = status_json(st);
  j["box"] = id_text(box);
  j["tuner"] = tuner;
  return j;
}

nlohmann::json Gateway::tuner_plot(uint32_t box, uint32_t tuner, int *status) {
  Slot *s = find_slot(box, tuner);
  if (!s) {
    *status = 404;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(s->mu);
  lumatuner_plot_sample_t *samples = nullptr;
  size_t count = 0;
  if (lumatuner_device_get_tuner_plotsample(s->monitor, &samples, &count) !=
      1) {
    *status = 502;
    return nullptr;
  }
  nlohmann::json points = nlohmann::json::array();
  for (size_t i = 0; i < count; i++)
    points.push_back({samples[i].upper, samples[i].lower});
  *status = 200;
  return {{"box", id_text(box)}, {"tuner", tuner}, {"samples", points}};
}

void Gateway::shutdown() {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::unique_lock<std::mutex> lock(mu_);
    shut_down_ = true;
    started_cv_.wait(lock, [this] { return starting_ == 0; });
    streams = live_;
  }
  for (auto &s : streams) s->stop();
  for (auto &s : streams) s->join();
  std::vector<std::shared_ptr<Stream>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reap_locked(&done);
  }
  for (auto &d : done) d->join();
}

Stream::Stream(Gateway *gateway, Program program, std::string key)
    : gateway_(gateway), program_(std::move(program)), key_(std::move(key)) {}

Stream::~Stream() {
  stop();
  join();
}

void Stream::fail(int status, const std::string &reason) {
  std::lock_guard<std::mutex> lock(mu_);
  start_status_ = status;
  start_reason_ = reason;
  stopping_ = true;
  cv_.notify_all();
}

int Stream::start(Slot *slot, const std::shared_ptr<Subscriber> &first,
                  std::string *reason) {
  slot_ = slot;
  int status = 200;
  char text[64];
  hd_ = lumatuner_device_create(slot->box.id, slot->box.ip, slot->tuner);
  if (!hd_) {
    fail(500, "out of memory");
    *reason = start_reason_;
    return 500;
  }
  lumatuner_device_set_debug(hd_, gateway_->debug());
  std::snprintf(text, sizeof text, "auto:%u", program_.frequency);
  int r = lumatuner_device_set_tuner_channel(hd_, text);
  lumatuner_tuner_status_t st;
  if (r == 1) r = lumatuner_device_wait_for_lock(hd_, &st);
  if (r != 1) {
    status = 502;
    *reason =
        r == 0 ? "the box refused the channel" : "the box does not answer";
  } else if (!st.locked || st.lock_unusable) {
    status = 504;
    *reason = "no lock on " + std::to_string(program_.frequency) + " Hz";
  } else {
    // The box then sends only this program's packets, which saves the
    // link; the filter still makes sure of it.
    r = lumatuner_device_set_tuner_program(
        hd_, std::to_string(program_.number).c_str());
    if (r == 1) r = lumatuner_device_stream_start(hd_);
    if (r != 1) {
      status = 502;
      *reason =
          r == 0 ? "the box refused to stream" : "the box does not answer";
    }
  }
  if (status != 200) {
    release_tuner();
    fail(status, *reason);
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    subscribers_.push_back(first);
    start_status_ = 200;
    cv_.notify_all();
  }
  thread_ = std::thread([this] { run(); });
  return 200;
}

int Stream::wait_started(std::string *reason) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return start_status_ != 0; });
  *reason = start_reason_;
  return start_status_;
}

bool Stream::add(const std::shared_ptr<Subscriber> &s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  subscribers_.push_back(s);
  return true;
}

bool Stream::remove(const Subscriber *s) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < subscribers_.size(); i++)
    if (subscribers_[i].get() == s) {
      subscribers_.erase(subscribers_.begin() + static_cast<long>(i));
      if (subscribers_.empty() && !stopping_) {
        stopping_ = true;
        return true;
      }
      return false;
    }
  return false;
}

size_t Stream::clients() {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_.size();
}

void Stream::stop() {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    subs = subscribers_;
  }
  for (auto &s : subs) s->close();
}

void Stream::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

void Stream::release_tuner() {
  if (!hd_) return;
  lumatuner_device_stream_stop(hd_);
  lumatuner_device_set_tuner_channel(hd_, "none");
  lumatuner_device_destroy(hd_);
  hd_ = nullptr;
}

void Stream::run() {
  ProgramFilter filter(program_.number);
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || subscribers_.empty()) {
        stopping_ = true;
        break;
      }
      subs = subscribers_;
    }
    uint32_t n = 0;
    uint8_t *data = lumatuner_device_stream_recv(hd_, kRecvMax, &n);
    if (!data) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    auto chunk = std::make_shared<std::string>();
    chunk->reserve(n);
    filter.feed(data, n, chunk.get());
    if (chunk->empty()) continue;
    bytes_.fetch_add(chunk->size(), std::memory_order_relaxed);
    std::shared_ptr<const std::string> shared = std::move(chunk);
    for (auto &s : subs) s->push(shared);
  }
  release_tuner();
  gateway_->stream_ended(this);
}

}  // namespace lumaserve

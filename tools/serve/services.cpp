/*
 * Builds the gateway's parts step by step and connects them by borrowed pointers. The store
 * decides whether there is a recorder, a usable guide whether there are a collection and a sweep,
 * and the gateway made with these carries the recordings and the scans. An optional part that is
 * not made stays a null pointer and is handed on as such, so streams can be served without a guide
 * or recordings. Each step relies on objects made by earlier ones, so the order in run_serve() has
 * to be kept.
 */
#include "services.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "lineup/routes.h"
#include "recordings/routes.h"

namespace lumaserve {

namespace {

// What discovery found, box by box, and each --box that did not answer.
void report_boxes(const nlohmann::json &boxes,
                  const std::vector<std::string> &asked) {
  std::vector<std::string> answered;
  size_t found = 0;
  for (const auto &b : boxes) {
    // An entry that does not say whether it answered counts as one that did.
    if (!b.value("answered", true)) continue;
    found++;
    std::string ip = b.value("ip", "");
    answered.push_back(ip);
    std::string model = b.value("model", "");
    std::printf("box %s at %s%s%s: %zu tuner%s\n", b.value("id", "").c_str(),
                ip.c_str(), model.empty() ? "" : ", ", model.c_str(),
                b["tuners"].size(), b["tuners"].size() == 1 ? "" : "s");
  }
  // Addresses are compared as text, so a --box is matched only when it is spelled as the gateway
  // reports it.
  for (const std::string &a : asked)
    if (std::find(answered.begin(), answered.end(), a) == answered.end())
      std::fprintf(stderr, "lumatuner serve: --box %s did not answer\n",
                   a.c_str());
  // Not fatal: start_background() has the gateway go on looking for boxes.
  if (found == 0)
    std::fprintf(stderr, "lumatuner serve: no box found: %s (try --box ADDR)\n",
                 asked.empty() ? "none answered the broadcast"
                               : "none of the --box addresses answered");
}

}  // namespace

// The initialisers read start_, as `start` has been moved from by then. The front's handler
// reaches router_ through `this`; router_ is declared before front_ and so is destroyed after it.
Services::Services(const ServeOptions &options, ServeStart start)
    : options_(options),
      start_(std::move(start)),
      lineup_(options.lineup),
      tuners_(options.debug, start_.config.streams),
      url_(options.public_url),
      router_(&url_, start_.config.http.max_path),
      front_([this](const HttpRequest &req) { return router_.handle(req); },
             start_.config.http) {}

bool Services::load_lineup() {
  std::string why;
  if (lineup_.load(&why)) return true;
  std::fprintf(stderr, "lumatuner serve: --lineup %s\n", why.c_str());
  return false;
}

bool Services::listen() {
  std::string why;
  if (front_.bind(start_.host, start_.port, &why)) return true;
  std::fprintf(stderr, "lumatuner serve: cannot listen on %s: %s\n",
               options_.listen.c_str(), why.c_str());
  return false;
}

bool Services::open_store() {
  std::string dir = options_.data.empty() ? default_data_dir() : options_.data;
  bool in_use = false;
  store_ = Store::open(dir, &store_problem_, &in_use);
  store_path_ = dir + "/lumatuner.db";
  // Only a directory in use ends the run; a store that fails for another reason leaves store_ null
  // and the later steps work around it.
  if (!store_ && in_use) {
    std::fprintf(stderr, "lumatuner serve: %s\n", store_problem_.c_str());
    return false;
  }
  if (!store_)
    std::fprintf(stderr, "lumatuner serve: guide and recordings are off: %s\n",
                 store_problem_.c_str());
  // Made even when store_ is null, because make_streams() calls usable() on it without a null
  // test.
  guide_ = std::make_unique<GuideStore>(store_.get());
  if (store_ && !guide_->usable())
    std::fprintf(stderr, "lumatuner serve: the guide is off: %s\n",
                 guide_->problem().c_str());
  return true;
}

void Services::make_streams() {
  // With a guide that is kept, every stream's multiplex is read for it,
  // and idle tuners sweep the others.
  if (guide_->usable()) {
    // The readers and the sweep both take the collection's pointer, so it comes first.
    collection_ =
        std::make_unique<GuideCollection>(guide_.get(), start_.config.guide);
    readers_ = std::make_unique<CollectionReaders>(collection_.get());
    if (start_.config.sweep.on)
      sweep_ = std::make_unique<GuideSweep>(
          &tuners_, &lineup_, collection_.get(), guide_.get(), options_.debug,
          start_.config.sweep);
  }
  // readers_ and sweep_ may be null here. The sweep is made before the gateway because the gateway
  // is given its pointer.
  gateway_ = std::make_unique<Gateway>(&lineup_, options_.debug, &tuners_,
                                       readers_.get(), sweep_.get(),
                                       start_.config.streams);
  scan_ = std::make_unique<ScanJob>(gateway_.get());
}

void Services::make_recorder() {
  if (!store_) return;
  // The recorder borrows these three adapters; they are members declared before it, so that they
  // are destroyed after it.
  recording_streams_ = std::make_unique<GatewaySource>(gateway_.get());
  recording_keeper_ = std::make_unique<StoredRecordings>(store_.get());
  recording_guide_ = std::make_unique<StoredGuide>(guide_.get(), &lineup_);
  // Without the option the files go beside the store: with the store in /srv/luma, to
  // /srv/luma/recordings.
  std::string dir = options_.recordings.empty() ? store_->dir() + "/recordings"
                                                : options_.recordings;
  recorder_ = std::make_unique<Recorder>(
      recording_streams_.get(), dir, recording_keeper_.get(),
      recording_guide_.get(), start_.config.recordings);
}

size_t Services::find_boxes() {
  size_t boxes = gateway_->discover(start_.addresses);
  report_boxes(gateway_->boxes(), options_.boxes);
  return boxes;
}

void Services::start_background() {
  // Boxes powered later, or back from a power cut, are found too.
  gateway_->keep_discovering(start_.addresses);
  // A recorder that fails to start stays in recorder_, but serving_recorder_ stays null, and that
  // is the pointer the recording routes get. add_routes() therefore has to come after this step.
  std::string why;
  if (recorder_ && recorder_->start(&why))
    serving_recorder_ = recorder_.get();
  else if (recorder_)
    std::fprintf(stderr, "lumatuner serve: recordings are off: %s\n",
                 why.c_str());
  if (sweep_) sweep_->start();
}

void Services::add_routes() {
  add_lineup_routes(&router_, gateway_.get(), scan_.get(), &url_);
  guide_routes_ = std::make_unique<GuideRoutes>(&lineup_, guide_.get(),
                                                start_.config.guide);
  add_guide_routes(&router_, guide_routes_.get(),
                   {&lineup_, guide_.get(), store_.get(), store_path_,
                    store_problem_, collection_.get(), sweep_.get()});
  add_recording_routes(&router_, serving_recorder_, &url_);
}

bool Services::start_front() {
  std::string why;
  if (front_.start(&why)) return true;
  std::fprintf(stderr, "lumatuner serve: %s\n", why.c_str());
  return false;
}

void Services::say_serving(size_t boxes) {
  std::printf("serving http://%s:%d/ with %zu box%s, %zu programs\n",
              start_.host.c_str(), front_.port(), boxes, boxes == 1 ? "" : "es",
              lineup_.programs().size());
  // Standard output is fully buffered when it is not a terminal, so without the flush a program
  // waiting for this line might not see it until exit.
  std::fflush(stdout);
}

// The scans and the recorder work through the gateway, so they end before its shutdown; the
// collection ends after it, to take in what the closing streams had read. The optional parts are
// tested for null but scan_ and gateway_ are not, so make_streams() must have run.
void Services::stop() {
  scan_->stop();
  if (recorder_) recorder_->stop();
  if (sweep_) sweep_->stop();
  gateway_->shutdown();
  // What the streams read is put before the gateway goes.
  if (collection_) collection_->stop();
  front_.stop();
}

}  // namespace lumaserve

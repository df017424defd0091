// Everything `lumatuner serve` runs, made and wired where it starts: the
// line-up; the HTTP front and its route table; the store, with the guide
// and the recordings kept in it; the guide's collection from the streams
// and its sweep of idle tuners; the tuners and the gateway's streams; the
// recorder and the scans. Each part is handed what it uses as it is made,
// in the order they need each other, and they go in the reverse order.
//
// Thread safety: one thread calls the steps, in the order they are
// declared; the parts run threads of their own, which end with stop() or
// as the services go.
#ifndef LUMATUNER_SERVE_SERVICES_H
#define LUMATUNER_SERVE_SERVICES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "guide/collection.h"
#include "guide/collection_readers.h"
#include "guide/routes.h"
#include "guide/sweep.h"
#include "http/front.h"
#include "http/public_url.h"
#include "http/router.h"
#include "lineup/lineup_store.h"
#include "lineup/scan_job.h"
#include "recordings/gateway_source.h"
#include "recordings/recorder.h"
#include "recordings/stored_guide.h"
#include "server.h"
#include "store/guide_store.h"
#include "store/recording_keeper.h"
#include "store/store.h"
#include "streams/gateway.h"
#include "streams/tuner_pool.h"

namespace lumaserve {

// What the serve command read from its options, checked.
struct ServeStart {
  std::string host;  // A.B.C.D
  int port = 0;
  std::vector<uint32_t> addresses;  // of --box; empty: broadcast
  GatewayConfig config;             // every limit and interval
};

class Services {
 public:
  // `options` outlives the services.
  Services(const ServeOptions &options, ServeStart start);
  Services(const Services &) = delete;
  Services &operator=(const Services &) = delete;

  // Each step says on stderr what went wrong.
  // The line-up file; false when it is not one it can serve.
  bool load_lineup();
  // The address, for this process alone; false when it cannot be had.
  bool listen();
  // The store and the guide kept in it. Without one the gateway serves
  // on, saying why; false only for a directory another gateway holds, as
  // two would sweep and record over each other.
  bool open_store();
  // The guide's collection and sweep, the tuners, the gateway, the scans.
  void make_streams();
  // The recorder, when there is a store.
  void make_recorder();
  // Finds the boxes and says what was found; the number that answer.
  size_t find_boxes();
  // Discovery from now on, the recorder and the sweep.
  void start_background();
  // Every feature's routes, answered once the front starts.
  void add_routes();
  bool start_front();
  void say_serving(size_t boxes);
  // Ends the scans, the recordings, the sweep and the streams, puts what
  // the streams read into the guide, and stops serving.
  void stop();

 private:
  const ServeOptions &options_;
  const ServeStart start_;
  LineupStore lineup_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<GuideStore> guide_;
  std::string store_path_, store_problem_;       // for the guide's status
  std::unique_ptr<GuideCollection> collection_;  // null without a guide
  std::unique_ptr<CollectionReaders> readers_;   // likewise
  TunerPool tuners_;  // outlives the streams and the sweep on its tuners
  std::unique_ptr<GuideSweep> sweep_;  // null when not sweeping
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<GatewaySource> recording_streams_;
  std::unique_ptr<StoredRecordings> recording_keeper_;
  std::unique_ptr<StoredGuide> recording_guide_;
  std::unique_ptr<Recorder> recorder_;    // null without a store
  Recorder *serving_recorder_ = nullptr;  // null while recordings are off
  std::unique_ptr<ScanJob> scan_;
  const PublicUrl url_;
  std::unique_ptr<GuideRoutes> guide_routes_;
  Router router_;
  HttpFront front_;  // first to go: its threads use everything above
};

}  // namespace lumaserve

#endif

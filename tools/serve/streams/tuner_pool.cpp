/*
 * Keeps a table of tuners, hands them out and polls their boxes in the background. add_box()
 * probes a box, enters its tuners and starts a thread running monitor(), which writes the box's
 * answers into the entries; uses(), plot() and candidates() read that kept state. A free tuner is
 * claimed by take() under mu_ and then checked by idle(), which asks the box; a refusal is undone
 * by release(). mu_ and a slot's own mutex are held one after the other, not together, so a slow
 * box does not hold up the table.
 */
#include "streams/tuner_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "scan.h"

namespace lumaserve {

namespace {

using Clock = std::chrono::steady_clock;

// The pause after a round ends, so rounds start further apart than this by the time the box takes
// to answer.
constexpr std::chrono::milliseconds kMonitorPeriod{1000};

// "A.B.C.D:PORT", with or without a "udp://" or "rtp://" in front.
bool parse_target(const std::string &text, uint32_t *ip, uint16_t *port) {
  // Writes ip (in host byte order) and port only on success. A target of "none" has no colon and
  // fails here.
  std::string t = text;
  for (const char *scheme : {"udp://", "rtp://"})
    if (t.rfind(scheme, 0) == 0) t = t.substr(std::strlen(scheme));
  size_t colon = t.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a;
  if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &a) != 1) return false;
  std::string p = t.substr(colon + 1);
  // Digits only, and five at most, keep std::stoul from throwing; 99999 still gets through and is
  // refused by the range test below.
  if (p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(p);
  if (v == 0 || v > 65535) return false;
  *ip = ntohl(a.s_addr);
  *port = static_cast<uint16_t>(v);
  return true;
}

// The ports a receiver of the library binds, from 32768 up (within them
// the kernel's own for port 0): below is a service someone pointed the
// tuner at on purpose.
bool receiver_port(uint16_t port) { return port >= 32768; }

// True when no socket of this host holds the UDP port on that address.
bool nobody_listens(uint32_t ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Any failure, here or in bind(), counts as someone listening, so that a doubt leaves the tuner
  // as it is.
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

}  // namespace

// stop_ is set under mu_ so that a monitor between its test and its wait cannot miss the signal.
// The joins run without mu_, which the monitors need to finish, and the handles go only after
// them, since a monitor may be using one.
TunerPool::~TunerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  for (std::thread &t : monitors_) t.join();
  for (Entry &e : entries_) lumatuner_device_destroy(e.slot->monitor);
}

bool TunerPool::knows(uint32_t box_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const BoxState &b : boxes_)
    if (b.id == box_id) return true;
  return false;
}

// Runs before the slot is in the table, while no other thread can reach it, so it uses the handle
// without slot->mu.
void TunerPool::free_leftover(Slot *slot) {
  char *target = nullptr;
  if (lumatuner_device_get_tuner_target(slot->monitor, &target) != 1) return;
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!parse_target(target, &ip, &port)) return;
  // Our address as the box sees it, a port a receiver of ours would have
  // had and that none holds: the stream of a gateway that was killed.
  if (ip != lumatuner_device_get_local_machine_addr(slot->monitor) ||
      !receiver_port(port) || !nobody_listens(ip, port))
    return;
  std::fprintf(stderr,
               "lumatuner serve: tuner %08X-%u streamed to %s, which no one "
               "here reads: freed\n",
               slot->box.id, slot->tuner, target);
  lumatuner_device_set_tuner_target(slot->monitor, "none");
  lumatuner_device_set_tuner_channel(slot->monitor, "none");
}

void TunerPool::add_box(uint32_t id, uint32_t ip) {
  // A cheap early exit. The box is then asked without mu_, so two calls for the same id can both
  // get past here; the test before the insertion decides.
  if (knows(id)) return;
  Box box;
  box.id = id;
  box.ip = ip;
  lumatuner_device_t *probe = lumatuner_device_create(id, ip, 0);
  if (!probe) return;
  lumatuner_device_set_debug(probe, debug_);
  if (const char *model = lumatuner_device_get_model_str(probe))
    box.model = model;
  // As many tuners as answer, counted as the tool counts them.
  std::vector<uint32_t> tuners = lt::box_tuners(probe);
  lumatuner_device_destroy(probe);
  box.tuners = static_cast<uint32_t>(tuners.size());
  // The box is not recorded, so a later add_box() asks it again.
  if (tuners.empty()) return;

  std::vector<Entry> added;
  for (uint32_t t : tuners) {
    Entry e;
    e.slot = std::make_unique<Slot>();
    e.slot->box = box;
    e.slot->tuner = t;
    e.slot->monitor = lumatuner_device_create(id, ip, t);
    if (!e.slot->monitor) continue;
    lumatuner_device_set_debug(e.slot->monitor, debug_);
    free_leftover(e.slot.get());
    added.push_back(std::move(e));
  }
  std::lock_guard<std::mutex> lock(mu_);
  bool known = false;
  for (const BoxState &b : boxes_) known = known || b.id == id;
  if (known || stop_) {
    // Another discovery added it meanwhile.
    for (Entry &e : added) lumatuner_device_destroy(e.slot->monitor);
    return;
  }
  // The box's entries go in under one lock and so stay adjacent, which gives uses() one run of
  // tuners per box. The Slots are on the heap, so these pointers survive entries_ growing.
  std::vector<Slot *> slots;
  for (Entry &e : added) {
    slots.push_back(e.slot.get());
    entries_.push_back(std::move(e));
  }
  boxes_.push_back({id, true});
  // Started last and with mu_ still held: the thread blocks at its first lock until the entries
  // and the box's state are in place, so entry_locked() finds its slots.
  monitors_.emplace_back([this, id, slots] { monitor(id, slots); });
}

size_t TunerPool::box_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const BoxState &b : boxes_) n += b.online;
  return n;
}

bool TunerPool::online(uint32_t box_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const BoxState &b : boxes_)
    if (b.id == box_id) return b.online;
  return false;
}

void TunerPool::monitor(uint32_t box_id, std::vector<Slot *> slots) {
  for (;;) {
    bool answered = false;
    for (Slot *slot : slots) {
      std::optional<std::string> target, channel;
      std::optional<lumatuner_tuner_status_t> status;
      std::optional<std::vector<lumatuner_plot_sample_t>> plot;
      bool plot_wanted;
      {
        // The wish for a plot is read first and mu_ let go, because the questions that follow may
        // last until a timeout.
        std::lock_guard<std::mutex> lock(mu_);
        plot_wanted = Clock::now() < entry_locked(slot)->plot_wanted_until;
      }
      {
        std::lock_guard<std::mutex> lock(slot->mu);
        char *text = nullptr;
        if (lumatuner_device_get_tuner_target(slot->monitor, &text) == 1)
          target = text;
        // A box that does not answer costs one timeout a round, not one
        // per question.
        if (target) {
          if (lumatuner_device_get_tuner_channel(slot->monitor, &text) == 1)
            channel = text;
          lumatuner_tuner_status_t st;
          if (lumatuner_device_get_tuner_status(slot->monitor, &st) == 1)
            status = st;
          lumatuner_plot_sample_t *samples = nullptr;
          size_t count = 0;
          if (plot_wanted && lumatuner_device_get_tuner_plotsample(
                                 slot->monitor, &samples, &count) == 1)
            plot.emplace(samples, samples + count);
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      // Tested after each tuner, so the destructor waits for one tuner's questions and not for a
      // whole round.
      if (stop_) return;
      Entry *e = entry_locked(slot);
      // One tuner that answers is enough for the box to count as online.
      answered = answered || target.has_value();
      if (e->use != Use::free) {
        // Whatever it is tuned to, we tuned it.
        e->tuned_at = Clock::time_point{};
      } else if (target) {
        // A channel set (not cleared) or a lock won while it was free
        // here: another host uses it. A channel first seen set may have
        // been set just before: it counts from now.
        bool tuned = channel && *channel != "none" &&
                     (!e->channel || *e->channel != *channel);
        // Needs an earlier status without lock: a tuner already locked when first read shows no
        // change and does not count here.
        bool locked =
            status && status->locked && e->status && !e->status->locked;
        if (tuned) e->tuned_at = Clock::now();
        if (locked) e->foreign_at = Clock::now();
      }
      // Stored while the tuner is held too, so that after a release the next round compares with
      // the channel we left, and does not take it for another host's.
      e->target = target;
      e->channel = channel;
      e->status = status;
      // A reading that was wanted but failed clears the old plot.
      if (plot_wanted) e->plot = std::move(plot);
      // The box's remaining tuners are not asked this round and keep what they last said.
      if (!target) break;
    }
    std::unique_lock<std::mutex> lock(mu_);
    for (BoxState &b : boxes_)
      if (b.id == box_id) {
        // Logged on a change only, not once a round.
        if (b.online != answered)
          std::fprintf(stderr, "lumatuner serve: box %08X %s\n", box_id,
                       answered ? "answers again" : "does not answer");
        b.online = answered;
      }
    if (stop_cv_.wait_for(lock, kMonitorPeriod, [this] { return stop_; }))
      return;
  }
}

// The pointer holds only while mu_ does: add_box() may grow entries_ and move the entries. Null
// for a slot that is not in the pool.
TunerPool::Entry *TunerPool::entry_locked(const Slot *slot) {
  for (Entry &e : entries_)
    if (e.slot.get() == slot) return &e;
  return nullptr;
}

Slot *TunerPool::find(uint32_t box_id, uint32_t tuner) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry &e : entries_)
    if (e.slot->box.id == box_id && e.slot->tuner == tuner) return e.slot.get();
  return nullptr;
}

std::vector<SlotUse> TunerPool::uses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SlotUse> out;
  for (const Entry &e : entries_) {
    // Copies, so the caller can read them after the lock is gone, while monitors write newer
    // answers.
    SlotUse u{e.slot.get(), e.use, e.key, true, e.target, e.status};
    for (const BoxState &b : boxes_)
      if (b.id == e.slot->box.id) u.online = b.online;
    out.push_back(u);
  }
  return out;
}

void TunerPool::plot(Slot *slot,
                     std::vector<lumatuner_plot_sample_t> *samples) {
  std::lock_guard<std::mutex> lock(mu_);
  samples->clear();
  Entry *e = entry_locked(slot);
  if (!e) return;
  // What was kept from an earlier interest is stale: the next round reads
  // anew.
  if (Clock::now() >= e->plot_wanted_until) e->plot.reset();
  // Each call moves the end forward: with an interest of 10 s, calls at 0 s and 8 s keep the
  // readings going until 18 s.
  e->plot_wanted_until = Clock::now() + plot_interest_;
  if (e->plot) *samples = *e->plot;
}

// A snapshot: a tuner listed here may be taken before the caller gets to it, which is why take()
// tests again. When box_first matches no box, the order is the table's.
std::vector<Slot *> TunerPool::candidates(uint32_t box_first) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Slot *> first, rest;
  for (const Entry &e : entries_) {
    if (e.use != Use::free) continue;
    bool up = false;
    for (const BoxState &b : boxes_)
      up = up || (b.id == e.slot->box.id && b.online);
    if (!up) continue;
    (e.slot->box.id == box_first ? first : rest).push_back(e.slot.get());
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The test and the mark share one lock, so of two callers wanting the same tuner one gets it and
// the other gets false.
bool TunerPool::take(Slot *slot, Use use, const std::string &key) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry *e = entry_locked(slot);
  if (!e || e->use != Use::free) return false;
  e->use = use;
  e->key = key;
  return true;
}

// Expects a slot that take() has just marked, which also means its entry exists.
bool TunerPool::idle(Slot *slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry *e = entry_locked(slot);
    // The epoch stands for "not seen" and is tested apart, since on a clock that counts from boot
    // it would look recent shortly after. With foreign_quiet_ at 60 s, a lock seen at 100 s
    // refuses the tuner until 160 s.
    auto recent = [this](Clock::time_point t) {
      return t != Clock::time_point{} && Clock::now() - t < foreign_quiet_;
    };
    if (recent(e->foreign_at)) return false;
    // A channel set lately counts only while it is still set; once cleared, it no longer speaks
    // for another host.
    if (e->channel && *e->channel != "none" && recent(e->tuned_at))
      return false;
  }
  // Asked anew, as the kept target may be a round old. No answer counts as not idle.
  std::lock_guard<std::mutex> lock(slot->mu);
  char *target = nullptr;
  return lumatuner_device_get_tuner_target(slot->monitor, &target) == 1 &&
         std::strcmp(target, "none") == 0;
}

bool TunerPool::take_for_stream(Slot *slot, const std::string &key) {
  // Marked before the box is asked, so that nobody else here can take the tuner during the
  // question.
  if (!take(slot, Use::stream, key)) return false;
  // A tuner another host streams from or scans with is not ours to take.
  if (idle(slot)) return true;
  release(slot);
  return false;
}

bool TunerPool::take_for_sweep(Slot *slot, const std::string &key) {
  if (!take(slot, Use::sweep, key)) return false;
  if (idle(slot)) return true;
  release(slot);
  return false;
}

// Changed in one step, without passing through free, so no other caller can take the tuner in
// between. idle() is not asked, as the tuner is in use by our own sweep.
bool TunerPool::sweep_to_stream(Slot *slot, const std::string &key) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry *e = entry_locked(slot);
  if (!e || e->use != Use::sweep) return false;
  e->use = Use::stream;
  e->key = key;
  return true;
}

// The tuners returned are held for the scan until the caller gives each to release().
std::vector<Slot *> TunerPool::reserve_scan() {
  std::vector<Slot *> idle_slots;
  for (Slot *slot : candidates(0)) {
    if (!take(slot, Use::scan, std::string())) continue;
    if (idle(slot)) {
      idle_slots.push_back(slot);
    } else {
      release(slot);
    }
  }
  return idle_slots;
}

void TunerPool::set_key(Slot *slot, const std::string &key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Entry *e = entry_locked(slot)) e->key = key;
}

// Changes the table and sends nothing to the box. A target still set on the tuner makes idle()
// refuse it to the next taker.
void TunerPool::release(Slot *slot) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Entry *e = entry_locked(slot)) {
    e->use = Use::free;
    e->key.clear();
  }
}

}  // namespace lumaserve

/*
 * Turns requests and series rules into entries of one table, and runs each entry on a thread of
 * its own when its time comes. The scheduler thread sleeps until the next opening time or a
 * change, then puts an Active in active_ and starts run(), which works on a private copy of the
 * recording and writes it back through save(). While an id is in active_ its entry is neither
 * erased nor moved in time, and stopping it means end() and then join() with mu_ released, because
 * the run takes mu_ on its way out. Functions ending in _locked expect the caller to hold mu_.
 */
#include "recordings/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "recordings/api_time.h"
#include "recordings/file_name.h"
#include "recordings/recording_file.h"
#include "recordings/recording_progress.h"

namespace lumaserve {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// How often a recording whose stream is gone asks for it again.
constexpr std::chrono::seconds kRetryPeriod{1};
// How often a running recording's figures reach the table and the keeper.
constexpr std::chrono::seconds kProgressPeriod{5};
// The most one write takes from the queue: a few blocks.
constexpr size_t kWriteBytes = 1u << 20;
// A recording writes when this much is queued or its take's wait ends,
// a few times a second, rather than once for each pass of the reader.
constexpr size_t kWriteBatch = 256u << 10;

// Works byte by byte, so a letter of several UTF-8 bytes is not folded as a character. The cast to
// unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A recording under way: its thread and how it is told to stop.
struct Recorder::Active {
  int64_t id = 0;
  std::thread thread;
  std::mutex mu;  // guards the members below
  std::condition_variable cv;
  bool stop = false;
  bool cancelled = false;
  // Set by start() for a recording a restart cut off: the gap it left.
  std::optional<Gap> resumed;

  bool stopped() {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }
  // Sleeps up to `d` but returns at once when end() has been called, even if that came before the
  // wait began, since the predicate is tested first.
  void wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, d, [this] { return stop; });
  }
  void end(bool cancel) {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    // A cancel sticks: an end(false) from stop() arriving after it does not turn the run back into
    // an ordinary stop.
    cancelled = cancelled || cancel;
    cv.notify_all();
  }
  // Several callers may wait for the run at once (two DELETEs of one
  // recording, a cancel beside stop()): one joins, the others wait here
  // until it has, and none joins a thread twice.
  void join() {
    std::lock_guard<std::mutex> lock(join_mu);
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex join_mu;  // apart from mu, which the run itself takes
};

Recorder::Recorder(StreamSource *source, std::string dir,
                   RecordingKeeper *keeper, RecordingGuide *guide,
                   const RecordingTiming &timing)
    : source_(source),
      dir_(std::move(dir)),
      keeper_(keeper),
      guide_(guide),
      timing_(timing) {}

Recorder::~Recorder() { stop(); }

// Wall-clock time, because schedules are Unix times. The retry, progress and guide periods use the
// steady clock instead, so that setting the system clock does not stretch or shorten them.
int64_t Recorder::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t Recorder::now_s() { return now_ms() / 1000; }

bool Recorder::start(std::string *error) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec || !fs::is_directory(dir_)) {
    *error = "recordings directory " + dir_ +
             " cannot be made: " + (ec ? ec.message() : "not a directory");
    return false;
  }
  if (::access(dir_.c_str(), W_OK) != 0) {
    *error = "recordings directory " + dir_ + " is not writable";
    return false;
  }
  std::vector<Recording> loaded;
  std::vector<SeriesRule> rules;
  if (keeper_ && !keeper_->load(&loaded, &rules, error)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = now_s();
  for (SeriesRule &rule : rules) {
    // New ids go on after the highest one loaded: rules 3 and 7 in the store make the next one 8.
    // Recordings are numbered the same way below.
    next_rule_ = std::max(next_rule_, rule.id + 1);
    rules_[rule.id] = rule;
  }
  for (Recording &r : loaded) {
    next_id_ = std::max(next_id_, r.id + 1);
    int64_t last = last_write_s(r);
    struct stat st;
    // The stored figures can lag the file by a progress period, so the file's modification time is
    // taken when it is later. This gives a closer start for the gap the restart left.
    if (r.state == RecState::recording &&
        ::stat((dir_ + "/" + r.file).c_str(), &st) == 0)
      last = std::max(last, static_cast<int64_t>(st.st_mtime));
    std::optional<Gap> resumed;
    Restart restart = after_restart(&r, last, now, &resumed);
    if (restart == Restart::cut_off)
      std::fprintf(stderr,
                   "lumatuner serve: recording %lld (%s) was cut off by a "
                   "restart: kept as partial\n",
                   static_cast<long long>(r.id), r.file.c_str());
    // The Active goes into the table now, but its thread starts after the whole load, when all ids
    // and entries are in place.
    if (restart == Restart::resumes) {
      auto a = std::make_shared<Active>();
      a->id = r.id;
      a->resumed = resumed;
      active_[r.id] = a;
    }
    // Saved back because after_restart may have changed the entry.
    if (keeper_) keeper_->save(r);
    recordings_[r.id] = r;
  }
  started_ = true;
  // mu_ is held until start() returns, and a run begins by taking it in begin_run(). No run
  // therefore touches the tables before they are complete, and whoever finds an Active in active_
  // also finds its thread assigned.
  for (auto &entry : active_) {
    std::shared_ptr<Active> a = entry.second;
    std::fprintf(stderr,
                 "lumatuner serve: recording %lld resumes after a restart\n",
                 static_cast<long long>(entry.first));
    a->thread = std::thread([this, a] { run(a); });
  }
  scheduler_ = std::thread([this] { scheduler(); });
  return true;
}

// Collects the runs under mu_ and joins them outside it, since end_run() needs mu_ to finish.
// Clearing started_ makes a second call, such as the destructor's after an explicit stop(), return
// at once.
void Recorder::stop() {
  std::vector<std::shared_ptr<Active>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return;
    stopping_ = true;
    started_ = false;
    cv_.notify_all();
    for (auto &[id, a] : active_) all.push_back(a);
    for (auto &a : finished_) all.push_back(a);
    finished_.clear();
  }
  // All are told to stop before the first is joined, so they wind down side by side and the wait
  // is about that of the slowest, not the sum.
  for (auto &a : all) a->end(false);
  for (auto &a : all) a->join();
  if (scheduler_.joinable()) scheduler_.join();
}

// 0 when the line-up no longer has the channel.
uint32_t Recorder::frequency_of(const std::string &channel) const {
  std::optional<Program> p = source_->program(channel);
  return p ? p->frequency : 0;
}

// Counts scheduled and running recordings alike, with their padding. `except` keeps a recording
// from clashing with itself; add() passes 0, which matches no id handed out here, as these begin
// at 1.
std::vector<TunerDemand> Recorder::demands_locked(int64_t except) const {
  std::vector<TunerDemand> items;
  for (const auto &[id, r] : recordings_)
    if (id != except && r.active())
      items.push_back(
          {id, frequency_of(r.channel), r.padded_start(), r.padded_end()});
  return items;
}

std::vector<int64_t> Recorder::clashes_locked(int64_t except,
                                              uint32_t frequency, int64_t from,
                                              int64_t to) {
  return clashes(demands_locked(except), {except, frequency, from, to},
                 source_->tuner_count());
}

RecordingView Recorder::view_locked(const Recording &r) {
  RecordingView view{r, std::nullopt};
  if (r.state == RecState::scheduled)
    view.clashes = clashes_locked(r.id, frequency_of(r.channel),
                                  r.padded_start(), r.padded_end());
  return view;
}

// The keeper is called under mu_ too, so the store receives changes in the order the table did.
void Recorder::save_locked(const Recording &r) {
  recordings_[r.id] = r;
  if (keeper_) keeper_->save(r);
}

std::string Recorder::unique_file_locked(const Recording &r) {
  std::optional<Program> p = source_->program(r.channel);
  std::string channel = r.channel;
  if (p && !p->name.empty()) channel += " " + p->name;
  std::string name = recording_file_name(channel, r.title, r.padded_start());
  // Drops the three bytes of ".ts" so that a number can go before it: "A.ts" taken gives "A
  // (2).ts", then "A (3).ts". The suffix comes on top of kMaxRecordingName, which leaves ample
  // room below 255 bytes.
  std::string stem = name.substr(0, name.size() - 3);
  for (int n = 2;; n++) {
    bool taken = false;
    // The table is searched as well as the disk, because a scheduled recording has claimed its
    // name before its file exists.
    for (const auto &[id, other] : recordings_)
      taken = taken || (id != r.id && other.file == name);
    std::error_code ec;
    if (!taken && !fs::exists(dir_ + "/" + name, ec)) return name;
    name = stem + " (" + std::to_string(n) + ").ts";
  }
}

AddOutcome Recorder::add(const ScheduleRequest &req) {
  std::optional<Program> program;
  if (req.channel) {
    program = source_->program(*req.channel);
    if (!program)
      return outcome::NotFound{"no channel " + *req.channel +
                               " in the line-up"};
  }
  if (req.fault) return outcome::Invalid{req.fault->member, req.fault->message};
  // An empty channel makes the rule look at the whole line-up. Past this point the request has to
  // name a channel, as `program` is read without a test.
  if (req.kind == ScheduleRequest::Kind::series)
    return add_rule(req, program ? program->key : "");
  Recording r;
  r.channel = program->key;
  r.title = req.title;
  r.pre_padding = req.pre_padding;
  r.post_padding = req.post_padding;
  // Done before mu_ is taken, because it may ask the guide.
  if (std::optional<AddOutcome> refused = take_times(req, &r)) return *refused;
  // The title is the request's, else the event's from take_times(), else the program's name.
  if (r.title.empty()) r.title = program->name;

  std::lock_guard<std::mutex> lock(mu_);
  // The clash test and the insertion share one hold of mu_, so two requests at once cannot both be
  // given the last free tuner.
  std::vector<int64_t> clash =
      clashes_locked(0, program->frequency, r.padded_start(), r.padded_end());
  if (!clash.empty()) {
    outcome::Clash out{source_->tuner_count(), {}};
    for (int64_t id : clash)
      out.in_the_way.push_back(view_locked(recordings_[id]));
    return out;
  }
  r.id = next_id_++;
  // Needs the id set first: the search for a free name skips the entry with the same id.
  r.file = unique_file_locked(r);
  save_locked(r);
  // The scheduler may be asleep until a later time than this recording's; waking it makes it work
  // out its next wait again.
  cv_.notify_all();
  return outcome::Added{view_locked(r)};
}

std::optional<AddOutcome> Recorder::take_times(const ScheduleRequest &req,
                                               Recording *r) {
  // The request member a passed time is blamed on: "event" for an event schedule, otherwise "end".
  const char *member = "end";
  if (req.kind == ScheduleRequest::Kind::event) {
    member = "event";
    if (!guide_)
      return outcome::NoGuide{"event schedules need the guide, which is off"};
    std::optional<GuideEvent> ev = guide_->event(r->channel, req.event);
    if (!ev)
      return outcome::NotFound{"the guide has no event " +
                               std::to_string(req.event) + " on " + r->channel};
    r->kind = "event";
    r->event_channel = ev->guide_channel;
    r->event_id = ev->id;
    r->start = ev->start;
    r->end = ev->end;
    r->description = ev->description;
    if (r->title.empty()) r->title = ev->title;
  } else {
    r->start = req.start;
    r->end = req.end;
  }
  // Only the padded end is tested. A start already past is accepted, and the scheduler then begins
  // the recording at once with what is left of it.
  if (r->padded_end() <= now_s())
    return outcome::Invalid{member, "that time has passed"};
  return std::nullopt;
}

AddOutcome Recorder::add_rule(const ScheduleRequest &req,
                              const std::string &channel) {
  if (!guide_)
    return outcome::NoGuide{"series rules need the guide, which is off"};
  SeriesRule rule;
  rule.title = req.series;
  rule.channel = channel;
  rule.new_only = req.new_only;
  rule.pre_padding = req.pre_padding;
  rule.post_padding = req.post_padding;
  {
    // The rule is stored before it is applied, because apply_rule() ignores a rule missing from
    // rules_. The block ends first, as apply_rule() takes mu_ itself.
    std::lock_guard<std::mutex> lock(mu_);
    rule.id = next_rule_++;
    rules_[rule.id] = rule;
    if (keeper_) keeper_->save(rule);
  }
  // Looks back six hours (21600 s) because the guide selects events by their start: a showing that
  // began an hour ago and is still on would be missed from `now`. Those already over are dropped
  // in apply_rule().
  int64_t now = now_s();
  apply_rule(rule, guide_->events(rule.channel, now - 6 * 3600,
                                  now + timing_.series_horizon));
  std::lock_guard<std::mutex> lock(mu_);
  outcome::RuleAdded out{rule, {}};
  // Picks are recognised by the rule's id in the table, so one the scheduler's own guide reading
  // added in the meantime is reported as well.
  for (const auto &[id, rec] : recordings_)
    if (rec.rule == rule.id) out.picks.push_back(view_locked(rec));
  cv_.notify_all();
  return out;
}

RecordingList Recorder::list() {
  std::lock_guard<std::mutex> lock(mu_);
  RecordingList out;
  for (const auto &[id, r] : recordings_)
    out.recordings.push_back(view_locked(r));
  for (const auto &[id, rule] : rules_) out.rules.push_back(rule);
  out.tuners = source_->tuner_count();
  out.dir = dir_;
  return out;
}

GetOutcome Recorder::get(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recordings_.find(id);
  if (it == recordings_.end()) return outcome::NotFound{"no such recording"};
  return view_locked(it->second);
}

EndRuleOutcome Recorder::end_rule(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!rules_.erase(id)) return outcome::NotFound{"no such series rule"};
  if (keeper_) keeper_->remove_rule(id);
  // What it picked and has not begun goes with it.
  for (auto it = recordings_.begin(); it != recordings_.end();) {
    // Finished and running recordings stay. The active_ test covers the moment when a run has been
    // started but begin_run() has not yet changed its state from scheduled.
    if (it->second.rule == id && it->second.state == RecState::scheduled &&
        !active_.count(it->first)) {
      if (keeper_) keeper_->remove_recording(it->first);
      it = recordings_.erase(it);
    } else {
      ++it;
    }
  }
  return outcome::RuleEnded{id};
}

// Without a run the entry is erased at once; with one, the run is stopped and its entry stays with
// the final state that end_run() stored.
CancelOutcome Recorder::cancel_recording(int64_t id) {
  std::shared_ptr<Active> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = recordings_.find(id);
    if (it == recordings_.end()) return outcome::NotFound{"no such recording"};
    auto a = active_.find(id);
    if (a == active_.end()) {
      // A scheduled recording skips this, having written nothing yet. Errors are ignored, so an
      // entry whose file is already missing can still be removed.
      if (!it->second.active()) {
        std::error_code ec;
        fs::remove(dir_ + "/" + it->second.file, ec);
      }
      // The view copies the entry, so it has to be made before the erase.
      outcome::Cancelled out{view_locked(it->second), true};
      if (keeper_) keeper_->remove_recording(id);
      recordings_.erase(it);
      return out;
    }
    // Shares ownership, because end_run() takes the Active out of active_ while this call is still
    // waiting on it.
    running = a->second;
  }
  // mu_ is released by now; joining under it would deadlock with end_run(). After the join the
  // table holds the run's final state.
  running->end(true);
  running->join();
  std::lock_guard<std::mutex> lock(mu_);
  return outcome::Cancelled{view_locked(recordings_[id]), false};
}

// False both for an unknown id and for a file not on disk. In the second case the outputs are
// filled in all the same, for instance for a recording that is still scheduled.
bool Recorder::file_of(int64_t id, std::string *path, bool *growing,
                       Recording *out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = recordings_.find(id);
  if (it == recordings_.end() || it->second.file.empty()) return false;
  *path = dir_ + "/" + it->second.file;
  *growing = active_.count(id) > 0;
  if (out) *out = it->second;
  std::error_code ec;
  return fs::is_regular_file(*path, ec);
}

std::vector<Recording> Recorder::recordings() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Recording> out;
  for (const auto &[id, r] : recordings_) out.push_back(r);
  return out;
}

// May be repeated with the same events: those the rule already has an entry for are passed over,
// so each guide reading adds just what is new.
void Recorder::apply_rule(const SeriesRule &rule,
                          const std::vector<GuideEvent> &events) {
  int64_t now = now_s();
  std::lock_guard<std::mutex> lock(mu_);
  // The guide was read without mu_, and the rule may have been ended meanwhile; picking for it
  // then would leave recordings no rule owns.
  if (!rules_.count(rule.id)) return;
  for (const GuideEvent &ev : events) {
    if (lower(ev.title) != lower(rule.title)) continue;
    // Padding counts: with an end of 1000, 120 s of post-padding and a clock at 1100, the showing
    // is still picked, as 1120 is ahead.
    if (ev.end + rule.post_padding <= now) continue;
    bool known = false, repeat = false;
    // Finished recordings are searched too, so an episode recorded last week still counts as a
    // repeat. Picks made earlier in this loop are in the table already, so two showings of one
    // episode in a single batch are caught as well.
    for (const auto &[id, r] : recordings_) {
      if (r.rule != rule.id) continue;
      known =
          known || (r.event_channel == ev.guide_channel && r.event_id == ev.id);
      // A showing whose description another of the rule's has is the same
      // episode again; without a description nothing tells them apart.
      repeat = repeat ||
               (!ev.description.empty() && r.description == ev.description);
    }
    // The same event is never picked twice; the same episode at another time is left out only when
    // the rule asks for new ones.
    if (known || (rule.new_only && repeat)) continue;
    Recording r;
    r.kind = "series";
    r.rule = rule.id;
    r.channel = ev.channel;
    r.title = ev.title;
    r.description = ev.description;
    r.event_channel = ev.guide_channel;
    r.event_id = ev.id;
    r.start = ev.start;
    r.end = ev.end;
    r.pre_padding = rule.pre_padding;
    r.post_padding = rule.post_padding;
    r.id = next_id_++;
    r.file = unique_file_locked(r);
    save_locked(r);
    // A pick is kept even when the tuners are short then, so that cancelling
    // what it clashes with lets it record; the log, the list and the rule's
    // answer all say so.
    std::vector<int64_t> clash = clashes_locked(
        r.id, frequency_of(r.channel), r.padded_start(), r.padded_end());
    if (!clash.empty())
      std::fprintf(stderr,
                   "lumatuner serve: series pick %lld (%s at %s) needs more "
                   "tuners than there are then\n",
                   static_cast<long long>(r.id), r.channel.c_str(),
                   iso8601_utc(r.start).c_str());
  }
}

// Works from copies so that mu_ is free during the guide calls. Moved events are followed before
// the rules are applied.
void Recorder::read_guide() {
  if (!guide_) return;
  std::vector<std::pair<int64_t, Recording>> followed;
  std::vector<SeriesRule> rules;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &[id, r] : recordings_)
      if (r.state == RecState::scheduled && !r.event_channel.empty() &&
          !active_.count(id))
        followed.push_back({id, r});
    for (const auto &[id, rule] : rules_) rules.push_back(rule);
  }
  for (auto &[id, r] : followed) {
    std::optional<GuideEvent> ev = guide_->event(r.channel, r.event_id);
    if (!ev || ev->guide_channel != r.event_channel ||
        (ev->start == r.start && ev->end == r.end))
      continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up again because the copy may be stale: the recording can have been cancelled or
    // begun while the guide was asked.
    auto it = recordings_.find(id);
    if (it == recordings_.end() || it->second.state != RecState::scheduled ||
        active_.count(id))
      continue;
    std::fprintf(stderr,
                 "lumatuner serve: recording %lld follows its event to %s\n",
                 static_cast<long long>(id), iso8601_utc(ev->start).c_str());
    // Only the times move. The file keeps the name made from the first start, and a series pick is
    // still known by its event id.
    it->second.start = ev->start;
    it->second.end = ev->end;
    save_locked(it->second);
  }
  int64_t now = now_s();
  for (const SeriesRule &rule : rules)
    apply_rule(rule, guide_->events(rule.channel, now - 6 * 3600,
                                    now + timing_.series_horizon));
}

// Holds mu_ except while joining, reading the guide or waiting. `guide_at` starts at the present,
// so the guide is read on the first pass.
void Recorder::scheduler() {
  auto guide_at = SteadyClock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    for (auto &a : finished_) {
      lock.unlock();
      a->join();
      lock.lock();
    }
    finished_.clear();
    if (SteadyClock::now() >= guide_at) {
      lock.unlock();
      read_guide();
      lock.lock();
      guide_at = SteadyClock::now() + timing_.guide_period;
      // stop() may have come during the guide reading, and no run should start after it.
      if (stopping_) break;
    }
    int64_t now = now_ms();
    // Sleeps one guide period at most; the loop below shortens this to the earliest opening time.
    // Times here are in milliseconds, the table's in seconds.
    int64_t next = now + 1000 * timing_.guide_period.count();
    for (auto &[id, r] : recordings_) {
      if (r.state != RecState::scheduled || active_.count(id)) continue;
      // With a padded start at 1000 s and a warm-up of 5 s, the stream is opened from 995000 ms
      // on.
      int64_t open_at = (r.padded_start() - timing_.warm_up.count()) * 1000;
      if (now >= r.padded_end() * 1000) {
        r.state = RecState::failed;
        r.reason = "its time passed before it could start";
        // `r` is the table's own entry, so saving it adds no key and the loop's iterator stays
        // valid.
        save_locked(r);
        continue;
      }
      if (now < open_at) {
        next = std::min(next, open_at);
        continue;
      }
      // The entry in active_ keeps later passes from starting a second run while the state still
      // reads scheduled. The thread is assigned under mu_, so a cancel that finds the Active can
      // join it.
      auto a = std::make_shared<Active>();
      a->id = id;
      active_[id] = a;
      a->thread = std::thread([this, a] { run(a); });
    }
    // Waits at least 10 ms, so an opening time a moment away does not make the loop spin. A
    // wake-up with nothing to do merely costs another pass.
    cv_.wait_for(lock,
                 std::chrono::milliseconds(std::max<int64_t>(next - now, 10)));
  }
}

void Recorder::run(std::shared_ptr<Active> a) {
  RecordingProgress progress(begin_run(a->id), a->resumed);
  // Refers to the recording inside `progress`, so it shows later changes to state and figures; the
  // table sees them when they are saved.
  const Recording &r = progress.recording();
  RecordingFile file(dir_, r.file);
  // Fixed for the whole run, which holds because read_guide() leaves recordings in active_ alone.
  const int64_t begin_ms = r.padded_start() * 1000;
  const int64_t end_ms = r.padded_end() * 1000;
  std::unique_ptr<HeldStream> stream;
  std::vector<Slice> taken;  // reused: no allocation once it has grown
  auto next_try = SteadyClock::now();
  auto progress_at = SteadyClock::now() + kProgressPeriod;
  while (!a->stopped() && now_ms() < end_ms) {
    if (!stream) {
      if (SteadyClock::now() < next_try) {
        // Short steps, so that the end time is noticed soon even while no stream can be had; a
        // stop cuts the step short.
        a->wait(std::chrono::milliseconds(100));
        continue;
      }
      StreamOpening o = source_->open_recording(r.channel, kWriteBatch);
      if (!o.stream) {
        progress.stream_refused(o.refusal);
        next_try = SteadyClock::now() + kRetryPeriod;
      }
      // Null after a refusal, which sends the next pass back to the waiting branch above.
      stream = std::move(o.stream);
      continue;
    }
    taken.clear();
    size_t got =
        stream->take(&taken, kWriteBytes, std::chrono::milliseconds(200));
    if (got == 0) {
      // Asked only when a take brings nothing, so what was still queued at the close is written
      // before the stream is given up. An empty take on an open stream just means the wait ran
      // out.
      if (stream->closed()) {
        lose_stream(&stream, &progress);
        next_try = SteadyClock::now() + kRetryPeriod;
      }
      continue;
    }
    int64_t now = now_ms();
    // Before the padded start the tuner is only warming up.
    if (now < begin_ms) continue;
    if (!write_take(&file, &taken, got, now, &progress)) break;
    if (SteadyClock::now() >= progress_at) {
      progress_at = SteadyClock::now() + kProgressPeriod;
      save(r);
    }
  }
  // The tuner is given back before the file is finished, and end_run() comes last, so that
  // file_of() reports the file as growing until it is complete.
  stream.reset();
  file.finish();
  end_run(a, &progress);
}

// The entry is sure to exist, since cancel_recording() and end_rule() do not erase an id that is
// in active_. The run gets a copy it can change without mu_.
Recording Recorder::begin_run(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  Recording r = recordings_[id];
  r.state = RecState::recording;
  save_locked(r);
  return r;
}

void Recorder::lose_stream(std::unique_ptr<HeldStream> *stream,
                           RecordingProgress *progress) {
  // Read before the reset, which destroys the handle. The box is asked after once the subscription
  // is closed, to tell a lost signal from a lost box.
  uint32_t box = (*stream)->box();
  stream->reset();
  std::string why =
      source_->box_online(box) ? reason::kNoSignal : reason::kBoxGone;
  const Recording &r = progress->recording();
  if (progress->stream_lost(now_ms(), why))
    std::fprintf(stderr,
                 "lumatuner serve: recording %lld of %s lost its stream "
                 "(%s); it asks again each second\n",
                 static_cast<long long>(r.id), r.channel.c_str(), why.c_str());
}

bool Recorder::write_take(RecordingFile *file, std::vector<Slice> *taken,
                          size_t bytes, int64_t now,
                          RecordingProgress *progress) {
  FileFailure failure;
  if (!file->open(&failure)) {
    progress->write_failed(failure.reason());
    return false;
  }
  // The start of a part is saved at once rather than at the next progress save, so the table soon
  // shows that data is coming.
  if (progress->part_begins(now)) save(progress->recording());
  if (!file->append(taken, &failure)) {
    progress->write_failed(failure.reason());
    std::fprintf(stderr, "lumatuner serve: recording %lld stops: %s\n",
                 static_cast<long long>(progress->recording().id),
                 failure.reason().c_str());
    return false;
  }
  // Counted after the append succeeded, so the figures do not include bytes that failed to reach
  // the file.
  progress->wrote(bytes, now);
  return true;
}

void Recorder::end_run(const std::shared_ptr<Active> &a,
                       RecordingProgress *progress) {
  bool cancelled, stopping;
  {
    // The two mutexes are taken one after the other, never together, so no lock order between them
    // has to be kept.
    std::lock_guard<std::mutex> lock(a->mu);
    cancelled = a->cancelled;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping = stopping_;
  }
  // A cancel outranks the gateway stopping when both have happened; a run with neither is taken to
  // have reached its end.
  RunEnd how = cancelled  ? RunEnd::cancelled
               : stopping ? RunEnd::stopping
                          : RunEnd::reached;
  const Recording &r = progress->recording();
  if (progress->finish(how, now_ms()))
    std::fprintf(stderr, "lumatuner serve: recording %lld of %s: %s%s%s\n",
                 static_cast<long long>(r.id), r.channel.c_str(),
                 state_text(r.state), r.reason.empty() ? "" : ", ",
                 r.reason.c_str());
  // The final state and the removal from active_ happen under one hold of mu_, so no caller sees a
  // finished recording that still counts as running.
  std::lock_guard<std::mutex> lock(mu_);
  save_locked(r);
  auto it = active_.find(a->id);
  if (it != active_.end() && it->second == a) {
    active_.erase(it);
    // A thread cannot join itself, so it is left for the scheduler or stop(). A cancelled run is
    // joined by cancel_recording(), which is waiting for it.
    if (!cancelled) finished_.push_back(a);
  }
  cv_.notify_all();
}

// For the run threads, which do not hold mu_; calling it with mu_ held would deadlock.
void Recorder::save(const Recording &r) {
  std::lock_guard<std::mutex> lock(mu_);
  save_locked(r);
}

}  // namespace lumaserve

/*
 * Keeps usage counts per day in a JSON ledger and uploads the days that are over. Counts arrive
 * directly or through a session watch, which turns successive session states into events; they
 * gather in `days_` under `mutex_` and mark the ledger dirty. A periodic task saves a dirty
 * ledger, prunes it, posts the days before today one at a time, and forgets a day once the service
 * has accepted it or refused it for good. The free functions find the ledger as managed state, so
 * it has to be registered first; until then they count nothing.
 */
#include "morvane_app/analytics/analytics.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/diagnostics.hpp"
#include "morvane_app/diagnostics/facts.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/interval.hpp"

namespace morvane_app::analytics {

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace ledger = diagnostics::ledger;
using morvane_core::session::LiveState;
using morvane_core::session::Link;
using morvane_core::session::SessionState;

constexpr std::string_view kTarget = "morvane_app::analytics";
constexpr std::string_view kFileName = "analytics.json";
// Counts today as well: with 41 days held, one is dropped unsent.
constexpr std::size_t kMaxDays = 40;
// Far above what 40 days of 15 metrics and 12 buckets take.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Indexed by the numeric value of `Metric`, so the order here must match the enumerators. These
// strings are also the keys in the saved ledger and the upload; renaming one splits its count from
// what is already on disk.
constexpr std::array<std::string_view, 15> kNames = {
    "app_runtime_seconds", "app_sessions",          "device_connected_seconds", "device_sessions",
    "quick_activations",   "location_changes",      "route_starts",             "route_completions",
    "route_active_seconds", "travel_walk_starts",   "travel_bicycle_starts",    "travel_drive_starts",
    "reconnects",          "suspends",              "errors",
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above `b`, since testing `a + b` itself would already have
  // wrapped around. A full counter stays at the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

nlohmann::ordered_json counts_json(const Counts& counts) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : counts) j[k] = v;  // std::map: ascending byte order
  return j;
}

nlohmann::ordered_json histograms_json(const std::map<std::string, Counts, std::less<>>& h) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : h) j[k] = counts_json(v);
  return j;
}

std::string compact(const nlohmann::ordered_json& j) {
  // An indent of -1 gives one line without white space. The `replace` handler substitutes invalid
  // UTF-8, where the default handler would throw in the middle of a save or an upload.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One value that does not read as an unsigned 64-bit number fails the whole object. Names are not
// checked against `kNames`, so a metric this build does not know is kept, saved again and
// uploaded.
std::expected<Counts, json::Error> read_counts(const json::Node& node) {
  auto members = node.members();
  if (!members) return std::unexpected(std::move(members.error()));
  Counts out;
  for (const auto& [name, value] : *members) {
    auto n = value.as<std::uint64_t>();
    if (!n) return std::unexpected(std::move(n.error()));
    out.emplace(std::string(name), *n);
  }
  return out;
}

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  // The cast truncates, so 59.9 s gives 59. A negative span becomes 0, because converting it to
  // unsigned would give a huge count.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string_view name(Metric metric) {
  return kNames.at(static_cast<std::size_t>(metric));
}

Metric travel_metric(morvane_core::route::TravelMode mode) {
  // Adds the mode's number to the walk metric. This needs the three travel metrics to stay
  // adjacent and in the same order as the modes of `TravelMode`.
  return static_cast<Metric>(static_cast<std::uint8_t>(Metric::travel_walk_starts) + static_cast<std::uint8_t>(mode));
}

// Each upper limit is exclusive: 59 s is "under_1m", 60 s is "1_to_5m", and 14,400 s is already
// "over_4h".
std::string_view bucket(std::uint64_t seconds) {
  if (seconds < 60) return "under_1m";
  if (seconds < 300) return "1_to_5m";
  if (seconds < 900) return "5_to_15m";
  if (seconds < 3'600) return "15_to_60m";
  if (seconds < 14'400) return "1_to_4h";
  return "over_4h";
}

bool Day::is_empty() const {
  for (const auto& [k, v] : metrics) {
    if (v != 0) return false;
  }
  // A day whose metrics are all zero still counts as filled when it holds any histogram, whatever
  // that histogram contains.
  return histograms.empty();
}

// Writes the shape that `decode` requires: all three keys of a day are present even when its maps
// are empty, so a change here needs the matching change there.
std::string encode(const Days& days) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [key, day] : days) {
    nlohmann::ordered_json d;
    d["receipt_id"] = day.receipt_id;
    d["metrics"] = counts_json(day.metrics);
    d["histograms"] = histograms_json(day.histograms);
    all[key] = std::move(d);
  }
  nlohmann::ordered_json root;
  root["days"] = std::move(all);
  return compact(root);
}

// All or nothing: the first fault in any day rejects the whole text, and no partly read ledger is
// returned. The object checks come before `record` so that the error names the expected struct.
std::expected<Days, json::Error> decode(std::string_view text) {
  auto doc = json::parse(text, {.max_bytes = kMaxFileBytes});
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Node root(*doc);
  if (!root.value().is_object()) return std::unexpected(root.error(json::Error::Kind::invalid_type, "struct Ledger"));
  auto rec = root.record("struct Ledger");
  if (!rec) return std::unexpected(std::move(rec.error()));
  auto days_node = rec->required<json::Node>("days");
  if (!days_node) return std::unexpected(std::move(days_node.error()));
  auto members = days_node->members();
  if (!members) return std::unexpected(std::move(members.error()));
  Days days;
  for (const auto& [key, node] : *members) {
    if (!node.value().is_object()) return std::unexpected(node.error(json::Error::Kind::invalid_type, "struct Day"));
    auto d = node.record("struct Day");
    if (!d) return std::unexpected(std::move(d.error()));
    auto receipt = d->required<std::string>("receipt_id");
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    auto metrics = d->required<json::Node>("metrics");
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    auto histograms = d->required<json::Node>("histograms");
    if (!histograms) return std::unexpected(std::move(histograms.error()));
    Day day;
    day.receipt_id = std::move(*receipt);
    auto m = read_counts(*metrics);
    if (!m) return std::unexpected(std::move(m.error()));
    day.metrics = std::move(*m);
    auto hs = histograms->members();
    if (!hs) return std::unexpected(std::move(hs.error()));
    for (const auto& [hname, hnode] : *hs) {
      auto b = read_counts(hnode);
      if (!b) return std::unexpected(std::move(b.error()));
      day.histograms.emplace(std::string(hname), std::move(*b));
    }
    days.emplace(std::string(key), std::move(day));
  }
  return days;
}

// The day's key lives outside its record, so it is passed in separately. The version is that of
// the program doing the upload, which may be newer than the one that did the counting.
std::string upload_body(std::string_view day, const Day& record, std::string_view version) {
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["receipt_id"] = record.receipt_id;
  j["day"] = day;
  j["app_version"] = version;
  j["platform"] = diagnostics::facts::kPlatform;
  j["metrics"] = counts_json(record.metrics);
  j["histograms"] = histograms_json(record.histograms);
  return compact(j);
}

// --- the ledger --------------------------------------------------------------

Analytics::Analytics(Options options, Days days)
    : version(std::move(options.version)),
      service(std::move(options.service)),
      timing(options.timing),
      started(std::chrono::steady_clock::now()),
      path_(options.data_dir ? std::optional<fs::path>(*options.data_dir / kFileName) : std::nullopt),
      wall_(std::move(options.wall)),
      days_(std::move(days)) {}

std::shared_ptr<Analytics> Analytics::load(Options options) {
  Days days;
  if (options.data_dir) {
    // A file that is absent, over the size limit or not decodable leaves `days` empty, and
    // counting starts afresh. Without a data directory the ledger lives in memory only, and
    // `write` does nothing.
    if (auto text = platform::fs::read_text(*options.data_dir / kFileName, kMaxFileBytes)) {
      if (auto read = decode(*text)) days = std::move(*read);
    }
  }
  if (!days.empty()) TOV_DEBUG(kTarget, "analytics ledger loaded", {"days", days.size()});
  return std::make_shared<Analytics>(std::move(options), std::move(days));
}

std::shared_ptr<Analytics> Analytics::load(const platform::shell::AppHandle& app) {
  Options o;
  o.data_dir = app.app_data_dir();
  o.version = app.package().version;
  o.service = service::from_env();
  return load(std::move(o));
}

// The caller must hold `mutex_`, and the reference is good only while it does, since `sendable`
// and `forget` erase days. The receipt id is drawn once, when the day is created, and saved with
// it, so a repeated upload of that day carries the same id.
Day& Analytics::today_locked() {
  const std::string key = ledger::today(wall_());
  auto it = days_.find(key);
  if (it == days_.end()) it = days_.emplace(key, Day{ledger::receipt_id(), {}, {}}).first;
  return it->second;
}

void Analytics::bump_locked(Day& day, std::string_view histogram, std::uint64_t seconds) {
  auto& buckets = day.histograms[std::string(histogram)];
  auto& n = buckets[std::string(bucket(seconds))];
  n = saturating_add(n, 1);
}

void Analytics::count(Metric metric, std::uint64_t amount) {
  // Returns before `today_locked`, so a zero amount neither creates a day nor causes a write.
  if (amount == 0) return;
  {
    std::lock_guard lock(mutex_);
    auto& v = today_locked().metrics[std::string(name(metric))];
    v = saturating_add(v, amount);
  }
  dirty_.store(true);
}

void Analytics::record_session(SessionKind kind, std::uint64_t seconds) {
  const bool phone = kind == SessionKind::phone;
  // `count` takes `mutex_` itself, so both calls come before the lock below. The first always adds
  // 1 and thereby creates today's entry, even when `seconds` is 0. A phone session of 400 s adds 1
  // to the sessions, 400 to the connected seconds and 1 to "5_to_15m" under "device_connected".
  count(phone ? Metric::device_sessions : Metric::app_sessions, 1);
  count(phone ? Metric::device_connected_seconds : Metric::app_runtime_seconds, seconds);
  {
    std::lock_guard lock(mutex_);
    auto it = days_.find(ledger::today(wall_()));
    if (it != days_.end()) bump_locked(it->second, phone ? "device_connected" : "app_runtime", seconds);
  }
  dirty_.store(true);
}

void Analytics::record_runtime() {
  // The restart that installs an update records the run before the shell's
  // own exit does; the run is one session, so its length counts once.
  if (runtime_recorded_.exchange(true)) return;
  const std::uint64_t s = whole_seconds(std::chrono::steady_clock::now() - started);
  // Adds the length but no session: `spawn` already counted this run in `app_sessions` at
  // start-up. Going through `record_session` here would count the run twice.
  count(Metric::app_runtime_seconds, s);
  std::lock_guard lock(mutex_);
  auto it = days_.find(ledger::today(wall_()));
  if (it != days_.end()) {
    bump_locked(it->second, "app_runtime", s);
    dirty_.store(true);
  }
}

std::vector<std::pair<std::string, Day>> Analytics::sendable() {
  // Both keys come from one reading of the clock, so midnight passing in between cannot make them
  // disagree.
  const std::int64_t now = wall_();
  const std::string today = ledger::today(now);
  const std::string cutoff = ledger::day_offset(now);
  std::vector<std::pair<std::string, Day>> out;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    // Keys are compared as text, which relies on their byte order being date order. Days before
    // the cutoff go even if never sent; empty ones go too, except today, which may still fill up.
    std::erase_if(days_, [&](const auto& kv) {
      return kv.first < cutoff || (kv.first != today && kv.second.is_empty());
    });
    // Drops from the front of the map until the cap is met. The names are collected so that the
    // warnings are logged after the lock is released.
    while (days_.size() > kMaxDays) {
      dropped.push_back(days_.begin()->first);
      days_.erase(days_.begin());
    }
    for (const auto& [key, day] : days_) {
      // Today is held back because its counts are still growing; an accepted day is forgotten, so
      // it has to be complete when sent. The copies let the upload run without the lock.
      if (key < today && !day.is_empty()) out.emplace_back(key, day);
    }
  }
  for (const auto& day : dropped) TOV_WARN(kTarget, "dropping an unsent analytics day, ledger is full", {"day", day});
  return out;
}

void Analytics::forget(std::string_view day) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = days_.find(day); it != days_.end()) days_.erase(it);
  }
  dirty_.store(true);
}

void Analytics::write() {
  if (!path_) return;
  // Cleared before the snapshot: a change made while the file is written
  // marks the ledger again and reaches the next write.
  dirty_.store(false);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = encode(days_);
  }
  // Directory and file work happens after the lock is released, on the text snapshot, so counting
  // never waits for the disk. Either failure marks the ledger dirty again, and the next flush
  // retries.
  std::error_code ec;
  fs::create_directories(path_->parent_path(), ec);
  if (ec) {
    TOV_WARN(kTarget, "could not create the analytics directory", {"error", ec.message()});
    dirty_.store(true);
    return;
  }
  if (auto done = platform::fs::write_atomic(*path_, text); !done) {
    TOV_WARN(kTarget, "could not write the analytics ledger", {"error", done.error().describe()});
    dirty_.store(true);
  }
}

Days Analytics::days() const {
  std::lock_guard lock(mutex_);
  return days_;
}

// --- session watch -------------------------------------------------------------

void SessionWatch::clear_route() {
  route_known_ = false;
  route_finished_ = false;
  route_counted_ = 0.0;
}

// Compares each state with the flags left by the previous one and counts only changes, so the same
// state may be reported many times. States must arrive in order, from one caller at a time.
void SessionWatch::observe(Analytics& analytics, const SessionState& state, Clock::time_point now) {
  const bool ready = state.link.kind() == Link::Kind::Ready;
  const bool fault = state.link.kind() == Link::Kind::Fault;
  if (ready && !was_ready_) {
    // The first ready link of a session is not a reconnect.
    if (!connected_since_) {
      connected_since_ = now;
    } else {
      analytics.count(Metric::reconnects, 1);
    }
    was_ready_ = true;
    was_fault_ = false;
  } else {
    was_ready_ = ready;
    // Only the step into a fault counts. Repeated fault states add nothing until the link has
    // shown some other kind in between.
    if (fault && !was_fault_) analytics.count(Metric::errors, 1);
    was_fault_ = fault;
  }

  const LiveState& live = state.live;
  const bool quick = live.source == LiveState::Source::Quick;
  if (quick && !was_quick_) {
    analytics.count(Metric::quick_activations, 1);
    was_quick_ = true;
    clear_route();
  } else {
    was_quick_ = quick;
    if (live.source == LiveState::Source::Route && live.route) {
      if (!route_known_) {
        route_known_ = true;
        route_finished_ = false;
        route_counted_ = 0.0;
      }
      const double e = live.route->elapsed_secs;
      if (e > route_counted_) {
        // Counts whole seconds and leaves the fraction for later. With elapsed 3.7 it counts 3 and
        // `route_counted_` becomes 3.0; at 4.2 the difference is 1.2, so it counts 1 more and
        // moves to 4.0. Advancing to the elapsed time itself would lose the fractions on every
        // observation.
        const double d = std::floor(e - route_counted_);
        if (d >= 1.0) {
          // Converting a double beyond the range of the integer type is undefined, so anything
          // from 1.8e19, just under 2^64, becomes the maximum instead.
          const auto whole = d >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
          analytics.count(Metric::route_active_seconds, whole);
          route_counted_ += d;
        }
      } else if (e < route_counted_) {
        // A new or restarted route.
        route_counted_ = e;
      }
      if (live.route->finished && !route_finished_) analytics.count(Metric::route_completions, 1);
      route_finished_ = live.route->finished;
    } else {
      clear_route();
    }
  }

  const bool suspended = state.suspended.has_value();
  if (suspended && !was_suspended_) analytics.count(Metric::suspends, 1);
  was_suspended_ = suspended;
}

void SessionWatch::end(Analytics& analytics, Clock::time_point now) {
  // Taking the start time out means a second call records nothing. A session that never had a
  // ready link has no start time and is not recorded either.
  auto since = std::exchange(connected_since_, std::nullopt);
  was_ready_ = false;
  if (since) analytics.record_session(SessionKind::phone, whole_seconds(now - *since));
}

// --- the managed ledger and the session pumps ------------------------------------

std::shared_ptr<Analytics> current() {
  auto app = diagnostics::APP.get();
  return app ? app->state<Analytics>() : nullptr;
}

void count(Metric metric, std::uint64_t amount) {
  if (auto analytics = current()) analytics->count(metric, amount);
}

namespace {

// One watch per phone whose session is being observed. A pump is the only
// caller for its phone, so a watch is never observed from two threads at
// once; the lock guards the map only.
struct Watches {
  std::mutex mutex;
  std::map<std::string, SessionWatch, std::less<>> by_udid;
};

Watches& watches() {
  // A function-local static is built on first use, and the language makes that safe when several
  // pumps arrive at once.
  static Watches w;
  return w;
}

}  // namespace

void session_state(std::string_view udid, const SessionState& state) {
  auto analytics = current();
  if (!analytics) return;
  auto& w = watches();
  // Held through `observe`, which takes the ledger's own lock while counting. The order is
  // therefore watches first, then ledger; ledger code must not call back into the watches while
  // holding its lock.
  std::lock_guard lock(w.mutex);
  auto it = w.by_udid.find(udid);
  if (it == w.by_udid.end()) it = w.by_udid.emplace(std::string(udid), SessionWatch{}).first;
  it->second.observe(*analytics, state);
}

void session_ended(std::string_view udid) {
  std::optional<SessionWatch> watch;
  {
    auto& w = watches();
    std::lock_guard lock(w.mutex);
    auto it = w.by_udid.find(udid);
    if (it == w.by_udid.end()) return;
    // The watch is moved out and erased under the lock, then ended outside it. A later session of
    // the same phone starts with a fresh watch, so its first ready link is not taken for a
    // reconnect.
    watch = std::move(it->second);
    w.by_udid.erase(it);
  }
  if (auto analytics = current()) watch->end(*analytics);
}

// --- upload --------------------------------------------------------------------

asio::awaitable<std::expected<long, platform::http::Error>> Client::post_json(const service::Service& service,
                                                                              std::string_view path,
                                                                              std::string body) const {
  // `read_reply` stays unset because the status alone decides what happens to the day. An HTTP
  // error status is returned as a value; the error branch means that no answer came.
  service::Post post;
  post.path = path;
  post.body = std::move(body);
  post.timeouts = {connect_timeout, total_timeout};
  auto answer = co_await service::post_json(service, std::move(post));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->status;
}

Client http_client() {
  return Client{};
}

asio::awaitable<void> flush(std::shared_ptr<Analytics> analytics) {
  // Saving before sending puts the receipt ids on disk, so after a restart a day that was already
  // posted goes out again under the same id. The file work runs on a blocking thread to keep the
  // event loop free.
  if (analytics->dirty()) co_await platform::runtime::spawn_blocking([&] { analytics->write(); });
  const auto days = analytics->sendable();
  for (const auto& [day, record] : days) {
    const std::string body = upload_body(day, record, analytics->version);
    Client client = http_client();
    client.connect_timeout = analytics->timing.connect_timeout;
    client.total_timeout = analytics->timing.total_timeout;
    auto status = co_await client.post_json(analytics->service, service::kAnalyticsPath, body);
    if (!status) co_return;  // no answer: the remaining days wait for the next tick
    if (*status >= 200 && *status <= 299) {
      TOV_DEBUG(kTarget, "analytics day accepted", {"day", day});
    } else if (*status == 400 || *status == 413 || *status == 415) {
      TOV_WARN(kTarget, "analytics day refused, dropping it", {"day", day}, {"code", *status});
    } else {
      co_return;
    }
    analytics->forget(day);
    // Saved after every day, not once at the end: if the process dies midway, the days already
    // settled are not sent again.
    co_await platform::runtime::spawn_blocking([&] { analytics->write(); });
  }
}

namespace {

// Owns a share of the ledger, so the ledger outlives every flush. Flushes run one after another,
// and the loop has no exit of its own.
asio::awaitable<void> upload_task(std::shared_ptr<Analytics> analytics) {
  platform::runtime::Interval ticks(co_await asio::this_coro::executor, analytics->timing.period);
  for (;;) {
    co_await ticks.tick();
    co_await flush(analytics);
  }
}

}  // namespace

platform::runtime::JoinHandle<void> spawn(const platform::shell::AppHandle& app) {
  auto analytics = app.state<Analytics>();
  if (!analytics) return {};
  analytics->count(Metric::app_sessions, 1);
  // Written at once, so a run that never reaches its exit hook still leaves its start in the
  // ledger.
  analytics->write();
  return app.spawn(upload_task(std::move(analytics)));
}

void on_exit(const platform::shell::AppHandle& app) {
  auto analytics = app.state<Analytics>();
  if (!analytics) return;
  // Does nothing if the runtime was already recorded; the write still follows, to save whatever
  // was counted since.
  analytics->record_runtime();
  analytics->write();
}

// Registration comes first because `spawn` looks the ledger up by its type. No error is ever
// returned, so trouble with analytics cannot stop the application's setup.
std::expected<void, std::string> load_and_spawn(const platform::shell::AppHandle& app) {
  (void)app.manage(Analytics::load(app));  // registered once: a second setup keeps the first
  (void)spawn(app);                        // the upload runs until the process ends
  return {};
}

}  // namespace morvane_app::analytics

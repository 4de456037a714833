// Usage analytics: daily usage numbers (how long the application and the
// phone connections ran, how often locations were set and routes started or
// finished, how often connections came back or failed) per UTC day, with
// session-length histograms. The ledger lives in memory and is mirrored to
// "analytics.json" in the application data directory (rewritten whole and
// atomically); a background task uploads every completed day once to the
// maker's service ("/analytics/desktop") and then forgets it. Recording does
// not depend on the failure-report switch.
//
//   "analytics.json": {"days":{"2025-03-09":{"receipt_id":"…",
//       "metrics":{"app_sessions":2,…},"histograms":{"app_runtime":{"under_1m":1}}}}}
//
// Thread safety: one mutex guards the days, held only for in-memory work;
// the file is written after it is released. Every operation may be called
// from any thread. A `SessionWatch` belongs to the one task that observes a
// session and has no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/diagnostics/ledger.hpp"
#include "morvane_app/service/service.hpp"
#include "morvane_core/session/state.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::analytics {

// The daily metrics, by their fixed numbers.
enum class Metric : std::uint8_t {
  app_runtime_seconds = 0,
  app_sessions = 1,
  device_connected_seconds = 2,
  device_sessions = 3,
  quick_activations = 4,
  location_changes = 5,
  route_starts = 6,
  route_completions = 7,
  route_active_seconds = 8,
  travel_walk_starts = 9,
  travel_bicycle_starts = 10,
  travel_drive_starts = 11,
  reconnects = 12,
  suspends = 13,
  errors = 14,
};
// "app_runtime_seconds", "app_sessions", …: the name stored.
[[nodiscard]] std::string_view name(Metric metric);
// The travel metric of a started route: 9 plus the mode (walking 0,
// cycling 1, driving 2).
[[nodiscard]] Metric travel_metric(morvane_core::route::TravelMode mode);

// Whose session a length belongs to.
enum class SessionKind : std::uint8_t { application = 0, phone = 1 };
// "under_1m" (below 60 s), "1_to_5m", "5_to_15m", "15_to_60m", "1_to_4h",
// "over_4h" (14,400 s and above).
[[nodiscard]] std::string_view bucket(std::uint64_t seconds);

using Counts = std::map<std::string, std::uint64_t, std::less<>>;

struct Day {
  std::string receipt_id;
  Counts metrics;                                          // name -> value
  std::map<std::string, Counts, std::less<>> histograms;  // name -> bucket -> count

  // Every metric 0 and no histogram entry at all.
  [[nodiscard]] bool is_empty() const;
  friend bool operator==(const Day&, const Day&) = default;
};
using Days = std::map<std::string, Day, std::less<>>;

// The file's text: compact, keys ascending at every level.
[[nodiscard]] std::string encode(const Days& days);
// Strict: "days" and the three members of a day required, repeated keys,
// wrong types and trailing text refused, other members skipped.
[[nodiscard]] std::expected<Days, platform::json::Error> decode(std::string_view text);
// The upload of one day: {"schema":1,"receipt_id","day","app_version",
// "platform","metrics","histograms"} without white space.
[[nodiscard]] std::string upload_body(std::string_view day, const Day& record, std::string_view version);

// The upload's period and request time-outs.
struct Timing {
  std::chrono::milliseconds period{900'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{20'000};
};

class Analytics {
 public:
  struct Options {
    std::optional<std::filesystem::path> data_dir;  // none: memory only
    std::string version;
    service::Service service;
    Timing timing;
    diagnostics::ledger::WallClock wall = diagnostics::ledger::system_seconds;
  };

  // Reads "analytics.json" (a missing or unreadable file is an empty
  // ledger); the application session starts now. Blocking (one small read).
  [[nodiscard]] static std::shared_ptr<Analytics> load(const platform::shell::AppHandle& app);
  [[nodiscard]] static std::shared_ptr<Analytics> load(Options options);

  explicit Analytics(Options options, Days days);
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Adds `amount` to today's metric, saturating; 0 does nothing at all.
  void count(Metric metric, std::uint64_t amount);
  // One session of `kind` lasting `seconds`: its count, its seconds and its
  // histogram bucket.
  void record_session(SessionKind kind, std::uint64_t seconds);
  // The application session's length (from load to now) as seconds and
  // bucket, without counting another session (the start counted it). Once
  // per run: a later call does nothing.
  void record_runtime();
  // Prunes days older than 34 days before today, empty past days and the
  // oldest beyond 40 (each with a warning), then lists the completed,
  // non-empty days, ascending.
  [[nodiscard]] std::vector<std::pair<std::string, Day>> sendable();
  void forget(std::string_view day);
  // Writes the file (when there is a path); failures are logged and leave
  // the ledger marked changed. Blocking.
  void write();

  [[nodiscard]] bool dirty() const { return dirty_.load(); }
  [[nodiscard]] Days days() const;

  const std::string version;
  const service::Service service;
  const Timing timing;
  // When the application session started (load).
  const std::chrono::steady_clock::time_point started;

 private:
  Day& today_locked();
  void bump_locked(Day& day, std::string_view histogram, std::uint64_t seconds);

  const std::optional<std::filesystem::path> path_;
  const diagnostics::ledger::WallClock wall_;
  mutable std::mutex mutex_;
  Days days_;
  std::atomic<bool> dirty_{false};
  std::atomic<bool> runtime_recorded_{false};
};

// The memory of one phone session's previous state snapshot, turning the
// stream of snapshots into usage events. Owned by the session's pump.
class SessionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts what changed since the previous snapshot: a ready link after the
  // first (reconnects), a fault (errors), a fixed point becoming the source
  // (quick_activations), whole seconds of route progress
  // (route_active_seconds), a route finishing (route_completions), a route
  // being suspended (suspends).
  void observe(Analytics& analytics, const morvane_core::session::SessionState& state, Clock::time_point now = Clock::now());
  // The session's updates have ended: records the phone session from its
  // first ready link to `now`, once; nothing when it never became ready.
  void end(Analytics& analytics, Clock::time_point now = Clock::now());

  [[nodiscard]] std::optional<Clock::time_point> connected_since() const { return connected_since_; }
  [[nodiscard]] double route_counted() const { return route_counted_; }

 private:
  void clear_route();

  std::optional<Clock::time_point> connected_since_;
  bool was_ready_ = false;
  bool was_fault_ = false;
  bool was_quick_ = false;
  bool was_suspended_ = false;
  bool route_known_ = false;
  double route_counted_ = 0.0;
  bool route_finished_ = false;
};

// The managed `Analytics`, reached through the application handle that
// diagnostics keep; none before set-up.
[[nodiscard]] std::shared_ptr<Analytics> current();
// Adds to today's metric of the managed ledger; nothing without one.
void count(Metric metric, std::uint64_t amount);
// The session pumps' side: each state a phone session publishes goes to
// that phone's `SessionWatch` (made at its first state), and the end of its
// updates records the phone session once and forgets the watch. Nothing
// without the managed ledger. Any thread.
void session_state(std::string_view udid, const morvane_core::session::SessionState& state);
void session_ended(std::string_view udid);

// The plain client of the maker's service shared by the usage upload and the
// feedback command: 10 s to connect, 20 s per request, no user agent of its
// own.
struct Client {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{20'000};

  // POSTs `body` as JSON (`service::post_json`); the answer's status. The
  // reply's body is never read.
  [[nodiscard]] asio::awaitable<std::expected<long, platform::http::Error>> post_json(
      const service::Service& service, std::string_view path, std::string body) const;
};
[[nodiscard]] Client http_client();

// Counts the application session, writes the ledger and starts the upload
// task (a pass at once, then every 900 s); returns its handle.
platform::runtime::JoinHandle<void> spawn(const platform::shell::AppHandle& app);
// One upload pass: writes the ledger if it changed, then posts each
// completed day in order: 2xx or a refusal (400, 413, 415) forgets it, any
// other answer or none ends the pass.
[[nodiscard]] asio::awaitable<void> flush(std::shared_ptr<Analytics> analytics);
// Records the application session's length and writes the ledger. Nothing
// without the managed state.
void on_exit(const platform::shell::AppHandle& app);

// The setup step: loads and registers `Analytics`, then `spawn`. Never
// fails.
std::expected<void, std::string> load_and_spawn(const platform::shell::AppHandle& app);

}  // namespace morvane_app::analytics

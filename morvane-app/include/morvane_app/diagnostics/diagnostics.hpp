// The diagnostics state: failure reports and daily counts are on until the
// user turns them off. `Diagnostics` is the managed state every other part
// of diagnostics works through (settings, the counts ledger, the report
// queue, the budgets, the redactor, what the last device listing showed);
// beside it three process-wide values serve code that cannot reach the
// managed state: `ENABLED`, `SURFACE` and `APP`.
//
// Files in the folder "diagnostics" of the application data directory, each
// rewritten whole and atomically: "settings.json" (`Settings`),
// "last-sent.json" (`LastSent`), "counts.json" (the ledger), "queue.json"
// (the queue), the empty marker "running" and the folder "crashes". A file
// that cannot be read or parsed counts as absent, and diagnostics never fail
// their caller: problems fall back to defaults. Without an application data
// directory everything lives in memory, with reports on.
//
// Thread safety: `Diagnostics` is shared by reference among command
// handlers, session tasks, the device watch and the report tasks. Each
// mutable member has a lock of its own, held only for in-memory work and
// never together with another one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/facts.hpp"
#include "morvane_app/diagnostics/ledger.hpp"
#include "morvane_app/diagnostics/queue.hpp"
#include "morvane_app/diagnostics/redact.hpp"
#include "morvane_app/diagnostics/tracker.hpp"
#include "morvane_app/dto/device.hpp"
#include "morvane_app/service/service.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::diagnostics {

// The content of "settings.json".
struct Settings {
  std::uint8_t v = 1;  // kept as read, never compared
  bool enabled = true;
  bool notice_seen = false;

  // {"v":…,"enabled":…,"notice_seen":…} without white space.
  [[nodiscard]] std::string encode() const;
  // All three keys required, each once (other keys skipped), or an array of
  // the three values; anything else gives the whole default record.
  [[nodiscard]] static Settings decode(std::string_view text);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The content of "last-sent.json": the last report and the last counts
// upload the service accepted, as sent, with the time of acceptance.
struct LastSent {
  std::optional<std::string> report;
  std::optional<std::uint64_t> report_at;
  std::optional<std::string> counts;
  std::optional<std::uint64_t> counts_at;

  // {"report":…,"report_at":…,"counts":…,"counts_at":…}, absent as null.
  [[nodiscard]] std::string encode() const;
  // Any failure gives the empty record.
  [[nodiscard]] static LastSent decode(std::string_view text);

  friend bool operator==(const LastSent&, const LastSent&) = default;
};

// The answer of the diagnostics status commands.
struct StatusDto {
  bool enabled = true;
  bool notice_seen = false;
  std::uint64_t pending = 0;
  std::optional<std::string> last_report;  // re-indented by `pretty`
  std::optional<std::uint64_t> last_report_at;
  std::optional<std::string> last_counts;
  std::optional<std::uint64_t> last_counts_at;

  // {"enabled","notice_seen","pending","last_report","last_report_at",
  // "last_counts","last_counts_at"}, all seven always present.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The part of the web UI on screen.
inline constexpr std::uint8_t kSurfaceLaunch = 0;
inline constexpr std::uint8_t kSurfaceOnboarding = 1;
inline constexpr std::uint8_t kSurfaceApp = 2;
// 2 "app", 1 "onboarding", anything else "launch".
[[nodiscard]] std::string_view surface_name(std::uint8_t surface);
// "onboarding" 1, "app" 2, anything else 0 (exact, case-sensitive).
[[nodiscard]] std::uint8_t surface_value(std::string_view name);

// Mirror of the settings' enabled field; true until the settings are read.
extern std::atomic<bool> ENABLED;
// The surface on screen; set by the surface command, read by the recorders
// and the crash hook. Use `set_surface` to change it.
extern std::atomic<std::uint8_t> SURFACE;
// Stores the surface and hands its name to the crash records.
void set_surface(std::uint8_t surface);

// The application handle, for code that has no other way to the managed
// state. Set once (the first `init`); read without a lock afterwards.
class AppSlot {
 public:
  // Keeps the first handle; false when one is already set.
  bool set(const platform::shell::AppHandle& app);
  [[nodiscard]] std::optional<platform::shell::AppHandle> get() const;

 private:
  friend void reset_app_for_testing();
  std::atomic<const platform::shell::AppHandle*> handle_{nullptr};
};
extern AppSlot APP;
// Forgets the handle, so that a test can set its own. Tests only.
void reset_app_for_testing();

// The sender's periods and the time-outs of its requests.
struct Timing {
  std::chrono::milliseconds period{900'000};      // a pass at least this often
  std::chrono::milliseconds pause{3'000};         // after each finished report
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{20'000};  // one request, reply included
  // How long a failure of a phone's link waits for a device listing to say
  // whether the phone was unplugged; recorded after it when none did.
  std::chrono::milliseconds unplug_wait{10'000};
};

struct Origin;  // report.hpp

// A failure of a phone's link waiting for the next device listing.
struct HeldFailure {
  std::uint64_t id = 0;
  std::shared_ptr<const Origin> origin;
};

// A value behind a lock of its own.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock; `f` must not wait or take
  // another diagnostics lock.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

class Diagnostics {
 public:
  // What `load` takes from the application and the platform; tests give
  // their own.
  struct Options {
    std::optional<std::filesystem::path> data_dir;  // the application data directory
    std::string version;
    std::optional<std::string> webview_version;
    std::optional<std::string> home;       // for the redactor
    std::optional<std::string> user_name;  // for the redactor
    service::Service service;
    Timing timing;
    ledger::WallClock wall = ledger::system_seconds;
    // The monotonic clock of plug-in records and trust waits.
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  };

  // Builds the state from the disk; sets `ENABLED` from the settings. Never
  // fails. Blocking (small file reads): call it from the setup hook.
  [[nodiscard]] static std::shared_ptr<Diagnostics> load(const platform::shell::AppHandle& app);
  [[nodiscard]] static std::shared_ptr<Diagnostics> load(Options options);

  explicit Diagnostics(Options options);
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // Sets `ENABLED` first, writes "settings.json" (a failure is ignored),
  // then keeps the record in memory. Blocking.
  void save_settings(Settings settings);
  [[nodiscard]] Settings settings() const { return stored_settings.get(); }
  // The redactor's full pass with the phone names seen so far, cut to
  // `limit` characters.
  [[nodiscard]] std::string clean(std::string_view text, std::size_t limit) const;
  // The last device list's entry for the udid (compared byte for byte),
  // else the application state's entry when `APP` is set.
  [[nodiscard]] std::optional<dto::DeviceDto> device(std::string_view udid) const;
  // Seconds since the Unix epoch by the wall clock (0 before 1970).
  [[nodiscard]] std::uint64_t now_unix() const;

  const facts::Computer computer;
  const std::string version;
  // "<data dir>/diagnostics"; none without an application data directory.
  const std::optional<std::filesystem::path> dir;
  const service::Service service;
  const Timing timing;
  const ledger::WallClock wall;
  const std::function<std::chrono::steady_clock::time_point()> monotonic;
  const redact::Redactor redactor;
  ledger::Ledger ledger;
  queue::Queue queue;

  Guarded<Settings> stored_settings;
  Guarded<LastSent> last_sent;
  Guarded<tracker::Tracker> tracker;
  Guarded<std::optional<facts::AppleService>> apple_service;
  Guarded<std::vector<dto::DeviceDto>> devices;
  // Phone names handed to the redactor, at most 16, never removed.
  Guarded<std::vector<std::string>> names;
  Guarded<std::optional<std::string>> last_list_error;
  Guarded<std::optional<std::string>> last_phone;
  // (udid, signature) of unreadable phones already reported.
  Guarded<std::set<std::pair<std::string, std::uint64_t>>> reported;
  // Disk-image folders the user imported during this run.
  Guarded<std::set<std::filesystem::path>> imported;
  // Link failures of phones that may have been unplugged, oldest first.
  Guarded<std::vector<HeldFailure>> held;
  std::atomic<std::uint64_t> held_count{0};
  // Wakes the report sender.
  platform::runtime::Notify wake;
};

// The status reply.
[[nodiscard]] StatusDto status(const Diagnostics& diagnostics);
// The JSON text re-indented by two spaces; none when absent or not JSON.
[[nodiscard]] std::optional<std::string> pretty(const std::optional<std::string>& text);

// The managed state reached through `APP`; none before `init`.
[[nodiscard]] std::shared_ptr<Diagnostics> current();

}  // namespace morvane_app::diagnostics

/*
 * Holds the state behind diagnostics: the user's settings, the last bodies sent, the current
 * surface and the process-wide handle through which the rest of the program finds the Diagnostics
 * object. Diagnostics::load gathers facts about the user and the application, the constructor
 * reads the stored files, and save_settings writes the settings back. ENABLED and SURFACE mirror
 * part of this state as atomics, which the crash recorder's installation uses. Unreadable or
 * malformed settings and last-sent files fall back to defaults instead of raising an error.
 */
#include "morvane_app/diagnostics/diagnostics.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "files.hpp"
#include "morvane_app/state/app_state.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/crash/crash.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::diagnostics {

// The crash recorder is given the address of this flag, so a store here reaches it without another
// call. Diagnostics::load and save_settings keep it equal to the stored setting.
std::atomic<bool> ENABLED{true};
// Change it through set_surface, which also updates the crash note. crash::install replays the
// value, because a note set before installation is not kept.
std::atomic<std::uint8_t> SURFACE{kSurfaceLaunch};
AppSlot APP;

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// Larger files are not ours: "last-sent.json" holds at most one report and
// one day of counts, each far below this.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
constexpr std::size_t kMaxLastSentBytes = 4 * 1024 * 1024;

// Keeps the key in the output with a null value, so a reader sees the same set of keys whether or
// not there is a value.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// These texts go on to the redactor as optionals; one that is not UTF-8 counts as absent.
std::optional<std::string> utf8_or_none(const std::string& text) {
  if (!platform::valid_utf8(platform::as_bytes(std::string_view(text)))) return std::nullopt;
  return text;
}

// A HOME that is set and not empty settles the answer; the password database is asked only when it
// is unset or empty.
std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return utf8_or_none(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  // pw_dir points into `buffer`, and the string must be copied out before this function returns.
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
    return utf8_or_none(pw.pw_dir);
  }
  return std::nullopt;
}

// USERNAME is tried when USER is unset or is not valid UTF-8.
std::optional<std::string> user_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    if (const char* value = std::getenv(name)) {
      if (auto text = utf8_or_none(value)) return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_small(const fs::path& path, std::size_t cap) {
  auto text = platform::fs::read_text(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// --- settings and last-sent ------------------------------------------------

std::string Settings::encode() const {
  nlohmann::ordered_json j;
  j["v"] = v;
  j["enabled"] = enabled;
  j["notice_seen"] = notice_seen;
  return j.dump();
}

// All or nothing: if one member is missing or mistyped, or finish() fails, the defaults apply to
// all three. A half-read file never mixes stored and default values.
Settings Settings::decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return {};
  auto rec = json::Node(*doc).record("struct Settings");
  if (!rec) return {};
  auto v = rec->required<std::uint8_t>("v");
  auto enabled = rec->required<bool>("enabled");
  auto notice_seen = rec->required<bool>("notice_seen");
  if (!v || !enabled || !notice_seen || !rec->finish()) return {};
  return Settings{*v, *enabled, *notice_seen};
}

std::string LastSent::encode() const {
  nlohmann::ordered_json j;
  j["report"] = or_null(report);
  j["report_at"] = or_null(report_at);
  j["counts"] = or_null(counts);
  j["counts_at"] = or_null(counts_at);
  // The bodies are arbitrary strings, and dump would throw on invalid UTF-8 by default; the
  // replace handler substitutes those bytes. The -1 keeps the output on one line.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An absent or null member is a normal state, such as before the first report, but one of the
// wrong type discards the whole record so that a body is not paired with a lost time.
LastSent LastSent::decode(std::string_view text) {
  auto doc = json::parse(text, {.max_bytes = kMaxLastSentBytes});
  if (!doc || !doc->is_object()) return {};
  auto rec = json::Node(*doc).record("struct LastSent");
  if (!rec) return {};
  auto report = rec->optional<std::string>("report");
  auto report_at = rec->optional<std::uint64_t>("report_at");
  auto counts = rec->optional<std::string>("counts");
  auto counts_at = rec->optional<std::uint64_t>("counts_at");
  if (!report || !report_at || !counts || !counts_at) return {};
  return LastSent{std::move(*report), *report_at, std::move(*counts), *counts_at};
}

nlohmann::ordered_json StatusDto::to_json() const {
  nlohmann::ordered_json j;
  j["enabled"] = enabled;
  j["notice_seen"] = notice_seen;
  j["pending"] = pending;
  j["last_report"] = or_null(last_report);
  j["last_report_at"] = or_null(last_report_at);
  j["last_counts"] = or_null(last_counts);
  j["last_counts_at"] = or_null(last_counts_at);
  return j;
}

// --- surface and the application handle -------------------------------------

std::string_view surface_name(std::uint8_t surface) {
  // Unknown numbers read as "launch", and surface_value likewise maps unknown names to
  // kSurfaceLaunch, so the two undo each other for the three known surfaces.
  switch (surface) {
    case kSurfaceApp: return "app";
    case kSurfaceOnboarding: return "onboarding";
    default: return "launch";
  }
}

std::uint8_t surface_value(std::string_view name) {
  if (name == "onboarding") return kSurfaceOnboarding;
  if (name == "app") return kSurfaceApp;
  return kSurfaceLaunch;
}

void set_surface(std::uint8_t surface) {
  SURFACE.store(surface);
  // Crash records name the surface as a JSON text.
  (void)platform::crash::set_note("surface", "\"" + std::string(surface_name(surface)) + "\"");
}

bool AppSlot::set(const platform::shell::AppHandle& app) {
  // Lives for the rest of the process: readers hold no lock.
  auto* fresh = new platform::shell::AppHandle(app);
  const platform::shell::AppHandle* expected = nullptr;
  // Only the first caller swaps null for its copy. A later one gets false and deletes its own
  // copy, which no reader can have seen, while the stored handle stays untouched.
  if (handle_.compare_exchange_strong(expected, fresh)) return true;
  delete fresh;
  return false;
}

std::optional<platform::shell::AppHandle> AppSlot::get() const {
  // Acquire pairs with the exchange in set, so a non-null pointer leads to a fully built handle.
  const auto* h = handle_.load(std::memory_order_acquire);
  if (h == nullptr) return std::nullopt;
  return *h;
}

void reset_app_for_testing() {
  // The old handle is kept, not freed: a reader may still be copying it.
  static auto* retired = new std::vector<const platform::shell::AppHandle*>();
  if (const auto* old = APP.handle_.exchange(nullptr)) retired->push_back(old);
}

// Null until APP has been set, so callers have to expect it during early start.
std::shared_ptr<Diagnostics> current() {
  auto app = APP.get();
  if (!app) return nullptr;
  return app->state<Diagnostics>();
}

// --- the state ---------------------------------------------------------------

Diagnostics::Diagnostics(Options options)
    : computer(facts::Computer::current(options.webview_version)),
      version(std::move(options.version)),
      dir(options.data_dir ? std::optional<fs::path>(*options.data_dir / "diagnostics") : std::nullopt),
      service(std::move(options.service)),
      timing(options.timing),
      wall(options.wall),
      monotonic(std::move(options.monotonic)),
      redactor(options.home, options.user_name,
               options.data_dir ? utf8_or_none(options.data_dir->string()) : std::nullopt),
      ledger(ledger::Ledger::load(dir ? std::optional<fs::path>(*dir / "counts.json") : std::nullopt, options.wall)),
      queue(queue::Queue::load(dir ? std::optional<fs::path>(*dir / "queue.json") : std::nullopt)),
      tracker(tracker::Tracker(options.wall)) {
  // Without a data folder nothing is read and the defaults stay, as they do for a file that is
  // missing or over its cap.
  if (dir) {
    if (auto text = read_small(*dir / "settings.json", kMaxSettingsBytes)) stored_settings.set(Settings::decode(*text));
    if (auto text = read_small(*dir / "last-sent.json", kMaxLastSentBytes)) last_sent.set(LastSent::decode(*text));
  }
}

// ENABLED is set here and not in the constructor, so building a Diagnostics directly leaves the
// process-wide switch alone.
std::shared_ptr<Diagnostics> Diagnostics::load(Options options) {
  auto d = std::make_shared<Diagnostics>(std::move(options));
  ENABLED.store(d->settings().enabled);
  return d;
}

std::shared_ptr<Diagnostics> Diagnostics::load(const platform::shell::AppHandle& app) {
  Options o;
  o.data_dir = app.app_data_dir();
  o.version = app.package().version;
  o.webview_version = app.webview_version();
  o.home = home_dir();
  o.user_name = user_name();
  o.service = service::from_env();
  return load(std::move(o));
}

void Diagnostics::save_settings(Settings settings) {
  // The switch is stored before the file is written, so turning reports off takes effect without
  // waiting for the disk.
  ENABLED.store(settings.enabled);
  if (dir) {
    // Ignored on failure: the settings still hold in memory for this run.
    (void)detail::replace_file(*dir / "settings.json", settings.encode());
  }
  stored_settings.set(settings);
}

// Uses the phone names known at the time of the call; text cleaned earlier is not revisited when
// names are added.
std::string Diagnostics::clean(std::string_view text, std::size_t limit) const {
  const auto phone_names = names.get();
  return redactor.clean(text, phone_names, limit);
}

// Looks in this object's own list first and in the application's state second, so it also works
// before APP is set. The result is a copy and does not depend on either list afterwards.
std::optional<dto::DeviceDto> Diagnostics::device(std::string_view udid) const {
  auto found = devices.with([&](const std::vector<dto::DeviceDto>& list) -> std::optional<dto::DeviceDto> {
    for (const auto& d : list) {
      if (d.udid == udid) return d;
    }
    return std::nullopt;
  });
  if (found) return found;
  auto app = APP.get();
  if (!app) return std::nullopt;
  auto st = app->state<state::AppState>();
  if (!st) return std::nullopt;
  for (auto& d : st->devices()) {
    if (d.udid == udid) return std::move(d);
  }
  return std::nullopt;
}

// A clock set before 1970 gives a negative time, which would become a huge number when converted;
// it is reported as 0.
std::uint64_t Diagnostics::now_unix() const {
  const std::int64_t now = wall();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

StatusDto status(const Diagnostics& diagnostics) {
  const Settings settings = diagnostics.settings();
  // One snapshot supplies both bodies and both times, so a send that finishes meanwhile cannot
  // pair an old body with a new time.
  const LastSent sent = diagnostics.last_sent.get();
  StatusDto s;
  s.enabled = settings.enabled;
  s.notice_seen = settings.notice_seen;
  s.pending = diagnostics.queue.len();
  s.last_report = pretty(sent.report);
  s.last_report_at = sent.report_at;
  s.last_counts = pretty(sent.counts);
  s.last_counts_at = sent.counts_at;
  return s;
}

std::optional<std::string> pretty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The sent bodies keep their key order when shown.
  auto value = nlohmann::ordered_json::parse(*text, nullptr, false);
  // Parsing was asked not to throw, so malformed text arrives as a discarded value and is shown as
  // nothing.
  if (value.is_discarded()) return std::nullopt;
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morvane_app::diagnostics

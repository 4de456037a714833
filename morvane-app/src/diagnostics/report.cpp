/*
 * Turns failures, crashes and UI notes into error counts and queued report bodies. A phone failure
 * arrives through phone_error, phone_report or record, is counted in the ledger, must pass the
 * tracker's budget, and is then combined with phone facts and handed to a spawned task that
 * surveys the Apple service, builds the JSON and pushes it to the queue. Once the push is done the
 * task notifies the wake that the sending loop waits on. The entry points share the Diagnostics
 * state held by the app and stop early when that state or the ENABLED switch is missing or off.
 */
#include "morvane_app/diagnostics/report.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include "json_forms.hpp"
#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/signature.hpp"
#include "morvane_app/known_devices/known_devices.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/text/enum_names.hpp"

namespace morvane_app::diagnostics {

namespace {


// The first three are the lengths given to Diagnostics::clean for the message, the detail and the
// raw cause; the last caps how many passed steps a failure lists.
constexpr std::size_t kMessageChars = 500;
constexpr std::size_t kDetailChars = 2000;
constexpr std::size_t kRawChars = 500;
constexpr std::size_t kStepsOk = 16;

// The kinds the backend records itself; the web UI's notes of them would
// count them twice.
constexpr std::array<std::string_view, 25> kBackendKinds = {
    "muxd_unavailable",     "no_device",           "device_gone",
    "not_paired",           "device_locked",       "devmode_disabled",
    "devmode_pending",      "ddi_not_found",       "ddi_unreadable",
    "ddi_download_failed",  "ddi_download_rejected", "ddi_mount_failed",
    "unsupported_ios",      "tunnel_failed",       "session_closed",
    "device_error",         "connect_timeout",     "no_device_selected",
    "apple_devices_missing", "apple_devices_store_unavailable", "apple_devices_wrong_platform",
    "ddi_import_invalid",   "ddi_import_failed",   "ddi_cache_unavailable",
    "ddi_cache_conflict",
};

// The state every recorder needs, or none when recording is off.
struct Live {
  // Both are held by value, so the state stays alive for as long as a recorder uses it, even if
  // the app lets go of its own reference.
  platform::shell::AppHandle app;
  std::shared_ptr<Diagnostics> diagnostics;
};

// Gives none for three reasons: no app has been set, the app holds no Diagnostics, or ENABLED is
// off. Recorders call it first, so a disabled recorder does no counting and no tracker work.
std::optional<Live> live() {
  auto app = APP.get();
  if (!app) return std::nullopt;
  auto d = app->state<Diagnostics>();
  if (!d || !ENABLED.load()) return std::nullopt;
  return Live{std::move(*app), std::move(d)};
}

// False also covers the case where the app has no known-devices state at all.
bool knows(const platform::shell::AppHandle& app, std::string_view udid) {
  auto known = app.state<known_devices::KnownDevices>();
  return known && known->knows(udid);
}

// Shared last stage of queue_report and enqueue_report. All arguments are taken by value because a
// spawned run outlives the caller's locals. ENABLED is tested three times, at the start, after the
// survey and after the push, since it can change at each suspension.
asio::awaitable<void> build_and_queue(platform::shell::AppHandle app, std::string source, std::string surface,
                                      std::optional<facts::Phone> phone, std::optional<payload::Failure> failure,
                                      std::optional<payload::Crash> crash) {
  if (!ENABLED.load()) co_return;
  auto d = app.state<Diagnostics>();
  if (!d) co_return;
  // A fresh survey is made for each report, so the body describes the service close to the time of
  // the failure. A failed one gives none, and the report is still sent with a null there.
  const auto survey = co_await take_survey(*d);

  queue::Entry entry;
  entry.report_id = ledger::receipt_id();
  entry.body = report_body(*d, entry.report_id, source, surface, survey, phone, failure, crash);
  // The flag comes from comparing the source text, so a crash has to be passed with exactly
  // "crash", as send_crashes does.
  entry.crash = source == "crash";
  entry.queued_at = d->now_unix();
  // Reports turned off meanwhile: nothing more is queued.
  if (!ENABLED.load()) co_return;
  // Copied before the entry is moved into the push, because the id is needed afterwards to take
  // the report out again.
  const std::string id = entry.report_id;
  const std::size_t evicted = co_await platform::runtime::spawn_blocking([&] { return d->queue.push(std::move(entry)); });
  if (!ENABLED.load()) {
    // Turned off while the push ran: the switch's clear may have run before
    // the push, so the report is taken out again.
    co_await platform::runtime::spawn_blocking([&] { d->queue.done(id); });
    co_return;
  }
  // The push returns how many older reports it had to evict. Each one is counted as dropped, so a
  // push that evicts 2 adds 2 to reports_dropped.
  for (std::size_t i = 0; i < evicted; ++i) d->ledger.total(ledger::Total::reports_dropped);
  d->wake.notify();
}

}  // namespace

namespace {

// These texts go into the report's trigger field. The rows have to follow the enum's order, which
// the assertion below checks at compile time, so a new trigger needs its row here.
constexpr std::array<platform::text::EnumName<Trigger>, 7> kTriggerLabels{{
    {Trigger::plug_in, "plug_in"},
    {Trigger::open, "open"},
    {Trigger::reconnect, "reconnect"},
    {Trigger::rebuild, "rebuild"},
    {Trigger::command, "command"},
    {Trigger::reask, "reask"},
    {Trigger::none, "none"},
}};
static_assert(platform::text::covers_enum(kTriggerLabels), "one label per trigger, in order");

}  // namespace

std::string_view label(Trigger trigger) { return platform::text::name_of(kTriggerLabels, trigger, "none"); }

// Counts a new connection attempt and returns the context that its later failures should carry.
// The increment, the episode change and the snapshot happen inside one tracker call, so the
// returned context includes this attempt. With recording off it returns a default context and
// counts nothing.
PhoneContext begin(std::string_view udid, Trigger trigger) {
  auto l = live();
  if (!l) return {};
  const auto now = l->diagnostics->monotonic();
  return l->diagnostics->tracker.with([&](tracker::Tracker& t) {
    tracker::PlugIn& rec = t.plugin(udid, now);
    rec.attempts += 1;  // wraps, as the counter is 32 bits
    // The first attempt of a plug-in and automatic retries stay in the
    // episode; the user's own new attempt starts another.
    if (static_cast<std::uint8_t>(trigger) <= static_cast<std::uint8_t>(Trigger::reconnect) && rec.attempts > 1) {
      rec.episode += 1;
    }
    return t.context(udid, now);
  });
}

// Read-only counterpart of begin: it takes the tracker as const, so asking for the context of a
// failed command does not count as an attempt.
PhoneContext context(std::optional<std::string_view> udid) {
  if (!udid) return {};
  auto l = live();
  if (!l) return {};
  const auto now = l->diagnostics->monotonic();
  return l->diagnostics->tracker.with([&](const tracker::Tracker& t) { return t.context(*udid, now); });
}

// Copies an origin into the form a report carries. The three free texts pass through clean with
// their own limits, while phase, command, kind and tier are copied as they are. Optional parts
// that the origin lacks stay unset.
payload::Failure failure_of(const Diagnostics& d, const Origin& origin) {
  payload::Failure f;
  f.phase = origin.phase;
  if (origin.step) f.step = std::string(morvane_core::observe::label(*origin.step));
  f.command = origin.command;
  f.kind = origin.kind;
  f.tier = origin.tier;
  f.message = d.clean(origin.message, kMessageChars);
  if (origin.detail) f.detail = d.clean(*origin.detail, kDetailChars);
  if (origin.breadcrumbs.cause) f.raw = d.clean(*origin.breadcrumbs.cause, kRawChars);
  f.attempt = origin.context.attempt;
  f.trigger = std::string(label(origin.trigger));
  f.seconds_since_plug_in = origin.context.seconds_since_plug_in;
  f.seen_at_first_poll = origin.context.seen_at_first_poll;
  f.locked_waits = origin.locked_waits;
  // Keeps the first steps in order: with 20 passed steps, the first 16 are listed and the last 4
  // are left out.
  const std::size_t n = std::min(origin.breadcrumbs.passed.size(), kStepsOk);
  for (std::size_t i = 0; i < n; ++i) f.steps_ok.emplace_back(morvane_core::observe::label(origin.breadcrumbs.passed[i]));
  return f;
}

// Builds the whole JSON body. The ordered type keeps the keys in the order they are assigned.
// Absent parts are written as null and not omitted, so a crash report still has a failure key and
// a phone report still has a crash key.
std::string report_body(const Diagnostics& d, std::string_view report_id, std::string_view source,
                        std::string_view surface, const std::optional<facts::AppleService>& apple_service,
                        const std::optional<facts::Phone>& phone, const std::optional<payload::Failure>& failure,
                        const std::optional<payload::Crash>& crash) {
  nlohmann::ordered_json app;
  app["version"] = d.version;
  app["build"] = "release";
  nlohmann::ordered_json j;
  j["schema"] = 1;
  j["report_id"] = report_id;
  j["source"] = source;
  j["surface"] = surface;
  j["app"] = std::move(app);
  j["computer"] = d.computer.to_json();
  j["apple_service"] = apple_service ? apple_service->to_json() : nlohmann::ordered_json(nullptr);
  j["phone"] = phone ? phone->to_json() : nlohmann::ordered_json(nullptr);
  j["failure"] = failure ? failure->to_json() : nlohmann::ordered_json(nullptr);
  j["crash"] = crash ? crash->to_json() : nlohmann::ordered_json(nullptr);
  return detail::compact(j);
}

// Common end of the phone failure paths. The order matters: count first, then ask for the budget,
// and only then gather phone facts and queue. A failure refused by the budget therefore still
// shows in the counts but costs no device lookup and leaves the remembered phone unchanged.
void record(Origin origin) {
  auto l = live();
  if (!l) return;
  Diagnostics& d = *l->diagnostics;
  // Counted before any budget: every failure counts once, reported or not.
  d.ledger.error(surface_name(SURFACE.load()), origin.kind);

  // A missing step or cause becomes an empty text, so the signature always has five parts in fixed
  // positions. The detail is preferred over the message when there is one, so two failures with
  // equal messages but different details are different inputs to the signature.
  const std::string_view step = origin.step ? morvane_core::observe::label(*origin.step) : std::string_view();
  const std::string_view text = origin.detail ? std::string_view(*origin.detail) : std::string_view(origin.message);
  const std::string_view cause = origin.breadcrumbs.cause ? std::string_view(*origin.breadcrumbs.cause) : std::string_view();
  const std::array<std::string_view, 5> parts = {origin.phase, step, origin.kind, text, cause};
  const std::uint64_t sig = signature(parts);
  const std::optional<std::string_view> udid =
      origin.udid ? std::optional<std::string_view>(*origin.udid) : std::nullopt;
  // The signature is passed along with the phone, which may be none, so the tracker can decide per
  // phone and per failure.
  const bool allowed = d.tracker.with([&](tracker::Tracker& t) { return t.allow_phone(udid, sig, d.monotonic()); });
  if (!allowed) return;

  std::optional<facts::Phone> phone;
  if (udid) {
    // Full facts need the device to be found in the state. If it is not there, the identity
    // carried by the origin gives a reduced last-seen phone; without either, the report's phone is
    // null.
    phone = phone_for(d, *udid, origin.breadcrumbs, origin.kind);
    if (!phone && origin.identity) {
      phone = facts::Phone::last_seen(origin.identity->first, origin.identity->second, knows(l->app, *udid));
    }
  } else if (origin.identity) {
    // Without a udid there is nothing to look up, so the phone is stated as not known.
    phone = facts::Phone::last_seen(origin.identity->first, origin.identity->second, false);
  }
  if (phone) remember_phone(d, udid, *phone);

  payload::Failure failure = failure_of(d, origin);
  queue_report(l->app, "phone", std::move(phone), std::move(failure), std::nullopt);
}

// Starts the work and returns at once, before anything is in the queue. The surface is read here
// and not in the task, so the report names the one in use when the failure happened, even if it
// changes during the survey.
void queue_report(const platform::shell::AppHandle& app, std::string_view source, std::optional<facts::Phone> phone,
                  std::optional<payload::Failure> failure, std::optional<payload::Crash> crash) {
  std::string surface(surface_name(SURFACE.load()));
  (void)app.spawn(build_and_queue(app, std::string(source), std::move(surface), std::move(phone), std::move(failure),
                                  std::move(crash)));  // the caller does not wait for it
}

// Awaited version of queue_report: when it resumes, the push has finished or the report was given
// up because recording is off. send_crashes depends on this before it deletes a crash file.
asio::awaitable<void> enqueue_report(platform::shell::AppHandle app, std::string source,
                                     std::optional<facts::Phone> phone, std::optional<payload::Failure> failure,
                                     std::optional<payload::Crash> crash) {
  std::string surface(surface_name(SURFACE.load()));
  co_await build_and_queue(std::move(app), std::move(source), std::move(surface), std::move(phone), std::move(failure),
                           std::move(crash));
}

asio::awaitable<std::optional<facts::AppleService>> take_survey(Diagnostics& diagnostics) {
  std::optional<facts::AppleService> survey;
  try {
    // Runs on a blocking thread so the survey does not hold up the executor.
    survey = co_await platform::runtime::spawn_blocking([] { return facts::AppleService::survey(); });
  } catch (const std::exception&) {
    survey.reset();  // a failed survey counts as no result
  }
  // Stored even when the survey failed, so an older result is not kept as if it were current.
  diagnostics.apple_service.set(survey);
  co_return survey;
}

namespace {

// The origin of a command's failure: its phone's context, the trigger
// "command", no tier.
Origin command_origin(std::optional<std::string_view> udid, std::string_view phase, std::optional<Step> step,
                      std::optional<std::string_view> command, std::string_view kind, std::string message) {
  Origin o;
  o.context = context(udid);
  o.message = std::move(message);
  o.phase = std::string(phase);
  o.kind = std::string(kind);
  if (udid) o.udid = std::string(*udid);
  if (command) o.command = std::string(*command);
  o.trigger = Trigger::command;
  o.step = step;
  return o;
}

}  // namespace

// For failures that still have the error object. The message is the error's own text and the
// detail adds its causes, so record builds the signature from the detail. The check at the top
// only saves this work when recording is off; record checks again.
void phone_error(std::optional<std::string_view> udid, std::string_view phase, std::optional<Step> step,
                 std::optional<std::string_view> command, const morvane_core::error::MorvaneError& error,
                 const Shelf& breadcrumbs) {
  if (!live()) return;
  const auto report = morvane_core::error::ErrorReport::from(error);
  Origin o = command_origin(udid, phase, step, command, report.kind, error.message());
  o.breadcrumbs = breadcrumbs;
  o.detail = error.with_causes();
  record(std::move(o));
}

// For failures of which only the finished report is left. It has no breadcrumbs and no detail, so
// the signature uses the message, with an empty cause.
void phone_report(std::optional<std::string_view> udid, std::string_view phase, std::optional<Step> step,
                  std::optional<std::string_view> command, const morvane_core::error::ErrorReport& report) {
  if (!live()) return;
  Origin o = command_origin(udid, phase, step, command, report.kind, report.message);
  record(std::move(o));
}

// Sets what a later crash report can say about the phone: the crash module gets the facts, and the
// state keeps only the udid. A phone without a udid clears the stored one, so the two do not name
// different phones.
void remember_phone(Diagnostics& d, std::optional<std::string_view> udid, const facts::Phone& phone) {
  crash::set_last_phone(phone);
  d.last_phone.set(udid ? std::optional<std::string>(std::string(*udid)) : std::nullopt);
}

std::optional<facts::Phone> phone_for(const Diagnostics& d, std::string_view udid, const Shelf& breadcrumbs,
                                      std::string_view kind) {
  auto device = d.device(udid);
  if (!device) return std::nullopt;
  auto app = APP.get();
  const bool known_here = app && knows(*app, udid);
  // "imported" only when the phone's sessions search a folder the user
  // imported: the cache folders also hold the images downloaded for it.
  std::string_view source = "none";
  bool imported = false;
  if (app) {
    if (auto st = app->state<state::AppState>()) {
      // Copied out before the imported set is entered. Folders are compared as paths, without
      // resolving links, so a folder matches only if the configuration spells it as note_import
      // received it.
      const auto dirs = st->config().ddi_dirs;
      imported = d.imported.with([&](const std::set<std::filesystem::path>& set) {
        return std::any_of(dirs.begin(), dirs.end(), [&](const auto& dir) { return set.contains(dir); });
      });
    }
  }
  if (imported) {
    source = "imported";
  } else if (morvane_core::ddi::locate_from({})) {
    source = "system";
  }
  return facts::Phone(*device, known_here, breadcrumbs, kind, source);
}

// Entry for kinds named by the web UI, which become keys in the ledger. Accepted are 2 to 48
// characters, starting with a to z and continuing with a to z, digits or underscore: "page_error2"
// counts, while "x", "2fast" and "Page" are silently ignored.
void diagnostics_note(Diagnostics& d, std::string_view kind) {
  if (!ENABLED.load()) return;
  // The length is tested first, so front() is not called on an empty text.
  if (kind.size() < 2 || kind.size() > 48 || kind.front() < 'a' || kind.front() > 'z') return;
  for (char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return;
  }
  if (std::find(kBackendKinds.begin(), kBackendKinds.end(), kind) != kBackendKinds.end()) return;
  d.ledger.error(surface_name(SURFACE.load()), kind);
}

// Remembers a folder for the "imported" answer of phone_for. Being a set, it holds a folder once
// however often it is imported.
void note_import(const std::filesystem::path& folder) {
  if (auto d = current()) d->imported.with([&](std::set<std::filesystem::path>& set) { set.insert(folder); });
}

}  // namespace morvane_app::diagnostics

/*
 * Passes events from the app to diagnostics and analytics through a replaceable table of
 * functions. Each forwarding function fetches the current table under a lock and calls the
 * matching entry after releasing it; an empty entry means nothing happens, or a null observer. The
 * table starts out as defaults and stays so until install swaps in another.
 */
#include "morvane_app/hooks/hooks.hpp"

#include <mutex>
#include <string>

#include "morvane_app/analytics/analytics.hpp"
#include "morvane_app/diagnostics/listing.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_app/diagnostics/watcher.hpp"

namespace morvane_app::hooks {

namespace {

// The step a command names by its label; none for a label no step has.
std::optional<morvane_core::observe::Step> step_of(Label label) {
  if (!label) return std::nullopt;
  // Tries each number from 0 up to Ready, so Step must stay contiguous with Ready as its last
  // value; a step placed after it would not be found.
  for (int i = 0; i <= static_cast<int>(morvane_core::observe::Step::Ready); ++i) {
    const auto step = static_cast<morvane_core::observe::Step>(i);
    if (morvane_core::observe::label(step) == *label) return step;
  }
  // An unknown label is no error: the default phone hooks still report, just without a step.
  return std::nullopt;
}

}  // namespace

// The commands' metrics carry the ledger's own numbers.
static_assert(static_cast<int>(Metric::location_changes) == static_cast<int>(analytics::Metric::location_changes));
static_assert(static_cast<int>(Metric::route_starts) == static_cast<int>(analytics::Metric::route_starts));
static_assert(static_cast<int>(Metric::travel_walk_starts) == static_cast<int>(analytics::Metric::travel_walk_starts));
static_assert(static_cast<int>(Metric::travel_bicycle_starts) ==
              static_cast<int>(analytics::Metric::travel_bicycle_starts));
static_assert(static_cast<int>(Metric::travel_drive_starts) == static_cast<int>(analytics::Metric::travel_drive_starts));

Hooks defaults() {
  Hooks h;
  h.observer = [](std::string_view udid) { return diagnostics::observer(udid); };
  h.provider_failed = [](std::string_view udid, std::string_view label, const morvane_core::error::MorvaneError& e) {
    diagnostics::provider_failed(udid, label, e);
  };
  // The step label is resolved here rather than in the public function, so a replacement hook
  // receives the label as the caller gave it.
  h.phone_error = [](Udid udid, std::string_view phase, Label step, Label label,
                     const morvane_core::error::MorvaneError& e, const morvane_core::observe::Shelf& shelf) {
    diagnostics::phone_error(udid, phase, step_of(step), label, e, shelf);
  };
  h.phone_report = [](Udid udid, std::string_view phase, Label step, Label label,
                      const morvane_core::error::ErrorReport& report) {
    diagnostics::phone_report(udid, phase, step_of(step), label, report);
  };
  h.listed = [](const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>& listing,
                const morvane_core::error::ErrorReport* report) { diagnostics::listed(listing, report); };
  // The cast goes by number, not by name, so it relies on the static_asserts above; a mismatch
  // would add to a different metric.
  h.count = [](Metric metric, std::uint64_t amount) {
    analytics::count(static_cast<analytics::Metric>(metric), amount);
  };
  h.session_state = [](std::string_view udid, const morvane_core::session::SessionState& state) {
    analytics::session_state(udid, state);
  };
  h.record_session = [](std::string_view udid) { analytics::session_ended(udid); };
  return h;
}

namespace {

// Guards the pointer only. The table behind it is const, so it can be read without the lock once
// fetched.
std::mutex g_mutex;
// Never null, since install also stores a freshly made table; callers of current rely on that and
// test only the entry.
std::shared_ptr<const Hooks> g_hooks = std::make_shared<const Hooks>(defaults());

// The installed hooks, shared so a call runs outside the lock.
std::shared_ptr<const Hooks> current() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

}  // namespace

// Offsets from the walking metric by the mode's number, so the travel metrics must be consecutive
// and in TravelMode's order. If travel_walk_starts were 5, a mode numbered 2 would give 7.
Metric travel_metric(morvane_core::route::TravelMode mode) {
  return static_cast<Metric>(static_cast<std::uint8_t>(Metric::travel_walk_starts) + static_cast<std::uint8_t>(mode));
}

// Replaces the whole table: an entry left empty switches that event off and does not fall back to
// the default. Calls already running finish with the table they fetched.
void install(Hooks hooks) {
  auto next = std::make_shared<const Hooks>(std::move(hooks));
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(next);
}

std::shared_ptr<morvane_core::observe::SessionObserver> observer(std::string_view udid) {
  auto h = current();
  // Callers must accept null, which is what they get when no observer hook is set.
  return h->observer ? h->observer(udid) : nullptr;
}

void provider_failed(std::string_view udid, std::string_view label, const morvane_core::error::MorvaneError& error) {
  // h lives until the if statement ends, so the table survives the call even if install replaces
  // it meanwhile, and a hook may itself call install without deadlock.
  if (auto h = current(); h->provider_failed) h->provider_failed(udid, label, error);
}

void phone_error(Udid udid, std::string_view phase, Label step, Label label,
                 const morvane_core::error::MorvaneError& error, const morvane_core::observe::Shelf& shelf) {
  if (auto h = current(); h->phone_error) h->phone_error(udid, phase, step, label, error, shelf);
}

void phone_report(Udid udid, std::string_view phase, Label step, Label label,
                  const morvane_core::error::ErrorReport& report) {
  if (auto h = current(); h->phone_report) h->phone_report(udid, phase, step, label, report);
}

void listed(const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>& listing,
            const morvane_core::error::ErrorReport* report) {
  if (auto h = current(); h->listed) h->listed(listing, report);
}

void count(Metric metric, std::uint64_t amount) {
  // Dropped before the lock is taken, so no hook is called for a zero amount.
  if (amount == 0) return;
  if (auto h = current(); h->count) h->count(metric, amount);
}

void session_state(std::string_view udid, const morvane_core::session::SessionState& state) {
  if (auto h = current(); h->session_state) h->session_state(udid, state);
}

void record_session(std::string_view udid) {
  if (auto h = current(); h->record_session) h->record_session(udid);
}

}  // namespace morvane_app::hooks

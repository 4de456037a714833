#pragma once
// Where the session commands, the device watch and the pumps tell the
// failure reports and the usage counts what happened.
//
// Each goes to the failure reports (diagnostics) or the usage counts
// (analytics), which do nothing until their managed state is set up, so the
// commands behave the same with or without them. A test may `install` hooks
// of its own; a hook it leaves empty does nothing. Thread-safe: calls may
// come from any task while `install` runs.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "morvane_core/device/muxd.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/session/state.hpp"

namespace morvane_app::hooks {

// The daily usage metrics these commands add to, by their fixed numbers.
enum class Metric : std::uint8_t {
  location_changes = 5,
  route_starts = 6,
  travel_walk_starts = 9,
  travel_bicycle_starts = 10,
  travel_drive_starts = 11,
};

// The travel-mode metric of a started route: 9 plus the mode's number.
[[nodiscard]] Metric travel_metric(morvane_core::route::TravelMode mode);

using Udid = std::optional<std::string_view>;
using Label = std::optional<std::string_view>;

struct Hooks {
  // A session observer of its own for each session opened for `udid`.
  std::function<std::shared_ptr<morvane_core::observe::SessionObserver>(std::string_view udid)> observer;
  // No connection provider could be had for `udid` (label "session_open", "reset").
  std::function<void(std::string_view udid, std::string_view label, const morvane_core::error::MorvaneError&)>
      provider_failed;
  // A failure of a command about a phone (or none), with the breadcrumbs of
  // the run that failed.
  std::function<void(Udid udid, std::string_view phase, Label step, Label label,
                     const morvane_core::error::MorvaneError&, const morvane_core::observe::Shelf&)>
      phone_error;
  // The same for a failure known only by its report.
  std::function<void(Udid udid, std::string_view phase, Label step, Label label,
                     const morvane_core::error::ErrorReport&)>
      phone_report;
  // Every device listing, and its report when it failed.
  std::function<void(const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>&,
                     const morvane_core::error::ErrorReport*)>
      listed;
  // Adds `amount` to today's `metric`.
  std::function<void(Metric metric, std::uint64_t amount)> count;
  // Each state a session's pump forwards, for the usage metrics.
  std::function<void(std::string_view udid, const morvane_core::session::SessionState&)> session_state;
  // The state updates of a phone's session have ended: its length from the
  // first ready link is recorded once.
  std::function<void(std::string_view udid)> record_session;
};

// Replaces the installed hooks.
void install(Hooks hooks);
// The hooks into diagnostics and usage analytics, installed from the start.
[[nodiscard]] Hooks defaults();

// Each calls the installed hook, or does nothing.
[[nodiscard]] std::shared_ptr<morvane_core::observe::SessionObserver> observer(std::string_view udid);
void provider_failed(std::string_view udid, std::string_view label, const morvane_core::error::MorvaneError& error);
void phone_error(Udid udid, std::string_view phase, Label step, Label label,
                 const morvane_core::error::MorvaneError& error, const morvane_core::observe::Shelf& shelf);
void phone_report(Udid udid, std::string_view phase, Label step, Label label,
                  const morvane_core::error::ErrorReport& report);
void listed(const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>& listing,
            const morvane_core::error::ErrorReport* report);
void count(Metric metric, std::uint64_t amount);
void session_state(std::string_view udid, const morvane_core::session::SessionState& state);
void record_session(std::string_view udid);

}  // namespace morvane_app::hooks

#pragma once
// The session commands of the web UI: open, close and list sessions; one
// command to every session (set a location, start, suspend and resume a
// route, deactivate); reconnect and reset; reveal Developer Mode; the
// session settings.
//
// Each handler runs as a task of its own; any number run at once, each
// working on snapshots and removed entries of `AppState`, so whatever order
// two commands need they take from the state itself. Failures answer one
// `ErrorReport`; undecodable arguments the shell's own text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "morvane_app/commands/broadcast.hpp"
#include "morvane_app/dto/session_envelope.hpp"
#include "morvane_app/invoke/invoke.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_app/tuning/tuning.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::commands::session {

using morvane_core::error::ErrorReport;

// --- shared operations --------------------------------------------------

// Opens the session of `udid` (ending an older one of the same phone
// first), starts its pump, seeds it with another session's fixed point and
// answers its first envelope.
[[nodiscard]] asio::awaitable<std::expected<dto::SessionEnvelope, ErrorReport>> open_session(
    platform::shell::AppHandle app, std::shared_ptr<state::AppState> state, std::string udid);

// Ends a session taken out of `AppState` (pump aborted, Shutdown answered
// or the task aborted after the shutdown wait). Never fails.
[[nodiscard]] asio::awaitable<void> teardown(state::ActiveSession session,
                                             std::shared_ptr<const tuning::Tuning> tuning);

// The fixed point of the first open session whose live source is one.
[[nodiscard]] std::optional<morvane_core::geo::Coordinate> mirrored_point(const state::AppState& state);

// The "session_closed" report of a command that found no session, recorded.
[[nodiscard]] ErrorReport closed(std::optional<std::string_view> udid);

// One command to every open session (see broadcast.hpp).
[[nodiscard]] asio::awaitable<Outcome> broadcast(std::shared_ptr<state::AppState> state,
                                                 PerSession<morvane_core::session::SessionHandle> op);

// The udid of the one attached phone; "no_device" or "no_device_selected"
// (recorded) when there are none or several, or the listing's own report.
[[nodiscard]] asio::awaitable<std::expected<std::string, ErrorReport>> sole_device();

// Clears the location of a phone without an open session through a
// short-lived session of its own, which must be ready by the deadline.
[[nodiscard]] asio::awaitable<Outcome> cold_reset(platform::shell::AppHandle app,
                                                  std::shared_ptr<state::AppState> state, std::string udid);

// Succeeds once `session`'s link is Ready; its report when Fault or Blocked;
// "session_closed" when it ended; "connect_timeout" (recorded) at `deadline`.
[[nodiscard]] asio::awaitable<Outcome> await_ready(morvane_core::session::SessionHandle session, std::string udid,
                                                   tuning::Clock::time_point deadline,
                                                   std::shared_ptr<tuning::Clock> clock);

// The reports built here.
[[nodiscard]] ErrorReport no_device_selected();
[[nodiscard]] ErrorReport connect_timeout();

// --- command handlers ------------------------------------------------------

[[nodiscard]] asio::awaitable<invoke::Answer> session_open(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> session_close(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> session_snapshot(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> reconnect(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> reset(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> developer_mode_reveal(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> set_location(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> start_route(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> suspend(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> resume(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> deactivate(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> config_get(invoke::Call call);
[[nodiscard]] asio::awaitable<invoke::Answer> config_set(invoke::Call call);

// Session settings as "config_set" stores them: at least one attempt, the
// tick within kMinTickMs..=kMaxTickMs.
inline constexpr std::uint64_t kMinTickMs = 200;
inline constexpr std::uint64_t kMaxTickMs = 10'000;

}  // namespace morvane_app::commands::session

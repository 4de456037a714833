#pragma once
// The road between the session engine and the web UI: the device list, the
// device watch that keeps it current and ends the sessions of phones that
// have gone, and one pump per open session that forwards its states.
//
// Events: "devices://changed" with a `DeviceListDto` (from the watch only),
// and "session://state" with a `SessionEnvelope` (from the pumps, and from
// the watch for each session it ends). Log target `morvane_app::bridge`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "morvane_app/dto/device.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_app/tuning/tuning.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/session/session.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::bridge {

inline constexpr std::string_view kDevicesChanged = "devices://changed";
inline constexpr std::string_view kSessionState = "session://state";

// The attached phones: {"devices":[…],"error":null | report}. A failed
// listing carries no devices.
struct DeviceListDto {
  std::vector<dto::DeviceDto> devices;
  std::optional<morvane_core::error::ErrorReport> error;
};

void to_json(nlohmann::ordered_json& j, const DeviceListDto& list);
[[nodiscard]] std::string to_json_string(const DeviceListDto& list);

// Lists the attached phones once through the multiplexer (address from
// USBMUXD_SOCKET_ADDRESS, else its default socket) and hands the listing to
// diagnostics. Never fails: a failed listing is an empty list with the
// failure's report.
[[nodiscard]] asio::awaitable<DeviceListDto> read_devices();

// Starts the device watch: lists at once, then `watch_period` after each turn
// ends; stores and emits the list whenever its JSON text changed (always on
// the first turn); after a listing that succeeded, ends every open session
// whose phone is missing or listed only over the network, emitting its
// closing envelope. Runs until aborted.
[[nodiscard]] platform::runtime::JoinHandle<void> spawn_device_watch(platform::shell::AppHandle app);

// Starts the pump of one session: emits every state it publishes, remembers
// the phone once its link is first ready, and when the session ends by
// itself reports its length to the usage counts and emits its closing
// envelope. Holds only the session's state, not its command channel.
[[nodiscard]] platform::runtime::JoinHandle<void> spawn_pump(platform::shell::AppHandle app, std::uint64_t epoch,
                                                             std::string udid,
                                                             const morvane_core::session::SessionHandle& session);

// Ends one session already taken out of `AppState`: aborts its pump, sends
// Shutdown and waits for the answer, at most `tuning.shutdown_wait`; past it
// the session task is aborted. Never fails.
[[nodiscard]] asio::awaitable<void> shut_down(state::ActiveSession session,
                                              std::shared_ptr<const tuning::Tuning> tuning);

// The exit hook of the sessions: takes every open session out of `AppState`
// and ends them all at once as `shut_down` does (so a session whose settings
// ask for it clears its phone's location before it ends), blocking the
// calling thread until they have ended, at most `tuning.shutdown_wait` and a
// moment more. Does nothing without an `AppState`. Call it from the thread
// that runs the exit sequence, never from the runtime's threads.
void end_sessions_on_exit(const platform::shell::AppHandle& app);

// The tuning registered with the application, or the defaults.
[[nodiscard]] std::shared_ptr<const tuning::Tuning> tuning_of(const platform::shell::AppHandle& app);

}  // namespace morvane_app::bridge

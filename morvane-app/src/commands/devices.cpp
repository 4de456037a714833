/*
 * Answers the page's device requests. Each handler first fetches the managed object it needs and
 * passes a failed lookup back as the command's rejection. A device list read through the bridge is
 * stored in AppState before it is answered, so the state and the page receive the same devices.
 * Starting and stopping the watch both go through one setter on that state.
 */
#include "morvane_app/commands/devices.hpp"

#include <nlohmann/json.hpp>

#include "morvane_app/bridge/bridge.hpp"
#include "morvane_app/known_devices/known_devices.hpp"
#include "morvane_app/state/app_state.hpp"

namespace morvane_app::commands::devices {

using invoke::Answer;
using invoke::Failure;
using invoke::Json;

asio::awaitable<Answer> devices_list(invoke::Call call) {
  auto st = call.state<state::AppState>("AppState");
  if (!st) co_return std::unexpected(st.error());
  auto list = co_await bridge::read_devices();
  (*st)->set_devices(list.devices);
  co_return Json(list);
}

asio::awaitable<Answer> devices_watching(invoke::Call call) {
  auto st = call.state<state::AppState>("AppState");
  if (!st) co_return std::unexpected(st.error());
  co_return Json((*st)->is_watching());
}

asio::awaitable<Answer> devices_watch_start(invoke::Call call) {
  auto st = call.state<state::AppState>("AppState");
  if (!st) co_return std::unexpected(st.error());
  // The new watch starts before the old one is aborted, so there is never a
  // moment without one.
  (*st)->set_watch(bridge::spawn_device_watch(call.app));
  co_return Json(nullptr);
}

// Stopping uses the same setter as starting, given no watch. The answer is null whether or not one
// was running.
asio::awaitable<Answer> devices_watch_stop(invoke::Call call) {
  auto st = call.state<state::AppState>("AppState");
  if (!st) co_return std::unexpected(st.error());
  (*st)->set_watch(std::nullopt);
  co_return Json(nullptr);
}

asio::awaitable<Answer> device_known(invoke::Call call) {
  auto udid = call.args.required<std::string>("udid");
  if (!udid) co_return std::unexpected(Failure(udid.error()));
  auto known = call.state<known_devices::KnownDevices>("KnownDevices");
  if (!known) co_return std::unexpected(known.error());
  co_return Json((*known)->knows(*udid));
}

}  // namespace morvane_app::commands::devices

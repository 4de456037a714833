#pragma once
// The web UI's view of attached phones: list them once, start, stop and ask
// about the device watch (which pushes "devices://changed"), and whether a
// phone has been used on this computer before. None fails in practice: a
// failed listing travels inside the answer.

#include <asio/awaitable.hpp>

#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::commands::devices {

// Lists once and replaces the cached list (emptied by a failed listing);
// answers the `DeviceListDto`. Emits nothing and ends no session.
[[nodiscard]] asio::awaitable<invoke::Answer> devices_list(invoke::Call call);
// Whether a watch is stored.
[[nodiscard]] asio::awaitable<invoke::Answer> devices_watching(invoke::Call call);
// Starts a new watch, then aborts the one it replaces; its first listing is
// always emitted.
[[nodiscard]] asio::awaitable<invoke::Answer> devices_watch_start(invoke::Call call);
// Aborts the stored watch, if any.
[[nodiscard]] asio::awaitable<invoke::Answer> devices_watch_stop(invoke::Call call);
// Whether exactly this udid text reached a ready link here before.
[[nodiscard]] asio::awaitable<invoke::Answer> device_known(invoke::Call call);

}  // namespace morvane_app::commands::devices

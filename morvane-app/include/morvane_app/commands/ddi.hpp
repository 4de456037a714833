// The developer-disk-image commands: import a folder into the cache, and
// say where a new session would take its image from.
#pragma once

#include <asio/awaitable.hpp>

#include "morvane_app/invoke/invoke.hpp"

namespace morvane_app::commands::ddi {

// "ddi_import" {"path": absolute folder}: copies its image into the cache
// (on the blocking pool) and makes the cache folders the session settings'
// disk-image folders; answers {"path": cache folder, "reason": null}.
asio::awaitable<invoke::Answer> ddi_import(invoke::Call call);
// "ddi_path": {"path": folder, "reason": null} for the folder a new session
// would use, or {"path": null, "reason": the "ddi_not_found" report}.
asio::awaitable<invoke::Answer> ddi_path(invoke::Call call);

}  // namespace morvane_app::commands::ddi

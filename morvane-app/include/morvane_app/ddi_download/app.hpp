#pragma once
// The disk-image source as the application installs it: its data folder,
// "ddi://progress" to the page and the session settings in `AppState`.
#include <expected>
#include <memory>
#include <string>

#include "morvane_app/ddi_download/download.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::ddi_download {

// The host of the application's `Download`. It holds no reference back to
// the handle's shared parts (the source sits in the session settings those
// parts own), only the window host, the data folder and the state.
[[nodiscard]] DownloadHost app_host(const platform::shell::AppHandle& app);

// The setup step: the downloader becomes the session settings' disk-image
// source, and the cached image folders (listed and checked on the blocking
// pool, since checking reads the images) their disk-image folders. Never
// fails; without `AppState` it does nothing.
std::expected<void, std::string> install_source(const platform::shell::AppHandle& app);

}  // namespace morvane_app::ddi_download

// The packs directory: the one folder of map and road archives.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/shell/app.hpp"

namespace morvane_app::mapsource {

// `MORVANE_PACKS_DIR` when set and not empty (verbatim: no trimming, no
// check that it exists), else "packs" in the application data directory,
// else none. Reads the environment on every call; never creates, lists or
// checks the folder.
[[nodiscard]] std::optional<std::filesystem::path> packs_dir(const platform::shell::AppHandle& app);
// The same rule over an application data directory given directly, for a
// state that must not hold the application handle.
[[nodiscard]] std::optional<std::filesystem::path> packs_dir(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace morvane_app::mapsource

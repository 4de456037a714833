// The map source decision: what the web map draws, tried in a fixed order
// (an override file, "map.json", the region archives, the remote tile
// service, the placeholder), with the first unusable configuration carried
// to the UI as the record's "degraded" report.
#pragma once

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "morvane_app/mapsource/records.hpp"
#include "morvane_app/mapsource/remote.hpp"

namespace morvane_app::mapsource {

// Where the decision looks; read afresh by the caller for every decision.
struct Places {
  std::optional<std::filesystem::path> data_dir;   // none when it cannot be resolved
  std::optional<std::filesystem::path> packs_dir;  // `packs_dir` of the application
};

// Runs the decision. Its only wait is the remote's top-zoom request (bounded
// by `timeouts`); the file work runs on the calling task. Never fails.
// Resumes on the caller's executor; holds no state and takes no lock.
[[nodiscard]] asio::awaitable<MapSourceDto> resolve(Places places, Timeouts timeouts = {});

}  // namespace morvane_app::mapsource

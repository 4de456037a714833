#pragma once
// The routing state as the application registers it: `Graphs` bound to the
// application's packs directory, catalogue address and event channel.

#include <memory>
#include <optional>
#include <string>

#include "morvane_app/graphs/graphs.hpp"
#include "platform/shell/app.hpp"

namespace morvane_app::graphs {

// The event the page follows a download by.
inline constexpr const char* kDownloadEvent = "packs://download";
// Names the catalogue's address; blank means no catalogue.
inline constexpr const char* kCatalogueVariable = "MORVANE_PACK_CATALOGUE";

// The catalogue's address: `MORVANE_PACK_CATALOGUE` trimmed of white space
// (none when blank) when it is set and valid UTF-8, else the tiles host's
// own catalogue (`mapsource::catalogue_url`).
[[nodiscard]] std::optional<std::string> catalogue_url();

// A `Graphs` for the application. It keeps copies of what it needs (the
// data directory, the event channel, the version) rather than the handle,
// so the state registry holding it does not hold itself.
[[nodiscard]] std::shared_ptr<Graphs> make(const platform::shell::AppHandle& app);

}  // namespace morvane_app::graphs

// The summary of one PMTiles v3 archive, as the map source shows it: the
// zoom range, bounds and center of the fixed header, and the name and credit
// line of the archive's metadata. Tiles and directories are the platform
// reader's business.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_app::pmtiles {

struct Header {
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::optional<std::array<double, 4>> bounds;  // west, south, east, north
  std::optional<std::array<double, 3>> center;  // longitude, latitude, zoom
  std::optional<std::string> name;              // trimmed, never empty
  std::optional<std::string> attribution;       // cleaned; may be empty
};

// Reads the header and at most 4 MiB of metadata (gzip output capped at the
// same) on the calling thread; the file is closed on every path. None when
// the file cannot be opened or its fixed header is short, not PMTiles or
// not version 3 (each logged at WARN, target `morvane_app::pmtiles`);
// missing or faulty metadata only leaves out the name and the attribution.
[[nodiscard]] std::optional<Header> read(const std::filesystem::path& path);

// The credit line of archive metadata with its markup dropped, the common
// HTML entities replaced (the ampersand last, once) and white space
// collapsed to single spaces.
[[nodiscard]] std::string clean_attribution(std::string_view text);

}  // namespace morvane_app::pmtiles

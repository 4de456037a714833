// What the web map is told to draw: `MapSourceDto` with its `PackDto`s, and
// the operations that build them from map source files, region archives,
// the world overview archive and a remote tile service.
//
// All functions are synchronous, read files on the calling thread, keep
// nothing between calls and log with the target `morvane_app::mapsource`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane_app/mapsource/remote.hpp"
#include "morvane_core/error/error_report.hpp"

namespace morvane_app::mapsource {

inline constexpr std::string_view kGlyphs = "/glyphs/{fontstack}/{range}.pbf";
inline constexpr std::string_view kRegionAttribution = "\u00a9 OpenMapTiles \u00a9 OpenStreetMap contributors";
inline constexpr std::string_view kOverviewAttribution = "\u00a9 Protomaps \u00a9 OpenStreetMap contributors";
inline constexpr std::uint32_t kArchiveTileSize = 512;

struct PackDto {
  std::string name;
  std::string schema = "openmaptiles";
  std::string archive;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::optional<std::array<double, 4>> bounds;
  std::optional<std::array<double, 3>> center;
  std::string attribution;

  // Keys in the fixed order, every key present.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// An archive that is not drawn: its path, and why, in the archive reader's
// words ("not a pmtiles archive", "the archive's header is damaged: tile
// data outside the file").
struct LeftOut {
  std::filesystem::path path;
  std::string reason;
};

struct MapSourceDto {
  std::string kind;
  std::string schema;
  std::optional<std::string> name;
  std::vector<PackDto> packs;
  std::optional<std::string> archive;
  std::vector<std::string> tiles;
  std::optional<std::string> glyphs;
  std::optional<std::string> sprite;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::uint32_t tile_size = kArchiveTileSize;
  std::string attribution;
  std::optional<std::array<double, 4>> bounds;
  std::optional<std::array<double, 3>> center;
  std::optional<morvane_core::error::ErrorReport> degraded;
  std::optional<PackDto> overview;

  // The sixteen keys in the fixed order; non-finite numbers as null.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  // Every archive path the record names ("archive", the packs, the
  // overview): what the "pack" scheme may serve for it.
  [[nodiscard]] std::vector<std::filesystem::path> archive_paths() const;

  // Region archives, in order; none when no archive gives a pack. The
  // archives that give none are added to `left_out` when it is given.
  [[nodiscard]] static std::optional<MapSourceDto> from_archives(const std::vector<std::filesystem::path>& paths,
                                                                 std::vector<LeftOut>* left_out = nullptr);
  [[nodiscard]] static MapSourceDto from_remote(const RemoteTiles& remote);
  [[nodiscard]] static MapSourceDto placeholder();
  // Merges a region record into a record built from a remote ("hybrid").
  void add_packs(MapSourceDto region);
  // A document's lone "archive" becomes its one pack when "packs" is empty.
  void promote_archive();
};

// The report naming archives left out: "map_pack_unreadable" with each
// file's name and reason (the first three, then how many more); not
// transient. `left_out` must not be empty.
[[nodiscard]] morvane_core::error::ErrorReport map_packs_unreadable(const std::vector<LeftOut>& left_out);

// A map source file: a ".pmtiles" archive or a ".json" map source document
// (extensions compared exactly); none otherwise, or when unreadable.
[[nodiscard]] std::optional<MapSourceDto> from_path(const std::filesystem::path& path);
// The region archives of a packs directory, newest first (world overview
// archives left out); empty when the folder cannot be listed.
[[nodiscard]] std::vector<std::filesystem::path> archives(const std::filesystem::path& dir);
// An archive as the map draws it. Besides its summary the archive must pass
// the checks the tile server makes when it opens one (sections inside the
// file, a root directory that decodes), or no tile of it could be served:
// an archive cut short or overwritten is left out, with the reason in
// `why` when given.
[[nodiscard]] std::optional<PackDto> pack(const std::filesystem::path& archive, std::string* why = nullptr);
[[nodiscard]] std::optional<PackDto> overview_pack(const std::filesystem::path& archive, std::string* why = nullptr);

// Whether a file name has exactly `ext` after its last "." (a leading dot
// alone is no extension).
[[nodiscard]] bool has_extension(const std::filesystem::path& path, std::string_view ext);

}  // namespace morvane_app::mapsource

// Remote tile services and the other documents of the maker's tiles host.
//
// `configured_remote` picks the remote tile service (the environment, else
// "tiles.json" in the data directory, else the built-in service of the tiles
// host); `settle_top_zoom` asks a service without a configured top zoom for
// its TileJSON description. The same host serves the road pack catalogue
// and the approximate location ("near.json").
//
// Functions without a wait are synchronous and hold no state; the two that
// fetch are coroutines that resume on the caller's executor, each with one
// bounded request through `platform::http`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "morvane_core/error/error_report.hpp"

namespace morvane_app::mapsource {

// The tiles host, a setting: its https address followed by the tile path.
inline constexpr std::string_view kTilesHostTemplate = "https://tiles.tovrelanda.app/{z}/{x}/{y}.mvt";
inline constexpr std::string_view kUserAgent = "Tovrelanda/0.3.5";

struct RemoteTiles {
  std::vector<std::string> tiles;
  std::string schema = "protomaps";
  std::uint8_t min_zoom = 0;
  std::optional<std::uint8_t> max_zoom;
  std::uint32_t tile_size = 512;
  std::string attribution;
  // The templates came from a setting (the environment or "tiles.json"), so
  // a plain-http service may be asked for its description.
  bool from_setting = false;

  friend bool operator==(const RemoteTiles&, const RemoteTiles&) = default;
};

// No remote service (turned off), a usable one, or the report of a
// configuration that cannot be used.
using RemoteChoice = std::variant<std::monostate, RemoteTiles, morvane_core::error::ErrorReport>;

[[nodiscard]] RemoteChoice configured_remote(const std::optional<std::filesystem::path>& data_dir);
[[nodiscard]] std::optional<RemoteTiles> valid_remote(RemoteTiles remote);
[[nodiscard]] std::string attribution_for(std::string_view schema);
// A configured service whose address cannot be used as a tile service (it
// fails the checks, or no description address can be made from it).
[[nodiscard]] morvane_core::error::ErrorReport map_endpoint_invalid();
// A service that did not answer at all (no connection, no name, no TLS):
// "map_tiles_unreachable", naming the host (never any user name or password
// the address may carry).
[[nodiscard]] morvane_core::error::ErrorReport map_tiles_unreachable(std::string_view url);
[[nodiscard]] morvane_core::error::ErrorReport map_config_invalid();
[[nodiscard]] std::optional<std::string> tilejson_url(std::string_view tile_template);

// Time-outs of the two small requests; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds tilejson_connect{1500};
  std::chrono::milliseconds tilejson_total{2000};
  std::chrono::milliseconds near_total{1500};
};

// The outcome of asking a service for its top zoom: its answer, a zoom to
// assume (it answered, but slowly or not with TileJSON), or why it cannot be
// used (its address is not one we may ask, or nothing answered).
struct TopZoom {
  enum class Kind : std::uint8_t { from_service, assumed, invalid, unreachable } kind = Kind::assumed;
  std::optional<std::uint8_t> max_zoom;
};
// "maxzoom" of the service's TileJSON document at `url`.
[[nodiscard]] asio::awaitable<TopZoom> served_top_zoom(std::string url, bool allow_http, Timeouts timeouts);
// The remote with its top zoom settled, or the report of why it cannot be
// used: `map_endpoint_invalid` for an address that cannot be asked,
// `map_tiles_unreachable` for a service that did not answer. A configured
// max_zoom is kept and nothing is fetched.
[[nodiscard]] asio::awaitable<std::expected<RemoteTiles, morvane_core::error::ErrorReport>> settle_top_zoom(
    RemoteTiles remote, Timeouts timeouts);

[[nodiscard]] std::optional<std::string> worker_url(std::string_view path);
[[nodiscard]] std::optional<std::string> catalogue_url();
[[nodiscard]] std::optional<std::string> near_url();

enum class NearPrecision : std::uint8_t { city, country };
struct NearDto {
  double latitude = 0;
  double longitude = 0;
  NearPrecision precision = NearPrecision::city;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};
// The approximate location of the computer from "near.json"; none on any
// failure (only a missing answer is logged).
[[nodiscard]] asio::awaitable<std::optional<NearDto>> near(Timeouts timeouts = {});

}  // namespace morvane_app::mapsource

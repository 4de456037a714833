// The place-search client: a Photon-compatible geocoder for names and
// reverse lookups, the points-of-interest client for categories, and the
// last locality the search looked up.
//
// One `Geocoder` lives in the application state from start-up to exit and is
// shared by reference between every search and reverse lookup running at
// once: its addresses and request settings never change after construction,
// each request is an exchange of its own, and the locality cache has its own
// lock, held only to read or replace the pair, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/overpass/client.hpp"
#include "morvane_app/places/place.hpp"
#include "morvane_app/places/results.hpp"
#include "morvane_core/error/error_report.hpp"

namespace morvane_app::places {

using morvane_core::error::ErrorReport;
using overpass::Viewport;

// The environment variable naming the geocoder's base address.
inline constexpr const char* kGeocoderUrlVariable = "MORVANE_GEOCODER_URL";
// The public Photon instance used when the variable is not set.
inline constexpr std::string_view kDefaultGeocoderUrl = "https://photon.komoot.io";
// What one geocoder request may take, connecting and reading the whole body
// included, so a slow or silent service never holds the search box longer.
inline constexpr std::chrono::milliseconds kGeocoderTimeout{5'000};
// A Photon answer of 25 features is a few tens of kilobytes.
inline constexpr std::size_t kMaxGeocoderAnswerBytes = std::size_t{4} << 20;

struct GeocoderSettings {
  // The service's base address; "/api" and "/reverse" go after it (trailing
  // "/" removed).
  std::string base;
  // Sent as User-Agent: "Tovrelanda/<version>".
  std::string user_agent;
  std::chrono::milliseconds timeout = kGeocoderTimeout;
  overpass::ClientSettings overpass;

  // The application's settings: `MORVANE_GEOCODER_URL` when set and valid
  // UTF-8 (even empty, which then fails every request), else
  // `kDefaultGeocoderUrl`; the points-of-interest client's from its own.
  [[nodiscard]] static GeocoderSettings from_env();
};

class Geocoder {
 public:
  // The application's geocoder (`GeocoderSettings::from_env`).
  Geocoder();
  explicit Geocoder(GeocoderSettings settings);
  Geocoder(const Geocoder&) = delete;
  Geocoder& operator=(const Geocoder&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const std::string& user_agent() const { return user_agent_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }
  [[nodiscard]] overpass::Client& overpass() { return overpass_; }

  // The locality cache of the search: the point it was looked up for and the
  // locality ("Springfield, Illinois, United States"); empty at start. Only
  // the search reads or replaces it.
  [[nodiscard]] std::optional<std::pair<Coordinate, std::string>> locality() const;
  void set_locality(Coordinate point, std::string locality);

 private:
  std::string base_;
  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex locality_mutex_;
  std::optional<std::pair<Coordinate, std::string>> locality_;
  overpass::Client overpass_;
};

// One name search: GET <base>/api with "q", "limit", "lang" = "en", and with a
// bias point "lat", "lon", "zoom" (the zoom, 12 when none, held to 1..18 and
// rounded) and "location_bias_scale" = "0.05", and with a viewport "bbox"
// (west,south,east,north). The places of the answer in the service's order
// (`parse_results`); an empty list is an answer. Every failure (no answer,
// time-out, status 400-599, an unreadable or undecodable body) is logged once
// and answered with `provider_error`'s report.
[[nodiscard]] asio::awaitable<std::expected<std::vector<PlaceDto>, ErrorReport>> request_search(
    const Geocoder& geocoder, std::string query, std::uint32_t limit, std::optional<Coordinate> bias,
    std::optional<Viewport> bounds, std::optional<double> zoom);

// The query string of a name search (see `request_search`).
[[nodiscard]] std::string search_query(std::string_view query, std::uint32_t limit, std::optional<Coordinate> bias,
                                       std::optional<Viewport> bounds, std::optional<double> zoom);

// What the geocoder calls the point: GET <base>/reverse with "lat", "lon" and
// "limit" = "1"; the first place's label, with ", " and its detail when it
// has one; none when the answer has no usable place. Failures as for
// `request_search`.
[[nodiscard]] asio::awaitable<std::expected<std::optional<std::string>, ErrorReport>> reverse(
    const Geocoder& geocoder, Coordinate at);

// The answer to the reverse request for `at`, decoded, or the text of what
// went wrong (not logged). Shared by `reverse` and the search's locality
// lookup, which reads the answer its own way and stays silent on failure.
[[nodiscard]] asio::awaitable<std::expected<FeatureCollection, std::string>> fetch_reverse(const Geocoder& geocoder,
                                                                                          Coordinate at);

// Logs WARN "geocoder request failed" with the failure's text (target
// `morvane_app::places`) and returns "geocoder_unavailable" with the message
// "Address search is unavailable right now.", transient.
[[nodiscard]] ErrorReport provider_error(std::string_view error);

}  // namespace morvane_app::places

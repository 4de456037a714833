/*
 * Talks to a Photon geocoder for address search and reverse lookup. Both directions build a
 * form-encoded query and share one fetch routine, which returns decoded features or a failure as
 * plain text. The public calls turn that text into a user-facing report and pass the features
 * through parse_results to get places. The Geocoder object holds the settings, fixed at
 * construction, and a remembered locality guarded by a mutex.
 */
#include "morvane_app/places/geocoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "morvane_app/context/context.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/http/form.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace morvane_app::places {

namespace {

using morvane_core::geo::plain_decimal;

constexpr std::string_view kTarget = "morvane_app::places";
// The zoom a biased search sends when the map gave none, and the range
// Photon's location bias understands.
constexpr double kDefaultZoom = 12.0;
constexpr double kMinZoom = 1.0;
constexpr double kMaxZoom = 18.0;
// A service that moved its API within its own origin is still the service
// the user configured; one elsewhere is not.
constexpr unsigned kMaxRedirects = 5;

// GET <base><path>?<query>, decoded as a feature collection; the failure's
// text otherwise.
asio::awaitable<std::expected<FeatureCollection, std::string>> fetch_features(const Geocoder& geocoder,
                                                                              std::string_view path,
                                                                              std::string query) {
  platform::http::Request request;
  request.method = platform::http::Method::get;
  request.url = geocoder.base() + std::string(path) + "?" + query;
  request.user_agent = geocoder.user_agent();
  // One limit for the whole exchange, connecting included.
  request.connect_timeout = geocoder.timeout();
  request.total_timeout = geocoder.timeout();
  request.max_response_bytes = kMaxGeocoderAnswerBytes;
  // The base comes from the application's settings, which may name a local
  // geocoder over plain http.
  request.allow_http = true;
  request.max_redirects = kMaxRedirects;
  request.redirect_allowed = [](std::string_view from, std::string_view to) {
    return platform::http::same_origin(from, to);
  };
  // Three kinds of failure end here as text: the exchange itself, a status from 400 to 599, and a
  // body that does not decode. Other statuses go on to the decoder.
  auto response = co_await platform::http::fetch(std::move(request));
  if (!response) co_return std::unexpected(response.error().describe());
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected("status " + std::to_string(response->status));
  }
  auto answer = decode_feature_collection(platform::as_chars(response->body));
  if (!answer) co_return std::unexpected(answer.error().describe());
  co_return std::move(*answer);
}

// A missing, NaN or infinite zoom becomes 12; the finite check comes first because clamp would let
// a NaN through. Others are clamped, then rounded to a whole number: 14.6 gives 15, 0.2 gives 1
// and 25 gives 18.
std::string zoom_text(std::optional<double> zoom) {
  const double z = zoom && std::isfinite(*zoom) ? *zoom : kDefaultZoom;
  return plain_decimal(std::round(std::clamp(z, kMinZoom, kMaxZoom)));
}

}  // namespace

GeocoderSettings GeocoderSettings::from_env() {
  GeocoderSettings s;
  const char* value = std::getenv(kGeocoderUrlVariable);
  // An unset variable and one whose text is not valid both fall back to the default address.
  s.base = value != nullptr && platform::text::is_valid(value) ? std::string(value) : std::string(kDefaultGeocoderUrl);
  s.user_agent = "Tovrelanda/" + std::string(context::kVersion);
  s.overpass = overpass::ClientSettings::from_env();
  return s;
}

Geocoder::Geocoder() : Geocoder(GeocoderSettings::from_env()) {}

// Trailing slashes are stripped because request paths start with one: "host/x//" is stored as
// "host/x", and "/api" then makes "host/x/api".
Geocoder::Geocoder(GeocoderSettings settings)
    : base_(std::move(settings.base)),
      user_agent_(std::move(settings.user_agent)),
      timeout_(settings.timeout),
      overpass_(std::move(settings.overpass)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new locality.
std::optional<std::pair<Coordinate, std::string>> Geocoder::locality() const {
  std::lock_guard lock(locality_mutex_);
  return locality_;
}

void Geocoder::set_locality(Coordinate point, std::string locality) {
  std::lock_guard lock(locality_mutex_);
  // Point and text are replaced together under the lock, so a reader cannot see the new point with
  // the old name.
  locality_.emplace(point, std::move(locality));
}

// The technical text goes to the log only; the report carries fixed wording and is marked
// transient.
ErrorReport provider_error(std::string_view error) {
  TOV_WARN(kTarget, "geocoder request failed", {"error", error});
  return ErrorReport{
      .kind = "geocoder_unavailable",
      .message = "Address search is unavailable right now.",
      .hint = "Check your internet connection and try again.",
      .transient = true,
  };
}

// The zoom matters only together with a bias point and is dropped without one. The bounds are
// independent of the bias and are written west, south, east, north, which puts longitude before
// latitude in both corners.
std::string search_query(std::string_view query, std::uint32_t limit, std::optional<Coordinate> bias,
                         std::optional<Viewport> bounds, std::optional<double> zoom) {
  platform::http::FormPairs pairs{{"q", std::string(query)}, {"limit", std::to_string(limit)}, {"lang", "en"}};
  if (bias) {
    pairs.emplace_back("lat", plain_decimal(bias->latitude));
    pairs.emplace_back("lon", plain_decimal(bias->longitude));
    pairs.emplace_back("zoom", zoom_text(zoom));
    pairs.emplace_back("location_bias_scale", "0.05");
  }
  if (bounds) {
    pairs.emplace_back("bbox", plain_decimal(bounds->west) + "," + plain_decimal(bounds->south) + "," +
                                   plain_decimal(bounds->east) + "," + plain_decimal(bounds->north));
  }
  return platform::http::form_encode(pairs);
}

// The coroutine keeps a reference to the geocoder and starts only when awaited, so the geocoder
// must still exist then. The query is taken by value for the same reason.
asio::awaitable<std::expected<std::vector<PlaceDto>, ErrorReport>> request_search(
    const Geocoder& geocoder, std::string query, std::uint32_t limit, std::optional<Coordinate> bias,
    std::optional<Viewport> bounds, std::optional<double> zoom) {
  auto answer = co_await fetch_features(geocoder, "/api", search_query(query, limit, bias, bounds, zoom));
  if (!answer) co_return std::unexpected(provider_error(answer.error()));
  co_return parse_results(std::move(answer->features));
}

// Leaves the failure as raw text and the features undecorated; reverse below adds the logging and
// the report.
asio::awaitable<std::expected<FeatureCollection, std::string>> fetch_reverse(const Geocoder& geocoder,
                                                                            Coordinate at) {
  const std::string query = platform::http::form_encode(platform::http::FormPairs{
      {"lat", plain_decimal(at.latitude)}, {"lon", plain_decimal(at.longitude)}, {"limit", "1"}});
  co_return co_await fetch_features(geocoder, "/reverse", query);
}

// Separates a failed request, which is an error, from a point with no usable result, which is an
// empty optional. A label "12 High St" with detail "Leeds" reads "12 High St, Leeds"; with an
// empty detail the label stands alone.
asio::awaitable<std::expected<std::optional<std::string>, ErrorReport>> reverse(const Geocoder& geocoder,
                                                                               Coordinate at) {
  auto answer = co_await fetch_reverse(geocoder, at);
  if (!answer) co_return std::unexpected(provider_error(answer.error()));
  auto places = parse_results(std::move(answer->features));
  if (places.empty()) co_return std::optional<std::string>{};
  const PlaceDto& first = places.front();
  co_return std::optional(first.detail.empty() ? first.label : first.label + ", " + first.detail);
}

}  // namespace morvane_app::places

/*
 * Turns a map view and a place category into one Overpass query, posts it and hands back the
 * places found. query_box limits the area, query_text writes the query, and nearby sends it while
 * holding one of the client's permits, then passes the answer through decode_response and to_poi.
 * A failed exchange, an error status and an answer that will not decode all end in the same
 * ErrorReport from provider_error, which keeps the cause for the log.
 */
#include "morvane_app/overpass/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "morvane_app/context/context.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/http/form.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace morvane_app::overpass {

namespace {

constexpr std::string_view kTarget = "morvane_app::overpass";

// Wider axes than this are cut down to it around the centre, which keeps a
// zoomed-out map from asking the interpreter for a whole country.
constexpr double kMaxSpanDeg = 1.5;

}  // namespace

ClientSettings ClientSettings::from_env() {
  ClientSettings s;
  const char* value = std::getenv(kUrlVariable);
  s.url = value != nullptr && platform::text::is_valid(value) ? std::string(value) : std::string(kDefaultUrl);
  s.user_agent = "Tovrelanda/" + std::string(context::kVersion);
  return s;
}

Client::Client() : Client(ClientSettings::from_env()) {}

Client::Client(ClientSettings settings)
    : url_(std::move(settings.url)), user_agent_(std::move(settings.user_agent)), timeout_(settings.timeout) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
}

// The two axes are judged separately, and one within the limit keeps the viewport's own edges even
// when a bias is given. With south 40, north 50 and no bias the centre is 45 and the box runs from
// 44.25 to 45.75.
Box query_box(const Viewport& viewport, std::optional<Coordinate> bias) {
  Box box{viewport.south, viewport.west, viewport.north, viewport.east};
  const double centre_lat = bias ? bias->latitude : (viewport.south + viewport.north) / 2.0;
  const double centre_lon = bias ? bias->longitude : (viewport.west + viewport.east) / 2.0;
  constexpr double half = kMaxSpanDeg / 2.0;
  if (box.north - box.south > kMaxSpanDeg) {
    // Clamping at the pole shrinks the box instead of shifting it: a centre at 89.8 gives 89.05 to
    // 90.
    box.south = std::max(centre_lat - half, -90.0);
    box.north = std::min(centre_lat + half, 90.0);
  }
  if (box.east - box.west > kMaxSpanDeg) {
    box.west = std::max(centre_lon - half, -180.0);
    box.east = std::min(centre_lon + half, 180.0);
  }
  return box;
}

// Writes one "nwr" statement (nodes, ways and relations) per filter, each with the same area in
// Overpass order: south, west, north, east. Filters are appended unchanged, so they must already
// be in Overpass syntax. "out center 60" asks for at most 60 elements and gives ways and relations
// a centre point, which to_poi falls back on.
std::string query_text(const Category& category, const Box& box) {
  using morvane_core::geo::plain_decimal;
  const std::string area = "(" + plain_decimal(box.south) + "," + plain_decimal(box.west) + "," +
                           plain_decimal(box.north) + "," + plain_decimal(box.east) + ");";
  std::string q = "[out:json][timeout:20];(";
  for (const auto filter : category.filters) {
    q += "nwr";
    q += filter;
    q += area;
  }
  q += ");out center 60;";
  return q;
}

ErrorReport provider_error(std::string_view error) {
  TOV_WARN(kTarget, "overpass request failed", {"error", error});
  return ErrorReport{
      .kind = "geocoder_unavailable",
      .message = "Place search is unavailable right now.",
      .hint = "Check your internet connection and try again.",
      .transient = true,
  };
}

asio::awaitable<std::expected<std::vector<Poi>, ErrorReport>> nearby(Client& client, const Category& category,
                                                                     const Viewport& viewport,
                                                                     std::optional<Coordinate> bias) {
  // Held until this function returns, whichever way.
  const platform::runtime::SemaphorePermit permit = co_await client.permit().acquire();

  platform::http::Request request;
  request.method = platform::http::Method::post;
  request.url = client.url();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const std::string form = platform::http::form_encode({{"data", query_text(category, query_box(viewport, bias))}});
  request.body = platform::to_bytes(form);
  request.user_agent = client.user_agent();
  // One limit for the whole exchange, connecting included.
  request.connect_timeout = client.timeout();
  request.total_timeout = client.timeout();
  request.max_response_bytes = kMaxAnswerBytes;
  // The address comes from the application's settings, which may name a
  // local interpreter over plain http.
  request.allow_http = true;

  auto response = co_await platform::http::fetch(std::move(request));
  if (!response) co_return std::unexpected(provider_error(response.error().describe()));
  // Only 400 to 599 is turned away here; an answer with another status goes to the decoder, which
  // decides by its body.
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(provider_error("status " + std::to_string(response->status)));
  }
  auto answer = decode_response(platform::as_chars(response->body));
  if (!answer) co_return std::unexpected(provider_error(answer.error().describe()));

  std::vector<Poi> pois;
  pois.reserve(answer->elements.size());
  // Elements without a usable position or name are dropped, so the list may be shorter than the
  // answer, or empty without being an error.
  for (const auto& element : answer->elements) {
    if (auto poi = to_poi(element, category)) pois.push_back(std::move(*poi));
  }
  co_return pois;
}

}  // namespace morvane_app::overpass

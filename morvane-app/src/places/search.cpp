/*
 * Turns typed text into places by trying sources in order: a written coordinate, then a category
 * lookup inside the map's viewport, then the geocoder by name. A coordinate, even a wrong one,
 * ends the search, while an empty or failed category lookup goes on to names. The name stage runs
 * a nearby and a famous lookup side by side, and the nearby results are ranked before the famous
 * one is merged in. The nearby lookup widens step by step, helped by a locality text that is
 * cached in the shared Geocoder.
 */
#include "morvane_app/places/search.hpp"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "morvane_app/overpass/categories.hpp"
#include "morvane_app/places/query.hpp"
#include "morvane_app/places/rank.hpp"
#include "morvane_app/places/results.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"

namespace morvane_app::places {

namespace {

constexpr std::string_view kTarget = "morvane_app::places";

using morvane_core::error::MorvaneError;

}  // namespace

asio::awaitable<std::expected<std::vector<PlaceDto>, ErrorReport>> search(Geocoder& geocoder, std::string query,
                                                                          std::optional<Coordinate> bias,
                                                                          std::optional<Viewport> bounds,
                                                                          std::optional<double> zoom) {
  if (auto typed = read_coordinate(query)) {
    // Two numbers are a point or a mistake in one; a geocoder would only
    // find house numbers in them.
    if (!*typed) co_return std::unexpected(ErrorReport::from(MorvaneError::invalid_coordinate(typed->error())));
    co_return std::vector<PlaceDto>{coordinate_result(**typed, bias)};
  }

  // The text is cut before it is measured, and a query that is too short gives an empty list, not
  // an error.
  std::string text(platform::text::first_chars(normalize(query), kMaxQueryChars));
  if (platform::text::char_count(text) < kMinQueryChars) co_return std::vector<PlaceDto>{};
  const std::optional<Viewport> viewport = usable_viewport(bounds);

  // Without a usable viewport, a category word is searched as an ordinary name.
  if (const overpass::Category* category = overpass::match_query(text); category != nullptr && viewport) {
    auto pois = co_await overpass::nearby(geocoder.overpass(), *category, *viewport, bias);
    if (pois && !pois->empty()) {
      std::vector<PlaceDto> found;
      found.reserve(pois->size());
      for (auto& poi : *pois) found.push_back(from_poi(std::move(poi)));
      co_return rank(std::move(found), text, bias, true);
    }
    if (!pois) TOV_WARN(kTarget, "category search fell back to the geocoder", {"kind", pois.error().kind});
  }

  auto [nearby, famous] = co_await search_by_name(geocoder, text, bias, viewport, zoom);
  // The famous result alone is no answer: it ignores the map.
  if (!nearby) co_return std::unexpected(std::move(nearby.error()));
  auto ranked = rank(std::move(*nearby), text, bias, false);
  co_return lead_with(std::move(famous), std::move(ranked), text, bias);
}

// The text is held by value in the coroutine's frame, so it stays valid while the lookups are
// suspended; geocoder is a reference and has to live until they finish.
asio::awaitable<std::pair<std::expected<std::vector<PlaceDto>, ErrorReport>, std::optional<PlaceDto>>>
search_by_name(Geocoder& geocoder, std::string text, std::optional<Coordinate> bias,
               std::optional<Viewport> viewport, std::optional<double> zoom) {
  using namespace asio::experimental::awaitable_operators;
  // Both lookups on this task's executor, interleaved; neither throws, so
  // neither is cancelled when the other ends first.
  auto [nearby, famous] =
      co_await (search_nearby(geocoder, text, bias, viewport, zoom) && search_famous(geocoder, text));
  co_return std::pair{std::move(nearby), std::move(famous)};
}

asio::awaitable<std::expected<std::vector<PlaceDto>, ErrorReport>> search_nearby(Geocoder& geocoder, std::string text,
                                                                                 std::optional<Coordinate> bias,
                                                                                 std::optional<Viewport> viewport,
                                                                                 std::optional<double> zoom) {
  auto first = co_await request_search(geocoder, text, kNearbyLimit, bias, viewport, zoom);
  // Hits and errors both end the search here. With no viewport the request had no map limit to
  // lift.
  if (!first || !first->empty() || !viewport) co_return first;

  // Nothing inside the map: the same name in the map's town first (a chain's
  // branch the service ranks below namesakes elsewhere), then anywhere.
  if (bias) {
    if (auto locality = co_await locality_context(geocoder, *bias)) {
      // For "Station" near Bern this asks for "Station, Bern, Switzerland", with the viewport
      // still applied. An error is returned at once; only an empty list leads to the request
      // without a viewport.
      auto second = co_await request_search(geocoder, text + ", " + *locality, kNearbyLimit, bias, viewport, zoom);
      if (!second || !second->empty()) co_return second;
    }
  }
  co_return co_await request_search(geocoder, text, kNearbyLimit, bias, std::nullopt, zoom);
}

asio::awaitable<std::optional<PlaceDto>> search_famous(const Geocoder& geocoder, std::string text) {
  // A failure was logged by the lookup; the nearby results stand alone.
  auto found = co_await request_search(geocoder, std::move(text), kFamousLimit, std::nullopt, std::nullopt,
                                       std::nullopt);
  if (!found || found->empty()) co_return std::nullopt;
  co_return std::move(found->front());
}

asio::awaitable<std::optional<std::string>> locality_context(Geocoder& geocoder, Coordinate bias) {
  // The distance is measured from the point the cached text was fetched for, so many small map
  // moves still add up to a new lookup.
  if (auto cached = geocoder.locality();
      cached && morvane_core::geo::haversine_m(cached->first, bias) < kLocalityReuseM) {
    co_return std::move(cached->second);
  }
  auto answer = co_await fetch_reverse(geocoder, bias);
  // Neither a failure nor an empty answer is cached.
  if (!answer || answer->features.empty()) co_return std::nullopt;
  const Properties& p = answer->features.front().properties;
  std::vector<std::string_view> parts;
  // Missing, blank and repeated fields are skipped: city "Bern", state "Bern" and country
  // "Switzerland" give "Bern, Switzerland". The parts are views into answer, which stays alive
  // until they are joined.
  for (const auto* field : {&p.city, &p.state, &p.country}) {
    if (!*field) continue;
    const std::string_view t = platform::text::trim(**field);
    if (t.empty() || std::find(parts.begin(), parts.end(), t) != parts.end()) continue;
    parts.push_back(t);
  }
  if (parts.empty()) co_return std::nullopt;
  std::string locality;
  for (const auto part : parts) {
    if (!locality.empty()) locality += ", ";
    locality += part;
  }
  geocoder.set_locality(bias, locality);
  co_return locality;
}

}  // namespace morvane_app::places

/*
 * Connects the page's place search and reverse lookup to the geocoder held in AppState. Each
 * operation comes as two overloads: one takes typed values and a geocoder, the other decodes the
 * call's arguments, fetches the state and turns the result into JSON. Coordinates are checked in
 * the typed overloads, so an invalid point is reported before the geocoder is used.
 */
#include "morvane_app/commands/places.hpp"

#include <utility>

#include "morvane_app/places/search.hpp"
#include "morvane_app/state/app_state.hpp"

namespace morvane_app::commands::places {

namespace {

namespace place_search = ::morvane_app::places;

}  // namespace

// The geocoder is taken by reference, so the caller must keep its owner alive until this coroutine
// ends.
asio::awaitable<std::expected<std::vector<place_search::PlaceDto>, ErrorReport>> places_search(
    place_search::Geocoder& geocoder, std::string query, std::optional<dto::CoordinateDto> bias,
    std::optional<std::array<double, 4>> bounds, std::optional<double> zoom) {
  std::optional<place_search::Coordinate> centre;
  // A bias is optional, but one that is given must be valid: a bad point fails the search instead
  // of being ignored.
  if (bias) {
    auto checked = bias->to_coordinate();
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    centre = *checked;
  }
  // The four numbers fill the viewport in the order they arrived; without bounds the search gets
  // no viewport.
  std::optional<place_search::Viewport> viewport;
  if (bounds) viewport = place_search::Viewport{(*bounds)[0], (*bounds)[1], (*bounds)[2], (*bounds)[3]};
  co_return co_await place_search::search(geocoder, std::move(query), centre, viewport, zoom);
}

asio::awaitable<std::expected<std::optional<std::string>, ErrorReport>> places_reverse(
    const place_search::Geocoder& geocoder, dto::CoordinateDto at) {
  auto point = at.to_coordinate();
  if (!point) co_return std::unexpected(std::move(point.error()));
  co_return co_await place_search::reverse(geocoder, *point);
}

asio::awaitable<invoke::Answer> places_search(invoke::Call call) {
  auto query = call.args.required<std::string>("query");
  if (!query) co_return std::unexpected(invoke::Failure(query.error()));
  // The outer result says whether decoding worked and the inner optional whether a value was
  // given, hence the single dereference when these are passed on.
  auto bias = call.args.decode_optional("bias", dto::CoordinateDto::decode);
  if (!bias) co_return std::unexpected(invoke::Failure(bias.error()));
  auto bounds = call.args.optional<std::array<double, 4>>("bounds");
  if (!bounds) co_return std::unexpected(invoke::Failure(bounds.error()));
  auto zoom = call.args.optional<double>("zoom");
  if (!zoom) co_return std::unexpected(invoke::Failure(zoom.error()));
  auto app_state = call.state<state::AppState>("AppState");
  if (!app_state) co_return std::unexpected(app_state.error());
  // The state outlives the search: `app_state` holds it for the task's life.
  auto found = co_await places_search((*app_state)->geocoder(), std::move(*query), *bias, *bounds, *zoom);
  if (!found) co_return std::unexpected(invoke::Failure(std::move(found.error())));
  // Starting from an explicit array makes a search with no hits answer [] rather than null.
  invoke::Json out = invoke::Json::array();
  for (const auto& place : *found) out.push_back(place.to_json());
  co_return out;
}

asio::awaitable<invoke::Answer> places_reverse(invoke::Call call) {
  auto at = call.args.decode("at", dto::CoordinateDto::decode);
  if (!at) co_return std::unexpected(invoke::Failure(at.error()));
  auto app_state = call.state<state::AppState>("AppState");
  if (!app_state) co_return std::unexpected(app_state.error());
  auto named = co_await places_reverse((*app_state)->geocoder(), *at);
  if (!named) co_return std::unexpected(invoke::Failure(std::move(named.error())));
  // A point without a name is not an error: the page gets null. The first dereference opens the
  // result, the second the optional name.
  co_return *named ? invoke::Json(**named) : invoke::Json(nullptr);
}

}  // namespace morvane_app::commands::places

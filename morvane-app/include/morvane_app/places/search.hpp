// The search box's search: what the user typed, around the map, as at most
// six ranked places.
//
// In order of preference: a typed coordinate is answered at once without a
// request; a category ("coffee near me") with a usable map area is asked of
// the points-of-interest service; everything else, and a category search
// that fails or finds nothing, is a name search: a lookup biased to the map
// (retried with the map's locality, then without the map area, when it
// finds nothing) and, at the same time, one unbiased lookup whose single
// "famous" result may lead the list.
//
// Each search runs on its caller's task; several may run at once on the one
// shared `Geocoder`, which must outlive them. Cancelling the task stops its
// requests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/places/geocoder.hpp"
#include "morvane_app/places/place.hpp"

namespace morvane_app::places {

// The shortest query, in characters after phrase trimming, that is searched.
inline constexpr std::size_t kMinQueryChars = 2;
// The longest text sent to a service, in characters: no address or place
// name comes near it, and a pasted page must not travel whole in every
// request's address.
inline constexpr std::size_t kMaxQueryChars = 512;
// Results asked of each nearby lookup, and of the famous lookup.
inline constexpr std::uint32_t kNearbyLimit = 25;
inline constexpr std::uint32_t kFamousLimit = 1;
// A cached locality serves bias points closer than this to the point it was
// looked up for: one city's worth of map.
inline constexpr double kLocalityReuseM = 50'000.0;

// The whole search: at most six places, or the failure of the nearby name
// lookups ("geocoder_unavailable"). `query` is taken exactly as typed; two
// numbers that make no point (out of range, not finite) answer the
// coordinate's own refusal ("invalid_coordinate") without a request, and
// only the first `kMaxQueryChars` characters of the rest are searched.
// `bounds` may be unusable (then ignored); `zoom` biases the name lookups.
[[nodiscard]] asio::awaitable<std::expected<std::vector<PlaceDto>, ErrorReport>> search(
    Geocoder& geocoder, std::string query, std::optional<Coordinate> bias, std::optional<Viewport> bounds,
    std::optional<double> zoom);

// The nearby chain and the famous lookup, both in flight at once on the
// calling task; both outcomes once both have ended (neither cancels the
// other).
[[nodiscard]] asio::awaitable<
    std::pair<std::expected<std::vector<PlaceDto>, ErrorReport>, std::optional<PlaceDto>>>
search_by_name(Geocoder& geocoder, std::string text, std::optional<Coordinate> bias,
               std::optional<Viewport> viewport, std::optional<double> zoom);

// The nearby chain: the biased lookup; when it finds nothing inside a
// viewport, the same text followed by the bias point's locality, then the
// text without the viewport.
[[nodiscard]] asio::awaitable<std::expected<std::vector<PlaceDto>, ErrorReport>> search_nearby(
    Geocoder& geocoder, std::string text, std::optional<Coordinate> bias, std::optional<Viewport> viewport,
    std::optional<double> zoom);

// The unbiased lookup's first place, if any; a failure counts as none.
[[nodiscard]] asio::awaitable<std::optional<PlaceDto>> search_famous(const Geocoder& geocoder, std::string text);

// The locality of the bias point ("Springfield, Illinois, United States"):
// the cached one when it was looked up within 50 km, else the city, state
// and country of the reverse answer's first feature, which then replaces
// the cache. None (and nothing logged, the cache left as it was) when the
// reverse lookup fails or names nothing.
[[nodiscard]] asio::awaitable<std::optional<std::string>> locality_context(Geocoder& geocoder, Coordinate bias);

}  // namespace morvane_app::places

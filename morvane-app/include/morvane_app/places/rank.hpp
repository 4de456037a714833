// Ordering a search's raw results: near-duplicates removed, nearest and
// best-named first, six kept; and the one "famous" result of the unbiased
// lookup given its place at or near the top. Pure functions, safe from any
// thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "morvane_app/places/place.hpp"

namespace morvane_app::places {

// Most results a search answers.
inline constexpr std::size_t kMaxResults = 6;

// Removes near-duplicates (the same name within 150 m, or, for a name search
// of at least 4 bytes, two names both starting with the query within
// 400 m; the better-addressed one survives), sets every `distance_metres`
// from `bias` (none without one), sorts stably by distance times
// `name_penalty` (distance alone for a category search; an absent distance
// counts as the largest finite double), and keeps six. `query` is the search
// text after phrase trimming.
[[nodiscard]] std::vector<PlaceDto> rank(std::vector<PlaceDto> places, std::string_view query,
                                         std::optional<Coordinate> bias, bool category);

// How far the lower-cased label is from the lower-case query: 1.0 equal,
// 1.25 a prefix, 1.6 contained, 2.5 otherwise (plain byte comparisons).
[[nodiscard]] double name_penalty(const PlaceDto& place, std::string_view lower_query);

// Whether the lower-case query names the place: it starts with the
// lower-cased label at a word boundary, and every word after the label is
// one of the place's area words ("paris, france" names Paris in France;
// "paris texas" and "parisian" do not).
[[nodiscard]] bool names(const PlaceDto& place, std::string_view lower_query);

// The final list: the famous result, when it is notable and named by the
// query, goes right after the first ranked place that is also notable and
// named and closer than it (within 50 km), else to the front; its country
// joins its detail, and a ranked copy of it (same label within 150 m) goes.
// Six at most. Otherwise the ranked list unchanged.
[[nodiscard]] std::vector<PlaceDto> lead_with(std::optional<PlaceDto> famous, std::vector<PlaceDto> ranked,
                                              std::string_view query, std::optional<Coordinate> bias);

}  // namespace morvane_app::places

// The place search's readers of outside text: a geocoder answer (a GeoJSON
// feature collection) and a points-of-interest answer (Overpass JSON), any
// bytes in, places or a refusal out, never a crash; then what the search
// does with the places, and its reading of the typed query.
//
// Checks on every input: results are placed and named, every text that
// leaves is valid UTF-8 (the JSON writer throws otherwise), ranking keeps
// at most six, and phrase trimming gives the same text when run again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_app/overpass/categories.hpp"
#include "morvane_app/overpass/response.hpp"
#include "morvane_app/places/query.hpp"
#include "morvane_app/places/rank.hpp"
#include "morvane_app/places/results.hpp"
#include "platform/text/text.hpp"

namespace {

namespace places = morvane_app::places;
namespace overpass = morvane_app::overpass;

void check_place(const places::PlaceDto& p) {
  if (p.label.empty()) std::abort();
  if (!platform::text::is_valid(p.label) || !platform::text::is_valid(p.detail) ||
      !platform::text::is_valid(p.area_words)) {
    std::abort();
  }
  if (!places::Coordinate::try_from(p.coordinate.latitude, p.coordinate.longitude)) std::abort();
  (void)p.to_json().dump();
}

void check_ranked(const std::vector<places::PlaceDto>& ranked) {
  if (ranked.size() > places::kMaxResults) std::abort();
  for (const auto& p : ranked) check_place(p);
}

// The query side: the bytes as what the user typed.
void read_query(std::string_view text) {
  const std::string normal = places::normalize(text);
  if (!platform::text::is_valid(normal) || places::normalize(normal) != normal) std::abort();
  // Two numbers are a point or the reason they are not; the point is the
  // one parse_coordinate gives.
  const auto read = places::read_coordinate(text);
  const auto point = places::parse_coordinate(text);
  if (point.has_value() != (read && read->has_value())) std::abort();
  if (point) check_place(places::coordinate_result(*point, std::nullopt));
  if (read && !*read && !platform::text::is_valid(read->error().message())) std::abort();
  (void)overpass::match_query(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<places::Coordinate> bias = places::Coordinate{48.8566, 2.3522};

  if (auto fc = places::decode_feature_collection(text)) {
    std::vector<places::Feature> features = fc->features;
    auto found = places::parse_results(std::move(features));
    for (const auto& p : found) {
      if (p.label.empty()) std::abort();
      check_place(p);
    }
    std::optional<places::PlaceDto> famous;
    if (!found.empty()) famous = found.front();
    auto ranked = places::rank(found, "paris", bias, false);
    check_ranked(ranked);
    check_ranked(places::lead_with(famous, ranked, "paris", bias));
    check_ranked(places::rank(std::move(found), "", std::nullopt, false));
  } else if (fc.error().describe().empty()) {
    std::abort();
  }

  if (auto answer = overpass::decode_response(text)) {
    std::vector<places::PlaceDto> found;
    for (const auto& category : overpass::CATEGORIES) {
      for (const auto& element : answer->elements) {
        if (auto poi = overpass::to_poi(element, category)) {
          if (poi->name.empty() && !category.label) std::abort();
          found.push_back(places::from_poi(std::move(*poi)));
        }
      }
    }
    for (const auto& p : found) check_place(p);
    check_ranked(places::rank(std::move(found), "coffee", bias, true));
  } else if (answer.error().describe().empty()) {
    std::abort();
  }

  if (size <= 4096) read_query(text);
  return 0;
}

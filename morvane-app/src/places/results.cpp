/*
 * Decodes a geocoder's GeoJSON answer and shapes its features, as well as Overpass points of
 * interest, into place results. Decoding is strict and stops at the first error, while shaping is
 * lenient and skips features it cannot place or label. parse_results picks a label, builds the
 * detail line around it, classifies the place and drops exact repeats, keeping arrival order.
 * Distances stay unset here, and the area words, country and notable flag are filled in for the
 * ranking step.
 */
#include "morvane_app/places/results.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "platform/text/text.hpp"

namespace morvane_app::places {

namespace {

namespace json = platform::json;

template <typename T>
using Result = std::expected<T, json::Error>;

Result<Properties> decode_properties(const json::Node& node) {
  auto rec = node.record("struct Properties");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Properties p;
  // The two arrays run in parallel: fields[i] receives the value of keys[i]. A new property has to
  // go in the same position in both, or values land in the wrong field without a compile error.
  std::optional<std::string>* fields[] = {&p.name,     &p.street, &p.housenumber, &p.postcode,
                                          &p.city,     &p.district, &p.state,     &p.country,
                                          &p.osm_key,  &p.osm_value, &p.type};
  constexpr std::string_view keys[] = {"name",  "street",  "housenumber", "postcode", "city", "district",
                                       "state", "country", "osm_key",     "osm_value", "type"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto v = rec->optional<std::string>(keys[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *fields[i] = std::move(*v);
  }
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return p;
}

Result<Feature> decode_feature(const json::Node& node) {
  auto rec = node.record("struct Feature");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Feature f;
  // Required; null reaches the record reader, which refuses it.
  auto geometry = rec->required<json::Node>("geometry");
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  auto g = geometry->record("struct Geometry");
  if (!g) return std::unexpected(std::move(g.error()));
  // Exactly two numbers, kept in GeoJSON order with longitude first; parse_results does the swap.
  auto coordinates = g->required<std::array<double, 2>>("coordinates");
  if (!coordinates) return std::unexpected(std::move(coordinates.error()));
  if (auto done = g->finish(); !done) return std::unexpected(std::move(done.error()));
  f.geometry.coordinates = *coordinates;
  // Absent properties are no error: the feature keeps empty ones, and parse_results later skips it
  // for want of a label.
  if (auto properties = rec->present("properties")) {
    auto p = decode_properties(*properties);
    if (!p) return std::unexpected(std::move(p.error()));
    f.properties = std::move(*p);
  }
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return f;
}

// The property as taken into a result: trimmed, when given as a text that
// is not blank.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = platform::text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Map classes whose named results are things rather than addresses: their
// name is the label even when they have a house number.
bool poi_class(std::string_view key) {
  static constexpr std::string_view kClasses[] = {"shop",    "office",   "craft",    "amenity", "tourism",
                                                  "leisure", "historic", "man_made", "natural"};
  return one_of(key, kClasses);
}

// Well-known kinds of places, which a famous lookup may put first.
bool notable(std::string_view key, std::string_view value) {
  static constexpr std::string_view kBoundary[] = {"national_park", "administrative", "protected_area"};
  static constexpr std::string_view kTourism[] = {"zoo",       "museum",    "gallery",    "artwork",
                                                  "aquarium",  "viewpoint", "attraction", "theme_park"};
  static constexpr std::string_view kLeisure[] = {"park", "garden", "stadium", "nature_reserve"};
  static constexpr std::string_view kAmenity[] = {"university", "place_of_worship"};
  if (key == "boundary") return one_of(value, kBoundary);
  // For these three keys every value counts, while boundary, tourism, leisure and amenity must
  // also match their list.
  if (key == "historic" || key == "man_made" || key == "natural") return true;
  if (key == "tourism") return one_of(value, kTourism);
  if (key == "leisure") return one_of(value, kLeisure);
  if (key == "amenity") return one_of(value, kAmenity);
  if (key == "place") return value != "postcode";
  return false;
}

// Identifies a repeated result. The coordinates are held as bit patterns, so equality is exact and
// agrees with the hash: points that differ in the last bit are distinct, and so are 0.0 and -0.0.
struct RepeatKey {
  std::string label;
  std::string detail;
  std::uint64_t latitude;
  std::uint64_t longitude;
  friend bool operator==(const RepeatKey&, const RepeatKey&) = default;
};

struct RepeatHash {
  std::size_t operator()(const RepeatKey& k) const {
    std::size_t h = std::hash<std::string>{}(k.label);
    // Multiplying between fields makes their order count, so swapping label and detail generally
    // gives another hash.
    h = h * 31 + std::hash<std::string>{}(k.detail);
    h = h * 31 + std::hash<std::uint64_t>{}(k.latitude);
    return h * 31 + std::hash<std::uint64_t>{}(k.longitude);
  }
};

// Skips a part that equals the label or is already listed, comparing with letter case. With city
// and state both "Berlin", the detail names Berlin once, and not at all when the label is
// "Berlin".
void add_part(std::vector<std::string>& parts, const std::optional<std::string>& part, const std::string& label) {
  if (!part || *part == label) return;
  if (std::find(parts.begin(), parts.end(), *part) != parts.end()) return;
  parts.push_back(*part);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

// One malformed feature fails the whole answer, whereas an absent feature list gives an empty
// collection.
std::expected<FeatureCollection, platform::json::Error> decode_feature_collection(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto rec = json::Node(*doc).record("struct FeatureCollection");
  if (!rec) return std::unexpected(std::move(rec.error()));
  FeatureCollection out;
  if (auto features = rec->present("features")) {
    auto items = features->elements();
    if (!items) return std::unexpected(std::move(items.error()));
    out.features.reserve(items->size());
    for (const auto& item : *items) {
      auto f = decode_feature(item);
      if (!f) return std::unexpected(std::move(f.error()));
      out.features.push_back(std::move(*f));
    }
  }
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::vector<PlaceDto> parse_results(std::vector<Feature> features) {
  std::vector<PlaceDto> out;
  std::unordered_set<RepeatKey, RepeatHash> seen;
  for (auto& feature : features) {
    // Index 1 is the latitude and index 0 the longitude. A pair that try_from refuses drops this
    // feature and the loop goes on.
    auto coordinate = Coordinate::try_from(feature.geometry.coordinates[1], feature.geometry.coordinates[0]);
    if (!coordinate) continue;
    const Properties& p = feature.properties;
    const auto name = non_empty(p.name);
    const auto street = non_empty(p.street);
    const auto housenumber = non_empty(p.housenumber);
    const auto postcode = non_empty(p.postcode);
    const auto city = non_empty(p.city);
    const auto district = non_empty(p.district);
    const auto state = non_empty(p.state);
    const auto country = non_empty(p.country);
    const std::string_view key = p.osm_key ? platform::text::trim(*p.osm_key) : std::string_view{};
    const std::string_view value = p.osm_value ? platform::text::trim(*p.osm_value) : std::string_view{};
    const bool poi = p.osm_key && poi_class(key);
    // Present even when blank: a blank house number still marks an address.
    const bool has_housenumber = p.housenumber.has_value();

    std::optional<std::string> address;
    // A house number without a street gives no address, so the label then has to come from the
    // name, city or country.
    if (street) address = housenumber ? *housenumber + " " + *street : *street;

    std::optional<std::string> label;
    // The first match wins. A shop "Corner Books" at 12 High St is labelled by its name, but a
    // building of that name outside the POI classes is labelled "12 High St". Without a house
    // number the name comes before the street, and a feature with none of these texts is skipped.
    if (poi && name) {
      label = name;
    } else if (has_housenumber && address) {
      label = address;
    } else if (name) {
      label = name;
    } else if (address) {
      label = address;
    } else if (city) {
      label = city;
    } else if (country) {
      label = country;
    } else {
      continue;
    }

    std::vector<std::string> parts;
    // In practice this puts the address of a named POI first in the detail. A place outside those
    // classes that is labelled by its name leaves its street out.
    if (address && *address != *label && (poi || (name && *name != *label))) parts.push_back(*address);
    add_part(parts, city, *label);
    add_part(parts, district, *label);
    add_part(parts, state, *label);
    // The postcode joins the last part so far, as in "Springfield, Illinois 62701", or stands
    // alone when there is none. This has to run before the country is added, or the postcode would
    // follow the country instead.
    if (postcode) {
      if (parts.empty()) {
        parts.push_back(*postcode);
      } else {
        parts.back() += " " + *postcode;
      }
    }
    if (!city && !state) add_part(parts, country, *label);

    PlaceKind kind = PlaceKind::Place;
    // The POI test comes first, so a shop with a house number stays a Place rather than an
    // Address. A label equal to the city marks a Locality even when the type says nothing.
    if (poi) {
      kind = PlaceKind::Place;
    } else if (has_housenumber || p.type == "street") {
      kind = PlaceKind::Address;
    } else if (p.type == "city" || p.type == "town" || p.type == "village" || p.type == "locality") {
      kind = PlaceKind::Locality;
    } else if (city && *city == *label) {
      kind = PlaceKind::Locality;
    }

    std::string area;
    // Collects all four area names, including those left out of the detail, since names in the
    // ranking code checks the rest of a query against these words. "Springfield Illinois" can thus
    // match a place labelled "Springfield" by its state.
    for (const auto* part : {&city, &district, &state, &country}) {
      if (!*part) continue;
      if (!area.empty()) area += ' ';
      area += **part;
    }

    PlaceDto place{
        .label = std::move(*label),
        .detail = join(parts),
        .coordinate = *coordinate,
        .kind = kind,
        .distance_metres = std::nullopt,
        .area_words = platform::text::lower(area),
        .country = country,
        .notable = p.osm_key && notable(key, value),
    };
    RepeatKey repeat{platform::text::lower(place.label), platform::text::lower(place.detail),
                     std::bit_cast<std::uint64_t>(place.coordinate.latitude),
                     std::bit_cast<std::uint64_t>(place.coordinate.longitude)};
    // Compared without letter case in label and detail; the first arrival is kept and later ones
    // are dropped.
    if (!seen.insert(std::move(repeat)).second) continue;
    out.push_back(std::move(place));
  }
  return out;
}

// Builds the detail as street, city and state, with the postcode joined to the last part; unlike
// in parse_results, a postcode with no other part is dropped. With notable false, lead_with does
// not count such a place as a closer namesake of a famous result.
PlaceDto from_poi(overpass::Poi poi) {
  std::vector<std::string> parts;
  if (poi.street) parts.push_back(poi.housenumber ? *poi.housenumber + " " + *poi.street : *poi.street);
  if (poi.city) parts.push_back(*poi.city);
  if (poi.state) parts.push_back(*poi.state);
  if (poi.postcode && !parts.empty()) parts.back() += " " + *poi.postcode;
  return PlaceDto{
      .label = std::move(poi.name),
      .detail = join(parts),
      .coordinate = poi.coordinate,
      .kind = PlaceKind::Place,
      .distance_metres = std::nullopt,
      .area_words = {},
      .country = std::nullopt,
      .notable = false,
  };
}

}  // namespace morvane_app::places

#include "morvane_app/places/rank.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/text/text.hpp"

namespace morvane_app::places {

namespace {

using morvane_core::geo::haversine_m;

// Same place, same name: within this distance the longer of two labels that
// starts with the shorter is a repeat ("Louvre" and "Louvre Museum").
constexpr double kStrictDuplicateM = 150.0;
// Two names that both start with the query ("Main St, Springfield" and
// "Main St - North") within this distance are one street or one place.
constexpr double kLooseDuplicateM = 400.0;
// Shorter queries ("bar") start too many different names for a shared
// prefix to mean anything.
constexpr std::size_t kLooseQueryMinBytes = 4;
// A famous result goes after a closer notable namesake only when that one is
// within this distance; a far one is not what the user meant.
constexpr double kCloserNamesakeM = 50'000.0;
constexpr double kNoDistance = std::numeric_limits<double>::max();

// `text` starts with `prefix`, and the prefix ends a word there: the text
// ends, or a comma, hyphen, space or apostrophe follows.
bool starts_at_boundary(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  if (text.size() == prefix.size()) return true;
  const char next = text[prefix.size()];
  return next == ',' || next == '-' || next == ' ' || next == '\'';
}

bool has_number(const PlaceDto& place) {
  return !place.detail.empty() && place.detail.front() >= '0' && place.detail.front() <= '9';
}

double penalty_of(std::string_view lower_label, std::string_view q) {
  if (lower_label == q) return 1.0;
  if (lower_label.starts_with(q)) return 1.25;
  if (lower_label.find(q) != std::string_view::npos) return 1.6;
  return 2.5;
}

// IEEE 754 total order: negative values (and -0) before positive ones,
// NaNs at the ends; the keys here are never NaN, but the sort must stay a
// strict weak order whatever it is given.
bool total_less(double a, double b) {
  auto key = [](double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

struct Candidate {
  PlaceDto place;
  std::string lower_label;
};

bool names_lower(std::string_view lower_label, const std::string& area_words, std::string_view q) {
  if (!starts_at_boundary(q, lower_label)) return false;
  const auto rest = platform::text::words(q.substr(lower_label.size()));
  if (rest.empty()) return true;
  const auto area = platform::text::words(area_words);
  const std::unordered_set<std::string_view> known(area.begin(), area.end());
  return std::all_of(rest.begin(), rest.end(), [&](std::string_view w) { return known.contains(w); });
}

}  // namespace

double name_penalty(const PlaceDto& place, std::string_view lower_query) {
  return penalty_of(platform::text::lower(place.label), lower_query);
}

bool names(const PlaceDto& place, std::string_view lower_query) {
  return names_lower(platform::text::lower(place.label), place.area_words, lower_query);
}

std::vector<PlaceDto> rank(std::vector<PlaceDto> places, std::string_view query, std::optional<Coordinate> bias,
                           bool category) {
  const std::string q = platform::text::lower(query);
  const bool loose = !category && q.size() >= kLooseQueryMinBytes;

  // Each label is lower-cased once, not once per comparison.
  std::vector<Candidate> kept;
  kept.reserve(places.size());
  for (auto& incoming : places) {
    Candidate p{std::move(incoming), {}};
    p.lower_label = platform::text::lower(p.place.label);
    auto duplicate = kept.end();
    bool strict = false;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      const double d = haversine_m(p.place.coordinate, it->place.coordinate);
      const bool p_shorter = p.lower_label.size() <= it->lower_label.size();
      const std::string_view shorter = p_shorter ? p.lower_label : it->lower_label;
      const std::string_view longer = p_shorter ? it->lower_label : p.lower_label;
      if (d < kStrictDuplicateM && starts_at_boundary(longer, shorter)) {
        duplicate = it;
        strict = true;
        break;
      }
      if (loose && d < kLooseDuplicateM && starts_at_boundary(p.lower_label, q) &&
          starts_at_boundary(it->lower_label, q)) {
        duplicate = it;
        break;
      }
    }
    if (duplicate == kept.end()) {
      kept.push_back(std::move(p));
      continue;
    }
    const PlaceDto& k = duplicate->place;
    bool replace = false;
    if (has_number(p.place) != has_number(k)) {
      replace = has_number(p.place);
    } else if (strict) {
      replace = p.place.detail.size() > k.detail.size() ||
                (p.place.detail.size() == k.detail.size() && p.place.label.size() > k.label.size());
    } else {
      auto excess = [&](const PlaceDto& x) { return x.label.size() > q.size() ? x.label.size() - q.size() : 0; };
      replace = excess(p.place) < excess(k) || (excess(p.place) == excess(k) && p.place.detail.size() > k.detail.size());
    }
    if (replace) *duplicate = std::move(p);
  }

  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto& place = kept[i].place;
    place.distance_metres = bias ? std::optional(haversine_m(*bias, place.coordinate)) : std::nullopt;
    const double distance = place.distance_metres.value_or(kNoDistance);
    order.emplace_back(category ? distance : distance * penalty_of(kept[i].lower_label, q), i);
  }
  // Equal keys keep their arrival order: the index breaks the tie.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (total_less(a.first, b.first)) return true;
    if (total_less(b.first, a.first)) return false;
    return a.second < b.second;
  });

  std::vector<PlaceDto> out;
  out.reserve(std::min(order.size(), kMaxResults));
  for (std::size_t i = 0; i < order.size() && out.size() < kMaxResults; ++i) {
    out.push_back(std::move(kept[order[i].second].place));
  }
  return out;
}

std::vector<PlaceDto> lead_with(std::optional<PlaceDto> famous, std::vector<PlaceDto> ranked, std::string_view query,
                                std::optional<Coordinate> bias) {
  const std::string q = platform::text::lower(query);
  if (!famous || !famous->notable) return ranked;
  const std::string famous_label = platform::text::lower(famous->label);
  if (!names_lower(famous_label, famous->area_words, q)) return ranked;

  famous->distance_metres = bias ? std::optional(haversine_m(*bias, famous->coordinate)) : std::nullopt;
  if (famous->country) {
    const std::string& country = *famous->country;
    bool listed = false;
    for (std::size_t start = 0;;) {
      const std::size_t end = famous->detail.find(", ", start);
      const std::string_view piece = std::string_view(famous->detail).substr(start, end - start);
      if (piece == country) listed = true;
      if (end == std::string::npos || listed) break;
      start = end + 2;
    }
    if (!listed) famous->detail = famous->detail.empty() ? country : famous->detail + ", " + country;
    famous->country.reset();
  }
  const double famous_key = famous->distance_metres.value_or(kNoDistance);

  std::erase_if(ranked, [&](const PlaceDto& p) {
    return platform::text::lower(p.label) == famous_label &&
           haversine_m(p.coordinate, famous->coordinate) < kStrictDuplicateM;
  });
  auto at = ranked.begin();
  for (auto it = ranked.begin(); it != ranked.end(); ++it) {
    if (it->notable && it->distance_metres && *it->distance_metres < kCloserNamesakeM &&
        *it->distance_metres < famous_key && names(*it, q)) {
      at = it + 1;
      break;
    }
  }
  ranked.insert(at, std::move(*famous));
  if (ranked.size() > kMaxResults) ranked.resize(kMaxResults);
  return ranked;
}

}  // namespace morvane_app::places

/*
 * Reads the published pack catalogue, vets its entries and picks the one that suits a route best.
 * parse_catalogue is all or nothing: one malformed entry fails the whole text.
 * Graphs::read_catalogue then drops single entries that acceptable refuses, and choose_published
 * later searches what remains. PackDownload::to_json serialises the events sent while a chosen
 * pack is fetched.
 */
#include "morvane_app/graphs/catalogue.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::graphs {

namespace {

namespace json = platform::json;
using morvane_core::geo::Coordinate;

// The values stay in locals until finish has succeeded and are then moved into the result. Missing
// bytes count as 0. An entry without bounds is valid here, but choose_published passes over it.
std::expected<Published, json::Error> read_entry(const json::Node& node) {
  auto rec = node.record("struct Published");
  if (!rec) return std::unexpected(rec.error());
  Published p;
  auto slug = rec->required<std::string>("slug");
  if (!slug) return std::unexpected(slug.error());
  auto name = rec->required<std::string>("name");
  if (!name) return std::unexpected(name.error());
  auto url = rec->required<std::string>("url");
  if (!url) return std::unexpected(url.error());
  auto bytes = rec->or_default<std::uint64_t>("bytes", 0);
  if (!bytes) return std::unexpected(bytes.error());
  auto bounds = rec->optional<std::array<double, 4>>("bounds");
  if (!bounds) return std::unexpected(bounds.error());
  auto attribution = rec->optional<std::string>("attribution");
  if (!attribution) return std::unexpected(attribution.error());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  p.slug = std::move(*slug);
  p.name = std::move(*name);
  p.url = std::move(*url);
  p.bytes = *bytes;
  p.bounds = *bounds;
  p.attribution = std::move(*attribution);
  return p;
}

}  // namespace

std::expected<std::vector<Published>, std::string> parse_catalogue(std::string_view text) {
  auto doc = json::parse(text, json::Limits{.max_bytes = kMaxCatalogueBytes, .max_depth = 64});
  if (!doc) return std::unexpected(doc.error().describe());
  auto rec = json::Node(*doc).record("struct Catalogue");
  if (!rec) return std::unexpected(rec.error().describe());
  auto packs = rec->required<json::Node>("packs");
  if (!packs) return std::unexpected(packs.error().describe());
  if (auto done = rec->finish(); !done) return std::unexpected(done.error().describe());
  auto items = packs->elements();
  if (!items) return std::unexpected(items.error().describe());
  std::vector<Published> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error().describe());
    out.push_back(std::move(*entry));
  }
  return out;
}

// The slug becomes a file name in Graphs::fetch, so it may hold no path separator, no leading dot
// and no double dot. For example "north-2.1" passes, while "-north", "a/b" and "a..b" are refused.
bool acceptable(const Published& entry, std::string_view catalogue_url) {
  const auto& s = entry.slug;
  if (s.empty() || s.size() > kMaxSlugBytes) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(s[0])) return false;
  if (!std::all_of(s.begin(), s.end(),
                   [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; })) {
    return false;
  }
  if (s.find("..") != std::string::npos) return false;
  // An opaque origin (file:, data:, an unknown scheme) matches nothing.
  return platform::http::same_origin(entry.url, catalogue_url);
}

// Ranks by the number of points covered, then by the smaller box. With three points, a box
// covering two loses to any covering three, and of two boxes covering three with areas 9 and 1 the
// second wins. The result is a copy, so it does not depend on entries staying alive.
std::optional<Published> choose_published(std::span<const Published> entries, std::span<const Coordinate> points) {
  const Published* best = nullptr;
  std::size_t best_count = 0;
  double best_area = 0;
  for (const auto& e : entries) {
    if (!e.bounds) continue;
    const auto [west, south, east, north] = *e.bounds;
    // Comparisons with NaN are false, so a NaN point is never covered.
    const auto count = static_cast<std::size_t>(std::count_if(points.begin(), points.end(), [&](const Coordinate& c) {
      // All four edges are inclusive, so a point exactly on the border counts as covered.
      return west <= c.longitude && c.longitude <= east && south <= c.latitude && c.latitude <= north;
    }));
    if (count == 0) continue;
    // The area is in square degrees, which serves only to compare boxes, not as a true surface.
    const double a = std::abs((east - west) * (north - south));
    // The comparisons are strict, so on a full tie the earlier entry stays.
    if (!best || count > best_count || (count == best_count && a < best_area)) {
      best = &e;
      best_count = count;
      best_area = a;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

nlohmann::ordered_json PackDownload::to_json() const {
  nlohmann::ordered_json j;
  switch (state) {
    case State::downloading: j["state"] = "downloading"; break;
    case State::ready: j["state"] = "ready"; break;
    case State::failed: j["state"] = "failed"; break;
  }
  j["name"] = name;
  j["slug"] = slug;
  // This is the size the catalogue announced, not the number of bytes received so far.
  j["bytes"] = bytes;
  j["reason"] = reason ? reason->to_json() : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace morvane_app::graphs

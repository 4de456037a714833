/*
 * Shapes routed paths, road packs and snapped positions into JSON. The from functions collect core
 * values into DTOs, and the to_json methods write those out. ordered_json keeps keys in the order
 * they are first assigned, so reordering statements reorders the output. Absent optional values
 * and non-finite numbers become null instead of dropping their key; a leg's reason is the
 * exception, being written only for legs that were not routed.
 */
#include "morvane_app/dto/routing.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace morvane_app::dto {

namespace {

// nlohmann writes a non-finite float as null already; spelled out so the
// rule does not rest on a library default.
nlohmann::ordered_json number(double v) {
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json coordinate_json(const morvane_core::geo::Coordinate& c) {
  nlohmann::ordered_json j;
  j["latitude"] = number(c.latitude);
  j["longitude"] = number(c.longitude);
  return j;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The path is taken by value so its vectors can be moved out. A null header leaves pack and
// attribution unset, which to_json writes as null.
RoutedPathDto RoutedPathDto::from(morvane_core::router::RoutedPath path,
                                  const morvane_core::roads::PackHeader* header) {
  RoutedPathDto out;
  out.points = std::move(path.points);
  out.legs = std::move(path.legs);
  // The total is measured along the final points, not summed from the legs: three points give the
  // distance 0 to 1 plus 1 to 2. Starting at 1 means an empty or single-point path adds nothing.
  for (std::size_t i = 1; i < out.points.size(); ++i) {
    out.length_m += morvane_core::geo::haversine_m(out.points[i - 1], out.points[i]);
  }
  if (header) {
    out.pack = header->name;
    out.attribution = header->attribution;
  }
  return out;
}

nlohmann::ordered_json RoutedPathDto::to_json() const {
  nlohmann::ordered_json j;
  // ordered_json keeps its members in a vector, so adding another key to j may move them and leave
  // this reference dangling. Each array is therefore filled before the next key is assigned.
  auto& pts = j["points"] = nlohmann::ordered_json::array();
  for (const auto& p : points) pts.push_back(coordinate_json(p));
  auto& ls = j["legs"] = nlohmann::ordered_json::array();
  for (const auto& l : legs) {
    nlohmann::ordered_json leg;
    leg["from"] = l.first;
    leg["to"] = l.last;
    leg["length_m"] = number(l.length_m);
    if (l.reason == morvane_core::router::LegReason::Routed) {
      leg["kind"] = "routed";
    } else {
      leg["kind"] = "direct";
      leg["reason"] = morvane_core::router::reason_code(l.reason);
    }
    ls.push_back(std::move(leg));
  }
  j["length_m"] = number(length_m);
  j["pack"] = text_or_null(pack);
  j["attribution"] = text_or_null(attribution);
  auto& damaged = j["damaged_packs"] = nlohmann::ordered_json::array();
  // RoutedPathDto::from does not fill this list; it stays an empty array unless the caller adds to
  // it.
  for (const auto& d : damaged_packs) {
    nlohmann::ordered_json entry;
    entry["file"] = d.file;
    entry["reason"] = d.reason.to_json();
    damaged.push_back(std::move(entry));
  }
  return j;
}

RoadPackDto RoadPackDto::from(const morvane_core::roads::PackHeader& h) {
  RoadPackDto out;
  out.name = h.name;
  out.source = h.source;
  out.attribution = h.attribution;
  // The order is west, south, east, north, the same as choose_published expects of a catalogue
  // entry's bounds.
  out.bounds = {h.min_longitude, h.min_latitude, h.max_longitude, h.max_latitude};
  out.edge_count = h.edge_count;
  out.node_count = h.node_count;
  // Zero in the header stands for an unknown time, so it is left unset and comes out as null
  // rather than as 1970.
  if (h.osm_unix != 0) out.osm_unix = h.osm_unix;
  out.built_unix = h.built_unix;
  return out;
}

nlohmann::ordered_json RoadPackDto::to_json() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["source"] = source;
  j["attribution"] = attribution;
  auto& b = j["bounds"] = nlohmann::ordered_json::array();
  for (double v : bounds) b.push_back(number(v));
  j["edge_count"] = edge_count;
  j["node_count"] = node_count;
  j["osm_unix"] = osm_unix ? nlohmann::ordered_json(*osm_unix) : nlohmann::ordered_json(nullptr);
  j["built_unix"] = built_unix;
  return j;
}

nlohmann::ordered_json SnapDto::to_json() const {
  nlohmann::ordered_json j;
  j["coordinate"] = coordinate_json(coordinate);
  j["offset_m"] = number(offset_m);
  return j;
}

}  // namespace morvane_app::dto

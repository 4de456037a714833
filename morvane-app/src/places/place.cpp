#include "morvane_app/places/place.hpp"

#include <cmath>

namespace morvane_app::places {

std::string_view kind_text(PlaceKind kind) {
  switch (kind) {
    case PlaceKind::Address: return "address";
    case PlaceKind::Place: return "place";
    case PlaceKind::Locality: return "locality";
    case PlaceKind::Coordinate: return "coordinate";
  }
  return "place";
}

nlohmann::ordered_json PlaceDto::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["label"] = label;
  j["detail"] = detail;
  j["coordinate"] = coordinate;
  j["kind"] = kind_text(kind);
  j["distance_metres"] =
      distance_metres && std::isfinite(*distance_metres) ? nlohmann::ordered_json(*distance_metres) : nullptr;
  return j;
}

}  // namespace morvane_app::places

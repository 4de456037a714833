/*
 * Turns a place result into JSON, with its kind written as a text from a table that is checked at
 * compile time to cover the enum.
 */
#include "morvane_app/places/place.hpp"

#include <array>
#include <cmath>
#include "platform/text/enum_names.hpp"

namespace morvane_app::places {

namespace {

constexpr std::array<platform::text::EnumName<PlaceKind>, 4> kKindTexts{{
    {PlaceKind::Address, "address"},
    {PlaceKind::Place, "place"},
    {PlaceKind::Locality, "locality"},
    {PlaceKind::Coordinate, "coordinate"},
}};
static_assert(platform::text::covers_enum(kKindTexts), "one text per place kind, in order");

}  // namespace

std::string_view kind_text(PlaceKind kind) { return platform::text::name_of(kKindTexts, kind, "place"); }

nlohmann::ordered_json PlaceDto::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["label"] = label;
  j["detail"] = detail;
  j["coordinate"] = coordinate;
  j["kind"] = kind_text(kind);
  // A missing or non-finite distance is written as null, so the key is present either way.
  j["distance_metres"] =
      distance_metres && std::isfinite(*distance_metres) ? nlohmann::ordered_json(*distance_metres) : nullptr;
  return j;
}

}  // namespace morvane_app::places

#pragma once
// The travel mode shared by routing and playback. Header-only so the router
// can use it without linking the playback module.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/text/enum_names.hpp"

namespace morvane_core::route {

// Numbering is fixed: usage metrics and the road preference tables index by it.
enum class TravelMode : std::uint8_t { walking = 0, cycling = 1, driving = 2 };

inline constexpr std::array<platform::text::EnumName<TravelMode>, 3> kTravelModeNames{{
    {TravelMode::walking, "walking"},
    {TravelMode::cycling, "cycling"},
    {TravelMode::driving, "driving"},
}};
static_assert(platform::text::covers_enum(kTravelModeNames), "one name per travel mode, in order");

// The JSON name: "walking", "cycling" or "driving".
[[nodiscard]] constexpr std::string_view to_string(TravelMode mode) {
  return platform::text::name_of(kTravelModeNames, mode, "walking");
}

// Reads a JSON name, matched exactly. The error text names the accepted
// values (never the rejected input, which comes from outside).
[[nodiscard]] inline std::expected<TravelMode, std::string> travel_mode_from_name(std::string_view name) {
  if (auto mode = platform::text::value_named(kTravelModeNames, name)) return *mode;
  return std::unexpected(std::string("unknown variant, expected one of `walking`, `cycling`, `driving`"));
}

}  // namespace morvane_core::route

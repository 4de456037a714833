#pragma once
// The travel mode shared by routing and playback. Header-only so the router
// can use it without linking the playback module.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane_core::route {

// Numbering is fixed: usage metrics and the road preference tables index by it.
enum class TravelMode : std::uint8_t { walking = 0, cycling = 1, driving = 2 };

// The JSON name: "walking", "cycling" or "driving".
[[nodiscard]] constexpr std::string_view to_string(TravelMode mode) {
  switch (mode) {
    case TravelMode::walking: return "walking";
    case TravelMode::cycling: return "cycling";
    case TravelMode::driving: return "driving";
  }
  return "walking";
}

// Reads a JSON name, matched exactly. The error text names the accepted
// values (never the rejected input, which comes from outside).
[[nodiscard]] inline std::expected<TravelMode, std::string> travel_mode_from_name(std::string_view name) {
  if (name == "walking") return TravelMode::walking;
  if (name == "cycling") return TravelMode::cycling;
  if (name == "driving") return TravelMode::driving;
  return std::unexpected(std::string("unknown variant, expected one of `walking`, `cycling`, `driving`"));
}

}  // namespace morvane_core::route

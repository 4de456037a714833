#pragma once
// The road pack catalogue published by the tiles host, the checks every
// entry passes before the application trusts it, the choice of the entry
// covering a route, and the download event shown to the page.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"

namespace morvane_app::graphs {

// A catalogue body announced larger than this is not read: the catalogue is
// a short list, and anything bigger is a misconfigured or hostile host.
inline constexpr std::uint64_t kMaxCatalogueBytes = 4'194'304;
// The largest road pack accepted, announced or received.
inline constexpr std::uint64_t kMaxPackBytes = 268'435'456;
// The longest slug; it becomes a file name.
inline constexpr std::size_t kMaxSlugBytes = 64;

// One catalogue entry.
struct Published {
  std::string slug;
  std::string name;
  std::string url;
  std::uint64_t bytes = 0;  // announced size, shown to the user
  // West, south, east, north in degrees; none when the entry gives none.
  std::optional<std::array<double, 4>> bounds;
  std::optional<std::string> attribution;

  friend bool operator==(const Published&, const Published&) = default;
};

// Reads a catalogue document strictly: {"packs": [Published...]} (unknown
// members skipped). A missing required member, a repeated member or a wrong
// type anywhere refuses the whole document; the error text says where.
[[nodiscard]] std::expected<std::vector<Published>, std::string> parse_catalogue(std::string_view text);

// True when an entry may be used: a slug of 1 to 64 bytes made of a-z, 0-9,
// ".", "_" and "-", beginning with a letter or digit and without "..", and a
// url of the same origin as the catalogue's.
[[nodiscard]] bool acceptable(const Published& entry, std::string_view catalogue_url);

// The entry covering most points (bounds inclusive, entries without bounds
// skipped), a smaller area breaking ties, an earlier entry breaking those;
// none when no entry covers a point.
[[nodiscard]] std::optional<Published> choose_published(std::span<const Published> entries,
                                                        std::span<const morvane_core::geo::Coordinate> points);

// The payload of "packs://download".
struct PackDownload {
  enum class State : std::uint8_t { downloading, ready, failed };
  State state = State::downloading;
  std::string name;
  std::string slug;
  std::uint64_t bytes = 0;  // the entry's announced size
  std::optional<morvane_core::error::ErrorReport> reason;

  // {"state","name","slug","bytes","reason"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

}  // namespace morvane_app::graphs

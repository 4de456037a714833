#pragma once
// Where the computer itself is, so the map can centre on it: "here_locate"
// asks the desktop's location service for one fix and answers a `HereFix`,
// or a report that says why not.
//
// On Linux the service is GeoClue 2 (platform/locate). Its refusals map to
// the kinds the web UI knows: location_denied (GeoClue or its agent refused
// this application), location_disabled (the desktop's location switch is
// off, or no GeoClue runs on this computer), location_unavailable (no usable
// position, the service failed, or the system bus cannot be reached) and
// location_timeout (no fix in 15 s); the message and hint name the cause.
// location_unbundled is never answered: GeoClue knows an application by its
// desktop id, which this program always gives.
// The desktop id given is the application identifier.

#include <expected>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "morvane_app/invoke/invoke.hpp"
#include "morvane_core/error/error_report.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "platform/locate/locate.hpp"

namespace morvane_app::here {

// The accuracy answered when the service gives none that is usable, metres.
inline constexpr double kFallbackAccuracyM = 65.0;

// {"coordinate":{…},"accuracy_m":25.0,"source":"desktop"}
struct HereFix {
  morvane_core::geo::Coordinate coordinate;
  double accuracy_m = kFallbackAccuracyM;
  std::string source = "desktop";
};

void to_json(nlohmann::ordered_json& j, const HereFix& fix);

// The report of a locate failure: "location_unavailable",
// "location_timeout", "location_denied" or "location_disabled", with a
// message and hint for its cause.
[[nodiscard]] morvane_core::error::ErrorReport report(platform::locate::Error::Kind kind);

// The service's answer as the command answers it: a fix with a valid
// coordinate (its accuracy when finite and positive, else the fallback), or
// the report of its kind; a coordinate out of range is "location_unavailable".
[[nodiscard]] std::expected<HereFix, morvane_core::error::ErrorReport> answer(
    const std::expected<platform::locate::Fix, platform::locate::Error>& located);

// The command: locates on the blocking pool with the tuning's time-out.
[[nodiscard]] asio::awaitable<invoke::Answer> here_locate(invoke::Call call);

}  // namespace morvane_app::here

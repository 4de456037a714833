/*
 * Answers a request for this computer's position with either a fix or an error report made for the
 * user. here_locate takes the locator and time-out from the app's tuning, waits for the blocking
 * lookup and passes its outcome to answer. That checks the fix and uses report to turn a failure's
 * kind into a code, a message and advice. to_json gives the fix its JSON form.
 */
#include "morvane_app/here/here.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "morvane_app/bridge/bridge.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::here {

namespace {

constexpr std::string_view kTarget = "morvane_app::here";

}  // namespace

void to_json(nlohmann::ordered_json& j, const HereFix& fix) {
  // Starting from a fresh object drops whatever j held, and the ordered type keeps the keys in the
  // order they are added here.
  j = nlohmann::ordered_json::object();
  nlohmann::ordered_json at;
  morvane_core::geo::to_json(at, fix.coordinate);
  j["coordinate"] = std::move(at);
  j["accuracy_m"] = fix.accuracy_m;
  j["source"] = fix.source;
}

morvane_core::error::ErrorReport report(platform::locate::Error::Kind kind) {
  using K = platform::locate::Error::Kind;
  switch (kind) {
    case K::timeout:
      return {"location_timeout", "Locating this computer took too long.",
              "Try again. If it keeps happening, check that location services are on in your desktop's privacy "
              "settings.",
              true};
    case K::denied:
      return {"location_denied", "Tovrelanda isn't allowed to use this computer's location.",
              "Allow Tovrelanda in your desktop's location privacy settings, or in GeoClue's configuration "
              "(/etc/geoclue/geoclue.conf), then try again.",
              false};
    case K::disabled:
      return {"location_disabled", "Location Services are turned off on this computer.",
              "Turn on Location Services in your desktop's privacy settings, then try again.", false};
    // Nothing to switch on here: the service itself is missing.
    case K::no_service:
      // Shares its code with the case above, so a caller that goes by code alone treats both
      // alike; only the texts differ.
      return {"location_disabled", "No location service is running on this computer: GeoClue isn't available.",
              "Install GeoClue (the geoclue-2.0 package), then try again.", false};
    case K::no_bus:
      return {"location_unavailable", "Tovrelanda couldn't reach the system bus to ask GeoClue where this computer is.",
              "Start Tovrelanda in a desktop session with the system D-Bus running, then try again.", true};
    // Leaves the switch for the general report below, which also serves any value that matches no
    // case.
    case K::unavailable: break;
  }
  return {"location_unavailable", "This computer couldn't work out where it is.",
          "Connect to Wi-Fi, or move somewhere with a network in range, and try again.", true};
}

std::expected<HereFix, morvane_core::error::ErrorReport> answer(
    const std::expected<platform::locate::Fix, platform::locate::Error>& located) {
  if (!located) {
    // The detail goes to the log only: the report is built from the kind alone.
    TOV_INFO(kTarget, "no location for this computer", {"kind", located.error().name()},
             {"detail", located.error().detail});
    return std::unexpected(report(located.error().kind));
  }
  TOV_DEBUG(kTarget, "location fix received", {"accuracy_m", located->accuracy_m});
  auto at = morvane_core::geo::Coordinate::try_from(located->latitude, located->longitude);
  // A position that try_from refuses is reported as if none had been found.
  if (!at) return std::unexpected(report(platform::locate::Error::Kind::unavailable));
  const double accuracy = located->accuracy_m;
  // A bad accuracy does not cost the fix: 0, -1, NaN or infinity becomes kFallbackAccuracyM, while
  // 25 is kept.
  return HereFix{*at, std::isfinite(accuracy) && accuracy > 0 ? accuracy : kFallbackAccuracyM, "desktop"};
}

asio::awaitable<invoke::Answer> here_locate(invoke::Call call) {
  const auto tuning = bridge::tuning_of(call.app);
  // GeoClue's agent knows the program by its application identifier, the
  // name of its desktop entry.
  auto locator = tuning->locator(call.app.package().identifier);
  // The lambda below captures locator and timeout by reference, so both must stay in this
  // coroutine's frame until the wait ends.
  const auto timeout = tuning->here_timeout;
  // The service is asked on a thread of the blocking pool, which waits at
  // most the time-out.
  auto located = co_await platform::runtime::spawn_blocking([&] { return locator->locate(timeout); });
  auto fix = answer(located);
  if (!fix) co_return std::unexpected(invoke::Failure(fix.error()));
  co_return invoke::Json(*fix);
}

}  // namespace morvane_app::here

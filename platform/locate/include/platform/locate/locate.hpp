// The computer's own location, one fix at a time.
//
// On Linux the location comes from GeoClue 2, the desktop's location
// service, over D-Bus: a client is asked of GeoClue's manager, given the
// application's desktop id and the best accuracy, started, and the first
// location it reports is read. GeoClue (through the desktop's agent) decides
// whether the application may know where the computer is; its refusals and
// failures become the kinds of `Error`, which tell a missing system bus and
// a missing GeoClue apart from GeoClue's own answers.
//
//   auto locator = locate::geoclue({.desktop_id = "org.example.App"});
//   auto fix = locator->locate(15s);     // blocking: run it on the blocking pool
//
// `locate` blocks the calling thread for at most its time-out, iterating a
// GLib main context of its own on that thread, so it needs no main loop
// elsewhere and any number may run at once, each on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::locate {

// One reported position, as the service gave it (not range-checked).
struct Fix {
  double latitude = 0.0;
  double longitude = 0.0;
  double accuracy_m = 0.0;  // horizontal radius; may be 0, negative or not finite
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    denied,       // the service refused this application
    disabled,     // the desktop's location switch is off
    no_service,   // nothing on the bus answers for GeoClue
    no_bus,       // the system bus could not be reached
    unavailable,  // no position could be had (a failed call, an unusable answer)
    timeout,      // no position within the time-out
  };

  Kind kind = Kind::unavailable;
  // What happened, for the log: the D-Bus error's name and text, or ours.
  std::string detail;

  [[nodiscard]] std::string_view name() const;
};

class Locator {
 public:
  virtual ~Locator() = default;
  // One fix, or why not, within `timeout`. Blocking.
  [[nodiscard]] virtual std::expected<Fix, Error> locate(std::chrono::milliseconds timeout) = 0;
};

struct GeoClueOptions {
  // The D-Bus address to reach GeoClue on; none for the system bus.
  std::optional<std::string> bus_address;
  // How the application is known to GeoClue and its agent (the base name of
  // its .desktop file).
  std::string desktop_id;
};

[[nodiscard]] std::unique_ptr<Locator> geoclue(GeoClueOptions options);

// The kind a D-Bus error from GeoClue stands for. `name` is the error's
// D-Bus name ("org.freedesktop.DBus.Error.AccessDenied"), `message` its text.
//   AccessDenied: disabled when GeoClue says geolocation is disabled (the
//     desktop's location switch is off), else denied (by the user or by
//     GeoClue's configuration).
//   No such service (ServiceUnknown, NameHasNoOwner, SpawnFailed, ...):
//     no_service, as no location service runs here.
//   NoReply, Timeout: timeout.  Anything else: unavailable.
[[nodiscard]] Error::Kind classify_dbus_error(std::string_view name, std::string_view message);

}  // namespace platform::locate

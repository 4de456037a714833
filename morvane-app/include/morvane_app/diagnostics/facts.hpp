// The coarse facts that reports carry about a phone and this computer,
// without the phone's udid or name: the model and iOS version only when they
// look like what a phone reports (free text stays out), how the device list
// shows the phone, its trust, Developer Mode and disk-image state; the
// computer's system, processor and web-view version.
//
// Pure values; the two allow-list patterns are compiled once per process and
// may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane_app/dto/device.hpp"
#include "morvane_core/observe/observe.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::diagnostics::facts {

// The operating-system name written into reports and count uploads.
inline constexpr std::string_view kPlatform = "linux";

// The text itself when it is an iOS version of one to three dot-separated
// groups of one to three digits, else "unknown". Nothing is trimmed.
[[nodiscard]] std::string ios(std::string_view text);
// The text itself when it is a known marketing model name ("iPhone 15 Pro
// Max", "iPhone SE (3rd gen)", ...) or a product type ("iPhone17,3"), else
// "unknown".
[[nodiscard]] std::string model(std::string_view text);

struct Phone {
  std::string model = "unknown";
  std::string ios = "unknown";
  std::string transport = "usb";        // "usb" or "network"
  std::string listed_as = "available";  // how the device list shows the phone
  std::string trust = "trusted";        // "trusted", "not_trusted", "pending" or "unknown"
  std::string developer_mode = "unknown";     // "on", "off", "pending" or "unknown"
  std::string disk_image = "unknown";         // "mounted", "present", "missing" or "unknown"
  std::string disk_image_source = "unknown";  // "imported", "system", "none" or "unknown"
  bool known_here = false;

  Phone() = default;
  // The facts of a listed phone. `kind` is the error kind of the report
  // being made ("none" when no error is involved): "devmode_pending" and
  // "devmode_disabled" decide Developer Mode over the walk's own note.
  Phone(const dto::DeviceDto& device, bool known_here, const morvane_core::observe::Shelf& breadcrumbs,
        std::string_view kind, std::string_view disk_image_source);

  // A phone no longer in the device list, of which only model and version
  // are known: one that was plugged in by cable and left before it trusted
  // this computer.
  [[nodiscard]] static Phone last_seen(std::string_view model, std::string_view ios, bool known_here);

  // {"model", "ios", "transport", "listed_as", "trust", "developer_mode",
  // "disk_image", "disk_image_source", "known_here"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Reads the object (all nine keys required, each once; others skipped) or
  // a nine-element array in key order.
  [[nodiscard]] static std::expected<Phone, platform::json::Error> read(const platform::json::Node& node);

  friend bool operator==(const Phone&, const Phone&) = default;
};

struct Computer {
  std::string platform;
  std::string os_version;  // major.minor.patch of the running kernel
  std::string arch;
  std::string webview;  // the web view's version, or "unknown"

  // This computer. `webview_version` is what the web-view shell reports; it
  // is used only when it has 1 to 24 characters, each an ASCII digit or '.'.
  [[nodiscard]] static Computer current(std::optional<std::string_view> webview_version);

  // {"platform", "os_version", "arch", "webview"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const Computer&, const Computer&) = default;
};

// The first three dot-separated numbers at the start of a kernel release
// ("6.1.0-18-amd64" gives "6.1.0"); missing ones are 0.
[[nodiscard]] std::string os_version_of(std::string_view release);

// The computer's Apple device service, as a survey would find it. Linux has
// none, so the survey always answers none and reports carry null.
struct AppleService {
  std::vector<std::string> present;
  std::optional<std::string> version;
  std::string started;

  // Blocking; run it on the blocking pool.
  [[nodiscard]] static std::optional<AppleService> survey();

  // {"present", "version", "started"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

}  // namespace morvane_app::diagnostics::facts

#include "morvane_core/error/error_report.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "morvane_core/roads/pack.hpp"

namespace morvane_core::error {
namespace {

struct Row {
  std::string_view kind;
  bool transient;
  std::string_view hint;
};

// One row per MorvaneError kind, in kind order.
constexpr std::array<Row, MorvaneError::kind_count> kCoreRows = {{
    {"muxd_unavailable", false, "Log out of macOS, then log back in."},
    {"no_device", false, "Connect your iPhone with a cable, then unlock it."},
    {"device_gone", true, "Reconnect the cable."},
    {"not_paired", false, "Unplug and replug the cable, then tap Trust and enter your passcode."},
    {"device_locked", false, "Unlock your iPhone with your passcode."},
    {"devmode_disabled", false,
     "Go to Settings > Privacy & Security > Developer Mode and turn it on. Your iPhone will restart. Unlock it, tap "
     "Turn On, then connect again."},
    {"devmode_pending", false, "Restart your iPhone, then enter your passcode."},
    {"ddi_not_found", false, "Tovrelanda downloads it the first time you connect an iPhone."},
    {"ddi_unreadable", false, "Reinstall Xcode, or update it if an update is pending."},
    {"ddi_download_failed", false, "Check this computer's internet connection and free disk space, then try again."},
    {"ddi_download_rejected", false, "Try again in a few minutes. If it keeps happening, contact support."},
    {"ddi_mount_failed", false, "Restart your iPhone and reconnect it."},
    {"unsupported_ios", false, "Update your iPhone to a supported iOS version."},
    {"tunnel_failed", true, "Reconnect the cable. Try a different port or cable if it repeats."},
    {"invalid_coordinate", false, "Pick a point on the map."},
    {"session_closed", false, "Reconnect the device."},
    {"device_error", true, "Reconnect the cable and try again."},
}};

struct PackRow {
  std::string_view kind;
  std::string_view hint;
};

// One row per PackError kind, in kind order.
constexpr std::array<PackRow, 7> kPackRows = {{
    {"pack_not_a_pack", "Download the region again. The file is not a Tovrelanda road pack."},
    {"pack_version_unsupported", "Update Tovrelanda, then try the route again."},
    {"pack_compression_unsupported", "Update Tovrelanda, then try the route again."},
    {"pack_truncated", "Download the region again. The saved file is incomplete."},
    {"pack_corrupt", "Download the region again. The saved road data cannot be used."},
    {"pack_checksum", "Download the region again. Its checksum did not match."},
    {"pack_unreadable", "Check that the packs folder is readable, then try again."},
}};

}  // namespace

ErrorReport ErrorReport::from(const MorvaneError& error) {
  const Row& row = kCoreRows[error.index()];
  return ErrorReport{row.kind, error.message(), row.hint, row.transient};
}

ErrorReport ErrorReport::from(const roads::PackError& error) {
  const PackRow& row = kPackRows[static_cast<std::size_t>(error.kind())];
  return ErrorReport{row.kind, error.message(), row.hint, false};
}

nlohmann::ordered_json ErrorReport::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind;
  j["message"] = message;
  j["hint"] = hint;
  j["transient"] = transient;
  return j;
}

std::string ErrorReport::to_json_string() const {
  // The user message may quote a path or a device's text that is not valid
  // UTF-8; replace such bytes rather than throw.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::ordered_json& j, const ErrorReport& report) {
  j = report.to_json();
}

}  // namespace morvane_core::error

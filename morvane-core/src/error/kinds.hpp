/*
 * Keeps the fixed facts about each core error in one constant table, where row() finds an entry by
 * using the enum value as the index. MorvaneError takes its debug name and retry flag from the
 * row. ErrorReport takes the code, hint and retry flag, and adds the message, which MorvaneError
 * builds from its own payload.
 */
#pragma once
// One row per core error kind: its name, its report's code, whether a retry
// may help, and the report's hint. The message and the report both read it;
// the table is checked at compile time to hold every kind once, in order.

#include <array>
#include <cstddef>
#include <string_view>

#include "morvane_core/error/morvane_error.hpp"
#include "platform/text/enum_names.hpp"

namespace morvane_core::error::detail {

// The views refer to string literals, so they stay valid for the whole run.
struct KindRow {
  MorvaneError::Kind kind;
  std::string_view name;  // the kind's name in debug text
  // Not always the name in another case: DeveloperModeDisabled has devmode_disabled, so neither
  // can be derived from the other.
  std::string_view code;  // the report's snake_case kind
  // Set for DeviceGone, TunnelFailed and Device.
  bool transient;
  std::string_view hint;
};

using K = MorvaneError::Kind;

// A new kind needs its row at the same position as in the enum, and a case in
// MorvaneError::message(). Extra rows don't compile, and a row left out would be filled with empty
// texts, which the check below is there to catch.
inline constexpr std::array<KindRow, MorvaneError::kind_count> kKinds = {{
    {K::MuxdUnavailable, "MuxdUnavailable", "muxd_unavailable", false,
     "Install the usbmuxd package and plug in your iPhone: the service starts when a phone is connected. Or set "
     "USBMUXD_SOCKET_ADDRESS to another multiplexer. If usbmuxd is already running, check that your user may read "
     "and write /var/run/usbmuxd."},
    {K::NoDevice, "NoDevice", "no_device", false, "Connect your iPhone with a cable, then unlock it."},
    {K::DeviceGone, "DeviceGone", "device_gone", true, "Reconnect the cable."},
    {K::NotPaired, "NotPaired", "not_paired", false,
     "Unplug and replug the cable, then tap Trust and enter your passcode."},
    {K::DeviceLocked, "DeviceLocked", "device_locked", false, "Unlock your iPhone with your passcode."},
    {K::DeveloperModeDisabled, "DeveloperModeDisabled", "devmode_disabled", false,
     "Go to Settings > Privacy & Security > Developer Mode and turn it on. Your iPhone will restart. Unlock it, tap "
     "Turn On, then connect again."},
    {K::DeveloperModePending, "DeveloperModePending", "devmode_pending", false,
     "Restart your iPhone, then enter your passcode."},
    {K::DdiNotFound, "DdiNotFound", "ddi_not_found", false,
     "Tovrelanda downloads it the first time you connect an iPhone."},
    {K::DdiUnreadable, "DdiUnreadable", "ddi_unreadable", false,
     "Use Choose a folder… in device setup or on the Device page of Tovrelanda's settings to pick a folder that "
     "holds a complete disk image, or point TOVRELANDA_DDI at one."},
    {K::DdiDownloadFailed, "DdiDownloadFailed", "ddi_download_failed", false,
     "Check this computer's internet connection and free disk space, then try again."},
    {K::DdiDownloadRejected, "DdiDownloadRejected", "ddi_download_rejected", false,
     "Try again in a few minutes. If it keeps happening, contact support."},
    {K::DdiMountFailed, "DdiMountFailed", "ddi_mount_failed", false, "Restart your iPhone and reconnect it."},
    {K::UnsupportedIos, "UnsupportedIos", "unsupported_ios", false, "Update your iPhone to a supported iOS version."},
    {K::TunnelFailed, "TunnelFailed", "tunnel_failed", true,
     "Reconnect the cable. Try a different port or cable if it repeats."},
    {K::InvalidCoordinate, "InvalidCoordinate", "invalid_coordinate", false, "Pick a point on the map."},
    {K::SessionClosed, "SessionClosed", "session_closed", false, "Reconnect the device."},
    {K::Device, "Device", "device_error", true, "Reconnect the cable and try again."},
}};

// Two swapped rows would otherwise compile and give one error the other's code and hint.
static_assert(platform::text::rows_cover_enum(kKinds, &KindRow::kind), "one row per kind, in kind order");

// There is no range check, so the kind must be one of the declared enumerators.
[[nodiscard]] constexpr const KindRow& row(MorvaneError::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

}  // namespace morvane_core::error::detail

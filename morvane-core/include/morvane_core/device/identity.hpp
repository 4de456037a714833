#pragma once
// What the engine knows about one attached phone: its identity, its iOS
// version and whether (and why not) it can be used. Pure values; listing the
// phones is muxd.hpp.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/usbmuxd/usbmuxd.hpp"
#include "morvane_core/observe/observe.hpp"

namespace morvane_core::device {

// An iOS version: its numeric components, compared number by number with a
// missing component counting as 0 (17.4 == 17.4.0 < 17.10 < 18), and the
// text it was read from, which is what the application shows.
struct IosVersion {
  std::vector<std::uint32_t> parts;  // at least one when parsed
  std::string text;                  // without surrounding white space

  // Trims white space, splits at every ".", and reads each piece (trimmed
  // again) as an unsigned 32-bit decimal number: digits only, one optional
  // leading "+", no overflow. Any piece that does not read, an empty one
  // included, gives nothing.
  [[nodiscard]] static std::optional<IosVersion> parse(std::string_view text);

  // Orders by `parts` only.
  friend std::strong_ordering operator<=>(const IosVersion& a, const IosVersion& b);
  friend bool operator==(const IosVersion& a, const IosVersion& b) { return (a <=> b) == 0; }
};

// Below this version a listed phone is marked unsupported.
inline constexpr std::string_view kMinimumIos = "17.4";
// `kMinimumIos` parsed.
[[nodiscard]] const IosVersion& minimum_ios();

// The marketing name of a product type ("iPhone15,2" -> "iPhone 14 Pro");
// any text not in the table (every text not exactly 10 bytes long among
// them) is returned unchanged.
[[nodiscard]] std::string friendly_model(std::string_view product_type);

enum class Transport : std::uint8_t { Usb, Network };

// Why a listed phone cannot be used.
enum class Unavailable : std::uint8_t {
  Locked,          // the phone is locked
  NotTrusted,      // no pairing record here, or the phone refused or does not know the pairing
  TrustPending,    // the phone is still showing the trust dialog
  UnsupportedIos,  // below the minimum, or no readable version
  NetworkOnly,     // reachable only over the network
  Unreadable,      // any other failure while reading the phone
};

// "locked", "not_trusted", "trust_pending", "unsupported_ios",
// "network_only", "unreadable".
[[nodiscard]] std::string_view name(Unavailable reason);

// One listed phone.
struct DeviceInfo {
  std::string udid;   // as the multiplexer lists it
  std::string name;   // lockdown "DeviceName"; "iPhone" when empty or unread
  std::string model;  // friendly_model of "ProductType"
  IosVersion ios;
  Transport transport = Transport::Usb;
  bool supported = false;                  // ios >= minimum_ios()
  std::optional<Unavailable> unavailable;  // absent when the phone can be used

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// One phone whose details could not be read, kept for diagnostics beside the
// device list.
struct ReadFailure {
  std::string udid;
  std::string message;         // the failure's user message
  std::string detail;          // the message with its causes
  observe::Shelf breadcrumbs;  // how far describing the phone got
  std::string_view kind;       // the failure's error-report code

  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

// USB for a USB attachment; network and unknown attachments count as network.
[[nodiscard]] Transport transport_of(const corvex::usbmuxd::UsbmuxdDevice& device);

// The entry of a phone that could not be read: its udid and transport, name
// "iPhone", empty model, version [0] with empty text, unsupported, and
// `reason`.
[[nodiscard]] DeviceInfo placeholder_info(const corvex::usbmuxd::UsbmuxdDevice& device, Unavailable reason);

}  // namespace morvane_core::device

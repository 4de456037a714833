#pragma once
// One listed phone as the web UI sees it (`DeviceDto`), and the optional
// "device" argument some commands take.
//
//   {"udid":"…","name":"…","model":"iPhone 15","ios":"17.4","transport":"usb",
//    "supported":true,"unavailable":null | {"kind":"locked","hint":"…"}}

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/device/identity.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::dto {

// Why a listed phone cannot be used now, and what to do about it.
struct UnavailableDto {
  std::string_view kind;  // "locked", "not_trusted", ...
  std::string_view hint;  // a fixed sentence

  friend bool operator==(const UnavailableDto&, const UnavailableDto&) = default;
};

struct DeviceDto {
  std::string udid;
  std::string name;
  std::string model;
  std::string ios;
  morvane_core::device::Transport transport = morvane_core::device::Transport::Usb;
  bool supported = false;
  std::optional<UnavailableDto> unavailable;

  // Copies the listing's fields and gives its reason (if any) a fixed hint.
  [[nodiscard]] static DeviceDto from(const morvane_core::device::DeviceInfo& info);

  friend bool operator==(const DeviceDto&, const DeviceDto&) = default;
};

// The kind and hint the web UI shows for `reason`.
[[nodiscard]] UnavailableDto unavailable_dto(morvane_core::device::Unavailable reason);

void to_json(nlohmann::ordered_json& j, const DeviceDto& device);

// The "device" argument (absent or null is no device, the caller's part): an
// object, or the array of its members, carrying "udid", "name", "model",
// "ios" (strings) and "supported" (boolean); "transport" and "unavailable"
// are not read and take usb and null. Errors name "struct DeviceDto".
[[nodiscard]] std::expected<DeviceDto, platform::json::Error> decode_device_argument(const platform::json::Node& value);

}  // namespace morvane_app::dto

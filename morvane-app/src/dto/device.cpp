/*
 * Converts device data between the core, the DTO and JSON. DeviceDto::from() copies the core's
 * fields and turns an unavailability reason into a kind and a hint for the user, and to_json()
 * writes the result. decode_device_argument() goes the other way but reads only five of the
 * members.
 */
#include "morvane_app/dto/device.hpp"

#include <nlohmann/json.hpp>

namespace morvane_app::dto {

using morvane_core::device::Transport;
using morvane_core::device::Unavailable;

// The kind strings are compared elsewhere: the tracker recognises a trust wait by "not_trusted"
// and "trust_pending", so renaming one here without the other would stop it counting that wait.
UnavailableDto unavailable_dto(Unavailable reason) {
  switch (reason) {
    case Unavailable::Locked: return {"locked", "Unlock the iPhone with its passcode."};
    case Unavailable::NotTrusted:
      return {"not_trusted", "Unplug and reconnect, then tap Trust on the iPhone and enter its passcode."};
    case Unavailable::TrustPending: return {"trust_pending", "Unlock the iPhone, tap Trust, then enter its passcode."};
    case Unavailable::UnsupportedIos:
      return {"unsupported_ios",
              "Update the iPhone to iOS 17.4 or later. Older releases need an admin prompt on every launch."};
    case Unavailable::NetworkOnly:
      return {"network_only", "Connect the iPhone over USB. Wi-Fi devices can't be driven."};
    case Unavailable::Unreadable: return {"unreadable", "Unplug and reconnect the iPhone, then unlock it."};
  }
  // A value outside the enumerators gets the same answer as Unreadable.
  return {"unreadable", "Unplug and reconnect the iPhone, then unlock it."};
}

DeviceDto DeviceDto::from(const morvane_core::device::DeviceInfo& info) {
  DeviceDto d{info.udid, info.name, info.model, info.ios.text, info.transport, info.supported, std::nullopt};
  if (info.unavailable) d.unavailable = unavailable_dto(*info.unavailable);
  return d;
}

void to_json(nlohmann::ordered_json& j, const DeviceDto& device) {
  j = nlohmann::ordered_json::object();
  j["udid"] = device.udid;
  j["name"] = device.name;
  j["model"] = device.model;
  j["ios"] = device.ios;
  // Every transport other than Usb is written as "network".
  j["transport"] = device.transport == Transport::Usb ? "usb" : "network";
  j["supported"] = device.supported;
  if (device.unavailable) {
    j["unavailable"] = nlohmann::ordered_json{{"kind", device.unavailable->kind}, {"hint", device.unavailable->hint}};
  } else {
    // Written as null, so the member is present for an available device too.
    j["unavailable"] = nullptr;
  }
}

// Does not read `transport` or `unavailable` from the input; in the result they keep what a new
// DeviceDto holds, so they say nothing about the phone.
std::expected<DeviceDto, platform::json::Error> decode_device_argument(const platform::json::Node& value) {
  auto rec = value.record("struct DeviceDto");
  if (!rec) return std::unexpected(rec.error());
  DeviceDto d;
  for (auto [key, field] : {std::pair{"udid", &d.udid}, std::pair{"name", &d.name}, std::pair{"model", &d.model},
                            std::pair{"ios", &d.ios}}) {
    auto v = rec->required<std::string>(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto supported = rec->required<bool>("supported");
  if (!supported) return std::unexpected(supported.error());
  d.supported = *supported;
  // The array form may not carry more than the five members read here.
  if (auto done = rec->finish(); !done) return std::unexpected(done.error());
  return d;
}

}  // namespace morvane_app::dto

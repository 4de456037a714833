// The ListDevices reply and the conversion of its entries.
#include <fmt/format.h>

#include "corvex/usbmuxd/usbmuxd.hpp"
#include "platform/log/log.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::usbmuxd {
namespace {

namespace plist = platform::plist;
constexpr std::string_view kTarget = "corvex::usbmuxd::des";

// Gives every structural fault of the reply the same plist error kind, so callers tell them apart
// by the text alone.
core::CorvexError record_fault(std::string description) {
  return core::CorvexError::plist(std::move(description));
}

// Converts one DeviceList element, stopping at the first fault. The index serves only to name the
// element in the error, as in "DeviceList[2]: missing field `DeviceID`".
std::expected<DeviceListResponse, core::CorvexError> parse_entry(const plist::Value& value, std::size_t index) {
  const auto* entry = value.as_dict();
  if (!entry)
    return std::unexpected(record_fault(fmt::format("DeviceList[{}]: invalid type: expected a dictionary", index)));
  DeviceListResponse out;
  const auto* id = entry->find("DeviceID");
  if (!id) return std::unexpected(record_fault(fmt::format("DeviceList[{}]: missing field `DeviceID`", index)));
  // The type is tested before the range, so a string in this field reports a wrong type, while an
  // integer that does not fit 32 bits, such as 4294967296, reports the range.
  if (!id->as_integer()) {
    return std::unexpected(
        record_fault(fmt::format("DeviceList[{}]: invalid type for `DeviceID`: expected integer", index)));
  }
  auto id_value = id->as_uint();
  if (!id_value || *id_value > UINT32_MAX) {
    return std::unexpected(record_fault(fmt::format("DeviceList[{}]: `DeviceID` out of range for u32", index)));
  }
  out.device_id = static_cast<std::uint32_t>(*id_value);

  const auto* props_value = entry->find("Properties");
  if (!props_value)
    return std::unexpected(record_fault(fmt::format("DeviceList[{}]: missing field `Properties`", index)));
  const auto* props = props_value->as_dict();
  if (!props) {
    return std::unexpected(
        record_fault(fmt::format("DeviceList[{}]: invalid type for `Properties`: expected a dictionary", index)));
  }
  // Copies one required string into the given field. The result is inverted compared with the
  // other helpers here: nullopt means success, and a value is the error to return.
  auto text = [&](std::string_view key, std::string& into) -> std::optional<core::CorvexError> {
    const auto* v = props->find(key);
    if (!v) return record_fault(fmt::format("DeviceList[{}].Properties: missing field `{}`", index, key));
    if (!v->as_string()) {
      return record_fault(fmt::format("DeviceList[{}].Properties: invalid type for `{}`: expected string", index, key));
    }
    into = *v->as_string();
    return std::nullopt;
  };
  if (auto e = text("ConnectionType", out.properties.connection_type)) return std::unexpected(std::move(*e));
  // The address is optional at this stage, because a USB entry has no use for it.
  // decode_network_address reports its absence later, and only for entries of type Network. When
  // present, it must still be binary data.
  if (const auto* addr = props->find("NetworkAddress")) {
    if (!addr->as_data()) {
      return std::unexpected(record_fault(
          fmt::format("DeviceList[{}].Properties: invalid type for `NetworkAddress`: expected data", index)));
    }
    out.properties.network_address = *addr->as_data();
  }
  if (auto e = text("SerialNumber", out.properties.serial_number)) return std::unexpected(std::move(*e));
  return out;
}

// Two uppercase digits with a leading zero, so 0x0A becomes "0A".
std::string hex(std::uint8_t b) {
  return fmt::format("{:02X}", b);
}

}  // namespace

// All or nothing: one entry of the wrong shape fails the whole list. That is stricter than the
// later conversion in UsbmuxdDevice::try_from, whose failures get_devices drops one entry at a
// time. An empty array is valid and gives an empty list.
std::expected<ListDevicesResponse, core::CorvexError> parse_list_devices(const plist::Dictionary& reply) {
  const auto* list = reply.find("DeviceList");
  if (!list) return std::unexpected(record_fault("missing field `DeviceList`"));
  const auto* array = list->as_array();
  if (!array) return std::unexpected(record_fault("invalid type for `DeviceList`: expected an array"));
  ListDevicesResponse out;
  out.device_list.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto entry = parse_entry((*array)[i], i);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.device_list.push_back(std::move(*entry));
  }
  return out;
}

std::expected<Connection, core::CorvexError> decode_network_address(const std::optional<platform::Bytes>& address) {
  if (!address) {
    TOV_WARN(kTarget, "Device is network attached, but has no network info");
    return std::unexpected(core::CorvexError::unexpected_response("network device missing NetworkAddress field"));
  }
  const auto n = address->size();
  platform::ByteReader r(*address);
  std::uint8_t b0 = 0;
  std::uint8_t b1 = 0;
  // Eight bytes are the least needed to look at the leading bytes; each family then checks its own
  // full length, so an IPv4 structure of 8 to 15 bytes passes here and fails in ipv4.
  if (n < 8 || !r.fields(platform::Endian::big, b0, b1)) {
    TOV_WARN(kTarget, "Device address bytes len < 8");
    return std::unexpected(core::CorvexError::unexpected_response("network address too short, expected at least 8 bytes"));
  }
  // The `count` address bytes at `offset`, read checked.
  const auto octets_at = [&](std::size_t offset, std::size_t count) -> platform::Read<platform::ByteSpan> {
    platform::ByteReader at(*address);
    if (auto moved = at.skip(offset); !moved) return std::unexpected(moved.error());
    return at.take(count);
  };

  auto ipv4 = [&]() -> std::expected<Connection, core::CorvexError> {
    const auto octets = octets_at(4, 4);
    // The whole 16-byte structure is required although the address ends at byte 8, so a truncated
    // structure is refused even when its address bytes are present.
    if (n < 16 || !octets) {
      TOV_WARN(kTarget, "IPv4 address is less than 16 bytes");
      return std::unexpected(core::CorvexError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
    }
    asio::ip::address_v4::bytes_type b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = std::to_integer<unsigned char>((*octets)[i]);
    return Connection::network(asio::ip::address_v4(b));
  };
  auto ipv6 = [&]() -> std::expected<Connection, core::CorvexError> {
    // The IPv6 address sits at offset 8, after the port and the flow information, and ends at byte
    // 24; the scope id in the last four bytes is not read.
    const auto octets = octets_at(8, 16);
    if (n < 28 || !octets) {
      TOV_WARN(kTarget, "IPv6 address is less than 28 bytes");
      return std::unexpected(core::CorvexError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
    }
    asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 16; ++i) b[i] = std::to_integer<unsigned char>((*octets)[i]);
    return Connection::network(asio::ip::address_v6(b));
  };

  // The first byte is either a length (0x10 or 0x1C, with the family in the second byte) or the
  // family itself. A mismatch gives an Unknown connection rather than an error, so the device
  // stays in the list.
  switch (b0) {
    case 0x02: return ipv4();  // the structure starts with the family
    case 0x10:
      if (b1 == 0x02) return ipv4();
      TOV_WARN(kTarget, fmt::format("Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", 0x02, b1));
      return Connection::unknown("Network " + hex(b1));
    case 0x1C:
      if (b1 == 0x1E) return ipv6();
      TOV_WARN(kTarget, fmt::format("Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", 0x1E, b1));
      return Connection::unknown("Network " + hex(b1));
    case 0x1E: return ipv6();
    default:
      TOV_WARN(kTarget, fmt::format("Unknown IP address protocol: {:02X}", b0));
      return Connection::unknown("Network " + hex(b0));
  }
}

// Chooses the connection from the type text, which must match exactly. Only Network can fail here;
// a type that is neither USB nor Network is kept as Unknown with its text, so a new kind of
// attachment does not hide the device.
std::expected<UsbmuxdDevice, core::CorvexError> UsbmuxdDevice::try_from(const DeviceListResponse& entry) {
  const auto& type = entry.properties.connection_type;
  std::optional<Connection> connection;
  if (type == "USB") {
    connection = Connection::usb();
  } else if (type == "Network") {
    auto decoded = decode_network_address(entry.properties.network_address);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    connection = std::move(*decoded);
  } else {
    connection = Connection::unknown(type);
  }
  TOV_DEBUG(kTarget, "Connection type", {"connection", connection->debug()});
  return UsbmuxdDevice{std::move(*connection), entry.properties.serial_number, entry.device_id};
}

std::string Connection::debug() const {
  switch (kind_) {
    case Kind::Usb: return "Usb";
    // Written for the log; the text of an Unknown connection is quoted because it comes from the
    // reply or holds a byte code such as "Network 1F".
    case Kind::Network: return fmt::format("Network({})", address_.to_string());
    case Kind::Unknown: return fmt::format("Unknown({})", platform::text::quoted(text_));
  }
  return {};
}

}  // namespace corvex::usbmuxd

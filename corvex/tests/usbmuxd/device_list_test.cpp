// The ListDevices record and the conversion of its entries.
#include <gtest/gtest.h>

#include "corvex/usbmuxd/usbmuxd.hpp"
#include "hex.hpp"
#include "platform/log/log.hpp"

namespace corvex::usbmuxd {
namespace {

namespace plist = platform::plist;

using tov_test::hex;

// Collects the log lines emitted at "warn" while it is alive. The logger is process-wide and the
// sink it installs keeps a pointer to this object, so hold one at a time as a local and do not
// copy or move it.
class WarnCapture {
 public:
  // The reset comes before the install so that logging set up earlier does not mix with this
  // capture.
  WarnCapture() {
    platform::log::reset_for_tests();
    (void)platform::log::install(*platform::log::Filter::parse("warn"),
                                 {false, [this](std::string_view line) { text_ += std::string(line) + "\n"; }});
  }
  // A destructor body runs before the members are destroyed, so the logger is reset while text_,
  // which the sink appends to, still exists.
  ~WarnCapture() { platform::log::reset_for_tests(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The first two bytes are read either as length then family (10 02, 1C 1E) or as family first (02
// 00, 1E 00). A known length with a foreign family still succeeds, as an Unknown connection
// carrying the family in hex; a structure that is too short is an error.
TEST(NetworkAddressTest, DecodesBsdSocketAddressesByLengthAndFamily) {
  // 14 bytes: with the two leading bytes of a row they make the 16 an IPv4 structure needs.
  const std::string v4_tail =
      "0000"
      "C0A80105"
      "0000000000000000";  // port, 192.168.1.5, zero padding
  // The 16 address bytes. Rows put 8 bytes before them and 4 after, 28 in all, which is the 0x1C
  // of the length byte.
  const std::string v6_addr = "FE800000000000000001020304050607";
  // An empty warning means that the log is not checked for that row, not that it must stay silent.
  struct Row {
    const char* name;
    std::optional<platform::Bytes> bytes;
    std::optional<std::string> connection;  // debug form; empty = error
    std::string error = {};
    std::string warning = {};
  };
  // The short rows sit just around the limits: 6 bytes fail the general minimum of 8, 12 and 15
  // bytes pass it but fail the 16 for IPv4, and 27 fails the 28 for IPv6. The row with unknown
  // protocol 07 has exactly 8 bytes, so its length is accepted and the family decides.
  const Row rows[] = {
      {"length_then_v4_family", hex("1002" + v4_tail), "Network(192.168.1.5)"},
      {"family_first_v4", hex("0200" + v4_tail), "Network(192.168.1.5)"},
      {"length_then_v6_family", hex("1C1E000000000000" + v6_addr + "00000000"), "Network(fe80::1:203:405:607)"},
      {"family_first_v6", hex("1E00000000000000" + v6_addr + "00000000"), "Network(fe80::1:203:405:607)"},
      {"v4_length_wrong_family",
       hex("101E" + v4_tail),
       "Unknown(\"Network 1E\")",
       {},
       "Expected IPv4 family (02) but got 1E for length 0x10"},
      {"v4_length_family_1f", hex("101F" + v4_tail), "Unknown(\"Network 1F\")"},
      {"v6_length_wrong_family",
       hex("1C02" + v4_tail + "000000000000000000000000"),
       "Unknown(\"Network 02\")",
       {},
       "Expected IPv6 family (1E) but got 02 for length 0x1C"},
      {"unknown_protocol", hex("0700000000000000"), "Unknown(\"Network 07\")", {}, "Unknown IP address protocol: 07"},
      {"absent", std::nullopt, std::nullopt, "network device missing NetworkAddress field",
       "Device is network attached, but has no network info"},
      {"six_bytes", hex("100200000000"), std::nullopt, "network address too short, expected at least 8 bytes",
       "Device address bytes len < 8"},
      {"v4_twelve_bytes",
       hex("020000000A000001"
           "00000000"),
       std::nullopt, "IPv4 network address too short, expected 16 bytes", "IPv4 address is less than 16 bytes"},
      {"v4_fifteen_bytes", hex("1002" + v4_tail.substr(0, v4_tail.size() - 2)), std::nullopt,
       "IPv4 network address too short, expected 16 bytes"},
      {"v6_twenty_seven_bytes", hex("1C1E000000000000" + v6_addr + "000000"), std::nullopt,
       "IPv6 network address too short, expected 28 bytes", "IPv6 address is less than 28 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so a warning logged by an earlier row cannot satisfy a later
    // one.
    WarnCapture log;
    auto got = decode_network_address(row.bytes);
    if (row.connection) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->debug(), *row.connection);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::UnexpectedResponse);
      EXPECT_EQ(got.error().text(), row.error);
    }
    if (!row.warning.empty()) EXPECT_NE(log.text().find(row.warning), std::string::npos) << log.text();
  }
}

// The id is a plist value rather than an integer so that tests can pass text, negative or
// oversized ids.
plist::Dictionary entry(plist::Value device_id, plist::Dictionary properties) {
  plist::Dictionary e;
  e.insert("DeviceID", std::move(device_id));
  e.insert("MessageType", "Attached");  // extra keys are ignored
  e.insert("Properties", std::move(properties));
  return e;
}

// The smallest valid USB properties, plus a ProductID. A "Network" entry gets its NetworkAddress
// from the caller.
plist::Dictionary props(std::string type, std::string serial) {
  plist::Dictionary p;
  p.insert("ConnectionType", std::move(type));
  p.insert("SerialNumber", std::move(serial));
  p.insert("ProductID", 4776);
  return p;
}

plist::Dictionary reply(plist::Array entries) {
  plist::Dictionary r;
  r.insert("DeviceList", std::move(entries));
  return r;
}

// Parsing is all or nothing: one malformed entry fails the reply, even when the entries before it
// are good.
TEST(ListDevicesRecordTest, ReadsEntriesAndRefusesMalformedReplies) {
  // 4294967295 is the largest 32-bit id and must survive unchanged; the bad row "id_too_big" is
  // one more.
  auto ok = parse_list_devices(reply({entry(4294967295u, props("USB", "A"))}));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  ASSERT_EQ(ok->device_list.size(), 1u);
  EXPECT_EQ(ok->device_list[0].device_id, 4294967295u);
  // An empty list is a valid answer meaning no devices, unlike a missing DeviceList key.
  EXPECT_TRUE(parse_list_devices(reply({}))->device_list.empty());

  auto no_serial = props("USB", "A");
  no_serial.erase("SerialNumber");
  auto network_as_text = props("Network", "B");
  network_as_text.insert("NetworkAddress", "10.0.0.1");
  const std::pair<const char*, plist::Dictionary> bad[] = {
      {"no_device_list", plist::Dictionary{{"Number", 0}}},
      {"device_list_not_array", plist::Dictionary{{"DeviceList", "x"}}},
      {"id_too_big", reply({entry(std::uint64_t{4294967296}, props("USB", "A"))})},
      {"id_negative", reply({entry(-1, props("USB", "A"))})},
      {"id_as_text", reply({entry("7", props("USB", "A"))})},
      {"no_serial", reply({entry(1, props("USB", "A")), entry(2, no_serial)})},
      {"network_address_text", reply({entry(1, network_as_text)})},
  };
  for (const auto& [name, r] : bad) {
    auto got = parse_list_devices(r);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().kind(), core::CorvexError::Kind::Plist) << name;
  }
}

// The type is compared with case, so "usb" is not a USB attachment but an Unknown that keeps its
// text.
TEST(UsbmuxdDeviceTest, ConvertsConnectionTypesExactly) {
  // Fills in the parsed entry directly, so this covers the conversion alone, without the plist
  // step.
  auto convert = [](std::string type, std::optional<platform::Bytes> address = {}) {
    DeviceListResponse e;
    e.device_id = 9;
    e.properties.connection_type = std::move(type);
    e.properties.serial_number = "udid-9";
    e.properties.network_address = std::move(address);
    return usbmuxd::UsbmuxdDevice::try_from(e);
  };
  EXPECT_EQ(convert("USB")->connection_type.kind(), Connection::Kind::Usb);
  EXPECT_EQ(convert("USB")->udid, "udid-9");
  EXPECT_EQ(convert("USB")->device_id, 9u);
  EXPECT_EQ(convert("usb")->connection_type.debug(), "Unknown(\"usb\")");
  // An address beside a USB attachment is ignored.
  EXPECT_EQ(convert("USB", hex("00"))->connection_type.kind(), Connection::Kind::Usb);
  // Without address bytes a network device cannot be described, so the conversion fails instead of
  // giving Unknown.
  EXPECT_FALSE(convert("Network").has_value());
}

}  // namespace
}  // namespace corvex::usbmuxd

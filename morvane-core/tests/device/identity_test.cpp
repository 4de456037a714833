/*
 * Checks how a device's identity is read and presented: parsing and ordering iOS versions, turning
 * model identifiers into friendly names, and filling in a stand-by record for a device that can't
 * be queried. A parsed version carries both its numbers and its text, and the ordering tests show
 * that comparison uses the numbers. The parsing table therefore checks the two separately.
 */
#include "morvane_core/device/identity.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvane_core::device {
namespace {

// One row of the parsing table. For a rejected input the text field is never compared.
struct ParseCase {
  const char* name;
  std::string input;
  std::optional<std::vector<std::uint32_t>> parts;  // nullopt: no version
  std::string text;
};

TEST(IosVersionTest, Parse) {
  // White space around the whole version is dropped from the text, while space inside a piece is
  // accepted and kept there: "17.4 .1" parses as 17, 4, 1. A number must fit 32 bits, so
  // 4294967296 is rejected and not wrapped to 0. The literal with byte escapes is split because a
  // hex escape would otherwise swallow the digits after it.
  const ParseCase cases[] = {
      {"plain", "17.4", std::vector<std::uint32_t>{17, 4}, "17.4"},
      {"surrounding_white_space", " \t17.4\n", std::vector<std::uint32_t>{17, 4}, "17.4"},
      {"white_space_inside_pieces", "17.4 .1", std::vector<std::uint32_t>{17, 4, 1}, "17.4 .1"},
      {"unicode_white_space",
       "\xC2\xA0"
       "18.0\xE3\x80\x80",
       std::vector<std::uint32_t>{18, 0}, "18.0"},
      {"single_component", "18", std::vector<std::uint32_t>{18}, "18"},
      {"leading_plus", "+17.+4", std::vector<std::uint32_t>{17, 4}, "+17.+4"},
      {"u32_max", "4294967295", std::vector<std::uint32_t>{4294967295u}, "4294967295"},
      {"u32_overflow", "4294967296", std::nullopt, ""},
      {"beta_suffix", "17.4beta", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"blank", "   ", std::nullopt, ""},
      {"trailing_dot", "17.", std::nullopt, ""},
      {"leading_dot", ".17", std::nullopt, ""},
      {"double_dot", "17..4", std::nullopt, ""},
      {"minus", "-17.4", std::nullopt, ""},
      {"lone_plus", "+.4", std::nullopt, ""},
      {"double_plus", "++17", std::nullopt, ""},
      {"hex_digits", "0x11", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = IosVersion::parse(c.input);
    // Stops the row on a mismatch, so the expected parts are known to exist when they are
    // dereferenced below.
    ASSERT_EQ(v.has_value(), c.parts.has_value());
    if (!v) continue;
    EXPECT_EQ(v->parts, *c.parts);
    EXPECT_EQ(v->text, c.text);
  }
}

TEST(IosVersionTest, OrderComparesNumberByNumber) {
  // Dereferences the result unchecked, so it must be given text that parses.
  auto v = [](const char* t) { return *IosVersion::parse(t); };
  // Missing trailing numbers count as zero, and the differing texts don't affect equality.
  EXPECT_EQ(v("17.4"), v("17.4.0"));
  EXPECT_EQ(v("17.4"), v("17.4.0.0"));
  EXPECT_LT(v("17.4"), v("17.10"));  // not a text comparison
  EXPECT_LT(v("17.3.1"), v("17.4"));
  EXPECT_GT(v("18"), v("17.4"));
  EXPECT_GT(v("17.4.1"), v("17.4"));
  EXPECT_LT(v("9.9"), v("10"));
  EXPECT_EQ(minimum_ios().parts, (std::vector<std::uint32_t>{17, 4}));
  // Checked apart from the numbers because comparing versions would not notice a different
  // spelling such as "17.4.0".
  EXPECT_EQ(minimum_ios().text, "17.4");
}

TEST(FriendlyModelTest, TableAndPassThrough) {
  // Lookup needs the exact identifier; anything else is handed back unchanged. Unlike version
  // parsing, it doesn't trim, so a trailing space is enough to miss the table.
  const std::pair<std::string, std::string> cases[] = {
      {"iPhone11,2", "iPhone XS"},
      {"iPhone11,6", "iPhone XS Max"},
      {"iPhone12,8", "iPhone SE (2nd gen)"},
      {"iPhone14,6", "iPhone SE (3rd gen)"},
      {"iPhone15,2", "iPhone 14 Pro"},
      {"iPhone17,1", "iPhone 16 Pro"},
      {"iPhone17,5", "iPhone 16e"},
      {"iPhone99,9", "iPhone99,9"},  // unknown 10-byte text
      {"iphone15,2", "iphone15,2"},  // case-sensitive
      {"iPhone9,1", "iPhone9,1"},    // not 10 bytes
      {"iPhone15,2 ", "iPhone15,2 "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(friendly_model(in), out) << in;
}

TEST(PlaceholderInfoTest, KeepsUdidAndTransportOnly) {
  corvex::usbmuxd::UsbmuxdDevice usb{corvex::usbmuxd::Connection::usb(), "UDID-1", 3};
  auto info = placeholder_info(usb, Unavailable::Unreadable);
  EXPECT_EQ(info.udid, "UDID-1");
  EXPECT_EQ(info.name, "iPhone");
  EXPECT_EQ(info.model, "");
  // The single zero orders below minimum_ios, in keeping with the unsupported flag checked further
  // down.
  EXPECT_EQ(info.ios.parts, std::vector<std::uint32_t>{0});
  EXPECT_EQ(info.ios.text, "");
  EXPECT_EQ(info.transport, Transport::Usb);
  EXPECT_FALSE(info.supported);
  EXPECT_EQ(info.unavailable, Unavailable::Unreadable);

  // A connection type that isn't recognized is reported as Network, not as an error.
  corvex::usbmuxd::UsbmuxdDevice odd{corvex::usbmuxd::Connection::unknown("Bluetooth"), "UDID-2", 4};
  EXPECT_EQ(placeholder_info(odd, Unavailable::NotTrusted).transport, Transport::Network);
}

}  // namespace
}  // namespace morvane_core::device

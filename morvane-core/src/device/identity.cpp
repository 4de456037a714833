/*
 * Turns what a phone says about itself into values that can be compared and shown. Version text is
 * trimmed, split at the dots and parsed into numbers, and two versions compare part by part.
 * Product types and unavailable reasons are translated through constant tables. The placeholder
 * entry for a phone without details takes its transport from the same helper that other code can
 * call for a full entry.
 */
#include "morvane_core/device/identity.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include "platform/text/enum_names.hpp"

namespace morvane_core::device {
namespace {

// Length in bytes of the Unicode white-space character that starts `s`
// (UTF-8), or 0. Versions come from the phone, so trimming follows Unicode's
// White_Space set rather than only ASCII blanks.
std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, in which case a byte such as 0xE2 would be negative and never equal
  // the constants below.
  auto b = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() >= 3) {
    const unsigned c1 = b(1), c2 = b(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t white_space_suffix(std::string_view s) {
  // Tries the last one, two, then three bytes, and the match must fill the whole tail. For U+2003
  // (E2 80 83) the tails 83 and 80 83 give 0 and the full three bytes match. For " a" the two-byte
  // tail gives 1, not 2, so the blank before the letter isn't taken for a suffix.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// The result is a view into the caller's text and lives no longer than it. Text that is all white
// space becomes empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

// Accepts digits with at most one leading plus; empty text, a lone "+" and a minus sign are
// refused. The limit is checked after each digit, so the 64-bit value can't overflow: 4294967295
// passes and 4294967296 gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

struct Model {
  std::string_view product_type;
  std::string_view marketing_name;
};

// Every product type here is ten characters long, and friendly_model relies on that. The size must
// follow the list: one too small won't compile, one too large adds blank rows.
constexpr std::array<Model, 30> kModels = {{
    {"iPhone11,2", "iPhone XS"},         {"iPhone11,4", "iPhone XS Max"},       {"iPhone11,6", "iPhone XS Max"},
    {"iPhone11,8", "iPhone XR"},         {"iPhone12,1", "iPhone 11"},           {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"}, {"iPhone12,8", "iPhone SE (2nd gen)"}, {"iPhone13,1", "iPhone 12 mini"},
    {"iPhone13,2", "iPhone 12"},         {"iPhone13,3", "iPhone 12 Pro"},       {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},    {"iPhone14,5", "iPhone 13"},           {"iPhone14,2", "iPhone 13 Pro"},
    {"iPhone14,3", "iPhone 13 Pro Max"}, {"iPhone14,6", "iPhone SE (3rd gen)"}, {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},    {"iPhone15,2", "iPhone 14 Pro"},       {"iPhone15,3", "iPhone 14 Pro Max"},
    {"iPhone15,4", "iPhone 15"},         {"iPhone15,5", "iPhone 15 Plus"},      {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"}, {"iPhone17,3", "iPhone 16"},           {"iPhone17,4", "iPhone 16 Plus"},
    {"iPhone17,1", "iPhone 16 Pro"},     {"iPhone17,2", "iPhone 16 Pro Max"},   {"iPhone17,5", "iPhone 16e"},
}};

}  // namespace

// Every part between dots must be a number, so "17.4.1" gives 17, 4, 1, while "17." and empty text
// give nullopt. White space around a part is allowed, and text keeps the trimmed original.
std::optional<IosVersion> IosVersion::parse(std::string_view text) {
  IosVersion version;
  version.text = std::string(trim(text));
  // This view points into version.text, which must not change while the loop runs.
  std::string_view rest = version.text;
  for (;;) {
    auto dot = rest.find('.');
    // Without a dot, find returns npos and substr takes all that is left, which is the last part.
    auto part = parse_u32(trim(rest.substr(0, dot)));
    if (!part) return std::nullopt;
    version.parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version;
}

// Missing parts count as 0, so 17 equals 17.0, and parts compare as numbers, so 17.10 is above
// 17.9. The text plays no role.
std::strong_ordering operator<=>(const IosVersion& a, const IosVersion& b) {
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint32_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

// Parsed once, on the first call. kMinimumIos must be text that parse accepts, because the result
// is dereferenced unchecked.
const IosVersion& minimum_ios() {
  static const IosVersion minimum = *IosVersion::parse(kMinimumIos);
  return minimum;
}

// The length test spares other text the table search, so a key of another length added to kModels
// would never be found. An unknown product type comes back unchanged.
std::string friendly_model(std::string_view product_type) {
  if (product_type.size() == 10) {
    for (const auto& m : kModels) {
      if (m.product_type == product_type) return std::string(m.marketing_name);
    }
  }
  return std::string(product_type);
}

namespace {

using platform::text::EnumName;
constexpr std::array<EnumName<Unavailable>, 6> kUnavailableNames{{
    {Unavailable::Locked, "locked"},
    {Unavailable::NotTrusted, "not_trusted"},
    {Unavailable::TrustPending, "trust_pending"},
    {Unavailable::UnsupportedIos, "unsupported_ios"},
    {Unavailable::NetworkOnly, "network_only"},
    {Unavailable::Unreadable, "unreadable"},
}};
static_assert(platform::text::covers_enum(kUnavailableNames), "one name per reason, in order");

}  // namespace

std::string_view name(Unavailable reason) { return platform::text::name_of(kUnavailableNames, reason, "unreadable"); }

// Any connection other than USB counts as network.
Transport transport_of(const corvex::usbmuxd::UsbmuxdDevice& device) {
  return device.connection_type.kind() == corvex::usbmuxd::Connection::Kind::Usb ? Transport::Usb : Transport::Network;
}

// Takes only the UDID and the transport from the device, as the multiplexer's listing supplies
// both. The model keeps its default, and supported is false whatever the reason.
DeviceInfo placeholder_info(const corvex::usbmuxd::UsbmuxdDevice& device, Unavailable reason) {
  DeviceInfo info;
  info.udid = device.udid;
  info.name = "iPhone";
  info.ios = IosVersion{{0}, {}};
  info.transport = transport_of(device);
  info.supported = false;
  info.unavailable = reason;
  return info;
}

}  // namespace morvane_core::device

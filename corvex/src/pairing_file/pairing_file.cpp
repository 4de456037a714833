/*
 * Turns a stored pairing record, a property list, into a PairingFile. from_bytes reads the keys
 * through RecordReader, which remembers the first fault, and stops before any conversion if there
 * is one. Each certificate then passes through ensure_pem_headers and the PEM reader, so text,
 * bare base64 and binary forms all end up as DER bytes. Private keys, identifiers and the optional
 * fields are copied as stored.
 */
#include "corvex/pairing_file/pairing_file.hpp"

#include <fmt/format.h>
#include <array>

#include "corvex/pairing_file/pem.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"

namespace corvex::pairing_file {
namespace {

constexpr std::string_view kTarget = "corvex::pairing_file";

// Splits valid UTF-8 into code points; empty when the text is not UTF-8.
std::optional<std::vector<std::pair<char32_t, std::string_view>>> code_points(std::string_view s) {
  // Each slice is a view into the input, so the input must outlive the result.
  std::vector<std::pair<char32_t, std::string_view>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto start = i;
    // next_code_point moves i past the character, so start to i spans its bytes. For the two-byte
    // "é" at offset 0, i becomes 2 and the slice is 2 bytes long.
    auto cp = platform::next_code_point(s, i);
    if (!cp) return std::nullopt;
    out.emplace_back(*cp, s.substr(start, i - start));
  }
  return out;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Looks at single characters only: '=' passes at any position, and length and padding are left to
// the decoder.
bool is_base64_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The reader's description of a fault in the stored record: it names the key
// and the expected kind, never a value.
struct RecordReader {
  // Held by reference, and the pointers returned by data and string refer into it, so the parsed
  // plist must outlive both the reader and those pointers.
  const platform::plist::Dictionary& dict;
  std::string fault;

  // The required flag matters only when the key is absent. A key that is present with the wrong
  // type is a fault even when it is optional. Only the first fault is kept, so the order of calls
  // decides which one is reported.
  const platform::Bytes* data(std::string_view key, bool required) {
    const auto* v = dict.find(key);
    if (!v) {
      if (required && fault.empty()) fault = fmt::format("missing field `{}`", key);
      return nullptr;
    }
    const auto* d = v->as_data();
    if (!d && fault.empty()) fault = fmt::format("invalid type for `{}`: expected data", key);
    return d;
  }
  const std::string* string(std::string_view key, bool required) {
    const auto* v = dict.find(key);
    if (!v) {
      if (required && fault.empty()) fault = fmt::format("missing field `{}`", key);
      return nullptr;
    }
    const auto* s = v->as_string();
    if (!s && fault.empty()) fault = fmt::format("invalid type for `{}`: expected string", key);
    return s;
  }
};

}  // namespace

// Sorts the input into three cases: text with both PEM markers is returned unchanged, text made up
// of base64 characters and white space is wrapped, and anything else is base64-encoded first. DER
// starting 0x30 0x82 is not valid UTF-8, since 0x82 cannot begin a character, so it takes the last
// path. Empty input counts as base64 text and yields the two markers around a blank line.
platform::Bytes ensure_pem_headers(platform::ByteSpan value) {
  std::string_view text = platform::as_chars(value);
  auto points = code_points(text);
  if (points && text.find("-----BEGIN") != std::string_view::npos && text.find("-----END") != std::string_view::npos) {
    return {value.begin(), value.end()};
  }

  // The body as a list of characters (each a UTF-8 slice), so lines hold 64
  // characters even when kept white space is not ASCII.
  std::vector<std::string_view> body;
  // Declared at this level because body may hold views into it; inside the else block it would be
  // gone before the output loop runs.
  std::string encoded;
  bool base64_text = points.has_value();
  if (points) {
    for (const auto& [cp, _] : *points) {
      if (!is_base64_char(cp) && !is_unicode_space(cp)) {
        base64_text = false;
        break;
      }
    }
  }
  if (base64_text) {
    for (const auto& [cp, slice] : *points) {
      // Drops only line breaks and plain spaces. Tabs and other Unicode spaces passed the test
      // above and stay in the body.
      if (cp == '\n' || cp == '\r' || cp == ' ') continue;
      body.push_back(slice);
    }
  } else {
    encoded = pairing_file::pem::base64_encode(value);
    body.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) body.push_back(std::string_view(encoded).substr(i, 1));
  }

  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Breaks before every 64th character except the first. 130 characters give lines of 64, 64 and
    // 2; exactly 64 give one line, ended by the newline after the loop.
    if (i > 0 && i % 64 == 0) out += '\n';
    out += body[i];
  }
  out += '\n';
  out += "-----END CERTIFICATE-----";
  return platform::to_bytes(out);
}

std::expected<PairingFile, core::CorvexError> PairingFile::from_bytes(platform::ByteSpan bytes) {
  auto parse_failure = [](std::string_view description) {
    TOV_WARN(kTarget, "Unable to convert bytes to raw pairing file", {"error", description});
    return std::unexpected(core::CorvexError::unexpected_response("failed to parse raw pairing file from bytes"));
  };

  auto value = platform::plist::parse(bytes);
  if (!value) return parse_failure(value.error().describe());
  const auto* dict = value->as_dict();
  if (!dict) return parse_failure("invalid type: expected a dictionary");

  RecordReader r{*dict, {}};
  // Read in the order in which the first missing key is reported.
  const auto* device_certificate = r.data("DeviceCertificate", true);
  const auto* host_private_key = r.data("HostPrivateKey", true);
  const auto* host_certificate = r.data("HostCertificate", true);
  const auto* root_private_key = r.data("RootPrivateKey", true);
  const auto* root_certificate = r.data("RootCertificate", true);
  const auto* system_buid = r.string("SystemBUID", true);
  const auto* host_id = r.string("HostID", true);
  const auto* wifi_mac = r.string("WiFiMACAddress", true);
  const auto* escrow_bag = r.data("EscrowBag", false);
  const auto* udid = r.string("UDID", false);
  // Past this check the eight required pointers are not null, since a missing or mistyped key
  // would have set the fault. The code below dereferences them on that basis; escrow_bag and udid
  // may still be null.
  if (!r.fault.empty()) return parse_failure(r.fault);

  PairingFile file;
  const std::array<std::pair<const platform::Bytes*, platform::Bytes*>, 3> certificates = {{
      {device_certificate, &file.device_certificate_},
      {host_certificate, &file.host_certificate_},
      {root_certificate, &file.root_certificate_},
  }};
  for (const auto& [stored, out] : certificates) {
    auto pem_text = ensure_pem_headers(*stored);
    // Two failures are possible: the PEM text is malformed, or it parses but holds no section with
    // this label, as when a record stores some other PEM type. Either one rejects the whole
    // record.
    auto section = pairing_file::pem::find_first(pem_text, [](std::string_view label) { return label == "CERTIFICATE"; });
    std::string fault;
    if (!section) {
      fault = section.error();
    } else if (!*section) {
      fault = "no CERTIFICATE section found";
    }
    if (!fault.empty()) {
      TOV_WARN(kTarget, "Unable to convert raw pairing file into pairing file", {"error", fault});
      return std::unexpected(core::CorvexError::unexpected_response("failed to convert raw pairing file into pairing file"));
    }
    *out = std::move((*section)->der);
  }

  // Private keys are copied byte for byte, without the PEM to DER step that the certificates go
  // through.
  file.host_private_key_ = *host_private_key;
  file.root_private_key_ = *root_private_key;
  file.system_buid_ = *system_buid;
  file.host_id_ = *host_id;
  if (escrow_bag) file.escrow_bag_ = *escrow_bag;
  file.wifi_mac_address_ = *wifi_mac;
  if (udid) file.udid_ = *udid;
  return file;
}

}  // namespace corvex::pairing_file

// PEM text and base64, as far as pairing records need them.
//
// The scanner walks a text section by section ("-----BEGIN <label>-----" …
// "-----END <label>-----"); text between sections is skipped. Error texts
// describe the fault without quoting the document, which holds keys.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace corvex::pem {

struct Section {
  std::string label;
  platform::Bytes der;
};

// Scans `text` from the start and returns the first section whose label
// `wanted` accepts, nothing when the text holds none, or an error description
// when a section before it (or it) is malformed: an unterminated section, a
// mismatched end label, or a body that is not base64.
[[nodiscard]] std::expected<std::optional<Section>, std::string> find_first(
    platform::ByteSpan text, const std::function<bool(std::string_view label)>& wanted);

// Standard base64 (RFC 4648 alphabet, "=" padding).
[[nodiscard]] std::string base64_encode(platform::ByteSpan bytes);
// Strict decoding: ASCII white space is skipped; anything else outside the
// alphabet, misplaced padding or a dangling character fails.
[[nodiscard]] std::optional<platform::Bytes> base64_decode(std::string_view text);

}  // namespace corvex::pem

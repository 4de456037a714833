// PEM text, as far as pairing records need it.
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

#include "platform/bytes/base64.hpp"
#include "platform/bytes/bytes.hpp"

namespace corvex::pairing_file::pem {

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

// The bodies are standard base64 (see platform/bytes/base64.hpp).
using platform::base64_decode;
using platform::base64_encode;

}  // namespace corvex::pairing_file::pem

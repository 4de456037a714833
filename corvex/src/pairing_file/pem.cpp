/*
 * Scans text for PEM sections and returns the first one whose label the caller accepts, with its
 * body decoded. Text outside the markers is skipped, and the outcome is a section, an empty
 * optional when none matches, or an error for malformed input.
 */
#include "corvex/pairing_file/pem.hpp"

namespace corvex::pairing_file::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

}  // namespace

std::expected<std::optional<Section>, std::string> find_first(
    platform::ByteSpan bytes, const std::function<bool(std::string_view label)>& wanted) {
  std::string_view text = platform::as_chars(bytes);
  std::size_t pos = 0;
  while (true) {
    auto begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::optional<Section>{};
    auto label_start = begin + kBegin.size();
    auto label_end = text.find(kDashes, label_start);
    auto line_end = text.find('\n', label_start);
    // The label must close on its own line. In "-----BEGIN CERTIFICATE-----" it runs from offset
    // 11 to 22 and the body starts at 27.
    if (label_end == std::string_view::npos || (line_end != std::string_view::npos && line_end < label_end)) {
      return std::unexpected(std::string("malformed section begin marker"));
    }
    std::string label(text.substr(label_start, label_end - label_start));
    std::string end_marker = "-----END " + label + "-----";
    auto body_start = label_end + kDashes.size();
    auto end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) {
      return std::unexpected(std::string("missing section end marker"));
    }
    auto body = text.substr(body_start, end - body_start);
    // Moves past this section before the label is judged, so every pass advances and the loop
    // ends.
    pos = end + end_marker.size();
    // Decoding comes before the label test, so a damaged section fails the search even if its
    // label is not wanted.
    auto der = base64_decode(body);
    if (!der) return std::unexpected(std::string("section body is not valid base64"));
    if (wanted(label)) return std::optional<Section>(Section{std::move(label), std::move(*der)});
  }
}

}  // namespace corvex::pairing_file::pem

/*
 * Decodes the text in one pass: the lead byte gives the sequence length and top bits, continuation
 * bytes add six bits apiece, and the first bad sequence ends the check; empty text passes.
 */
#include "utf8.hpp"

#include <cstdint>

namespace morvane_core::roads::detail {

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // The bound is tested before the read, so a sequence cut off by the end of the text is rejected.
  auto cont = [&](std::size_t at) { return at < n && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (!cont(i + k)) return false;
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // The bytes E0 80 80 have a valid shape but decode to 0, below 0x800, so they fail here;
    // two-byte forms need no such test because leads start at C2.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace morvane_core::roads::detail

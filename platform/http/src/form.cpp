/*
 * Encodes single names and values byte by byte, and joins encoded pairs into one string.
 */
#include "platform/http/form.hpp"

namespace platform::http {

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Unsigned, because a negative `char` would index outside `kHex`. The byte 0xC3 becomes "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                      b == '-' || b == '.' || b == '_';
    if (kept) {
      out.push_back(ch);
    } else if (b == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even a pair with empty name and value leaves "=", so a non-empty `out` reliably means that a
    // pair came before.
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

}  // namespace platform::http

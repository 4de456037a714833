/*
 * Turns arbitrary bytes into a one-line quoted form by a single pass over the input. `quoted` only
 * supplies an empty string to `append_quoted`, which does the escaping, so the two cannot differ.
 */
#include "platform/text/quoted.hpp"

namespace platform::text {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Unsigned, because where `char` is signed a UTF-8 byte such as 0xC3 would be negative and
    // pass the `< 0x20` test.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  // Room for the two quotes; each escape makes the text longer, and the string then grows by
  // itself.
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace platform::text

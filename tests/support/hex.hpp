// Bytes written as hex in test fixtures.
#pragma once

#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace tov_test {

// The bytes of the hex digit pairs in `text`; anything that is not a hex
// digit (spaces, line breaks between fields) is skipped, and a trailing odd
// digit is ignored.
inline platform::Bytes hex(std::string_view text) {
  platform::Bytes out;
  int hi = -1;
  for (char c : text) {
    const int v = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace tov_test

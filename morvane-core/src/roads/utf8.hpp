#pragma once
#include <string_view>

namespace morvane_core::roads::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_utf8(std::string_view text);

}  // namespace morvane_core::roads::detail

// Character-level helpers of redaction over valid UTF-8, with ICU's
// Unicode properties. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_app::diagnostics::detail {

// The White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// Alphabetic or a number (general category N): what counts as alphanumeric.
[[nodiscard]] bool is_alphanumeric(char32_t c);

// The first and the last character; none for an empty text.
[[nodiscard]] std::optional<char32_t> first_char(std::string_view text);
[[nodiscard]] std::optional<char32_t> last_char(std::string_view text);

// Without leading and trailing White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The number of characters (Unicode scalar values).
[[nodiscard]] std::size_t char_count(std::string_view text);
// The first `n` characters.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);
// The last `n` characters.
[[nodiscard]] std::string_view last_chars(std::string_view text, std::size_t n);

// ASCII letters compared without regard to case, every other byte exactly.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` when it is valid UTF-8, else a copy with each invalid sequence
// replaced by U+FFFD; `storage` holds the copy.
[[nodiscard]] std::string_view valid_utf8(std::string_view text, std::string& storage);

}  // namespace morvane_app::diagnostics::detail

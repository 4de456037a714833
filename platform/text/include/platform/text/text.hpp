// Unicode text over UTF-8, as people type it into a search box and as web
// services send it back: the character classes, case mapping and cutting
// that text matching needs, with ICU's Unicode properties.
//
// Every function takes UTF-8. Those that return a new text (`lower`,
// `repaired`) first replace each invalid sequence by U+FFFD; those that
// return a view into their argument treat an invalid byte as an ordinary
// character (never white space, never part of a word), so they never read
// past or split a sequence. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// The White_Space property (space, tab, line breaks, NBSP, ideographic
// space, ...).
[[nodiscard]] bool is_white_space(char32_t c);
// Alphabetic, or a number (general category N): letters and digits of any
// script.
[[nodiscard]] bool is_alphanumeric(char32_t c);

// Whether the bytes are valid UTF-8.
[[nodiscard]] bool is_valid(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string repaired(std::string_view text);

// Without White_Space at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

// Lower-cased by the full Unicode rules, language-neutral: one character
// may become several ("İ" becomes "i̇"), and a final capital sigma becomes
// "ς". ASCII-only text takes a fast path with the same result.
[[nodiscard]] std::string lower(std::string_view text);

// The number of characters (Unicode scalar values; an invalid byte counts
// as one).
[[nodiscard]] std::size_t char_count(std::string_view text);
// The text without its last `n` characters (empty when it has fewer).
[[nodiscard]] std::string_view drop_last_chars(std::string_view text, std::size_t n);
// The first `n` characters of the text (all of it when it has fewer); a
// character is never cut in half.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);

// The pieces between runs of White_Space, in order, without empty ones.
[[nodiscard]] std::vector<std::string_view> split_white_space(std::string_view text);
// The words: maximal runs of alphanumeric characters, in order; every
// other character separates words.
[[nodiscard]] std::vector<std::string_view> words(std::string_view text);

}  // namespace platform::text

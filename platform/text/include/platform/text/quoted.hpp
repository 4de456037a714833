// The debug form of a text, shared by every debug and diagnostic rendering
// (property lists, XPC values, errors, log fields), so a string looks the
// same wherever it is shown.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// `text` in double quotes with `"` and `\` backslash-escaped, tab, carriage
// return, line feed and NUL as \t, \r, \n, \0, and every other control character
// (below 0x20, and 0x7f) as \u{hex}: one line, never ambiguous. Other bytes
// are kept as they are.
[[nodiscard]] std::string quoted(std::string_view text);
// The same, appended to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace platform::text

// application/x-www-form-urlencoded, as query strings and form bodies carry
// it: letters, digits and "*", "-", ".", "_" stay, a space becomes "+",
// every other byte becomes "%" and two upper-case hexadecimal digits. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value, encoded.
[[nodiscard]] std::string form_encode(std::string_view text);
// The pairs in their order as "name=value&name=value" (empty for none).
[[nodiscard]] std::string form_encode(const FormPairs& pairs);

}  // namespace platform::http

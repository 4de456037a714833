// The JSON forms shared by the files and uploads of diagnostics: ledger rows
// and error maps ("counts.json" and the counts upload write them the same
// way) and the compact writer.
#pragma once

#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/ledger.hpp"

namespace morvane_app::diagnostics::detail {

// The row's nine members in field order.
[[nodiscard]] nlohmann::ordered_json row_json(const ledger::AttemptRow& row);
// Surface -> code -> count, keys ascending at both levels.
[[nodiscard]] nlohmann::ordered_json errors_json(const ledger::ErrorCounts& errors);
// Compact text; an invalid UTF-8 byte in a text becomes U+FFFD rather than
// failing the whole document.
[[nodiscard]] std::string compact(const nlohmann::ordered_json& value);

}  // namespace morvane_app::diagnostics::detail

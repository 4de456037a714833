// Installs the process-wide log pipeline; the first thing the application does.
#pragma once

#include <string_view>

#include "platform/log/log.hpp"

namespace morvane_app::logs {

// Reads `MORVANE_LOG` (the filter; unset or invalid gives the default) and
// `NO_COLOR` (set and non-empty switches colours off) and installs the
// pipeline writing to standard output, coloured only when that is a
// terminal. Calling it twice is fatal.
void init();

// Whether lines are coloured: only on a terminal, and never when `NO_COLOR`
// is set and non-empty (an empty one counts as unset).
[[nodiscard]] bool color_enabled(const char* no_color, bool terminal);

}  // namespace morvane_app::logs

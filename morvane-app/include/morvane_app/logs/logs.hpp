// Installs the process-wide log pipeline; the first thing the application does.
#pragma once

#include <string_view>

#include "platform/log/log.hpp"

namespace morvane_app::logs {

// Reads `MORVANE_LOG` (the filter; unset or invalid gives the default) and
// `NO_COLOR` (set and non-empty switches colours off) and installs the
// pipeline writing to standard output. Calling it twice is fatal.
void init();

// Whether `NO_COLOR` asks for plain output: set and non-empty.
[[nodiscard]] bool color_enabled(const char* no_color);

}  // namespace morvane_app::logs

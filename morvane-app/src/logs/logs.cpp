#include "morvane_app/logs/logs.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/shell/log_bridge.hpp"

namespace morvane_app::logs {

bool color_enabled(const char* no_color, bool terminal) {
  return terminal && (no_color == nullptr || no_color[0] == '\0');
}

void init() {
  auto filter = platform::log::Filter::from_env_value(std::getenv("MORVANE_LOG"));
  // Lines go to standard output: colours only where a person reads them.
  platform::log::Output output{.color = color_enabled(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1),
                               .sink = {}};
  if (!platform::log::install(std::move(filter), std::move(output))) {
    std::fputs("failed to set global default subscriber\n", stderr);
    std::abort();
  }
  // GLib's messages pass through the same filter, under their domains.
  platform::shell::install_glib_log_bridge();
}

}  // namespace morvane_app::logs

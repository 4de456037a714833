/*
 * Starts logging, records the start, prints a notice to standard output and returns 0.
 */
#include "morvane_app/run.hpp"

#include <cstdio>

#include "morvane_app/logs.hpp"

namespace morvane_app {

int run() {
  logs::init();
  TOV_INFO("morvane_app", "Tovrelanda starting", {"version", kVersion});
  std::puts("Tovrelanda: the user interface is not built yet; nothing else to do.");
  return 0;
}

}  // namespace morvane_app

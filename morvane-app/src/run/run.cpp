#include "morvane_app/run/run.hpp"

#include <cstdio>

#include "morvane_app/logs/logs.hpp"

namespace morvane_app::run {

int run() {
  logs::init();
  TOV_INFO("morvane_app", "Tovrelanda starting", {"version", kVersion});
  std::puts("Tovrelanda: the user interface is not built yet; nothing else to do.");
  return 0;
}

}  // namespace morvane_app::run

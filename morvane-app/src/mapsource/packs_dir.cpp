#include "morvane_app/mapsource/packs_dir.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/bytes/utf8.hpp"

namespace morvane_app::mapsource {

std::optional<std::filesystem::path> packs_dir(const platform::shell::AppHandle& app) {
  return packs_dir(app.app_data_dir());
}

std::optional<std::filesystem::path> packs_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  // A value that is not UTF-8 counts as unset, like an empty one.
  if (const char* dir = std::getenv("MORVANE_PACKS_DIR");
      dir != nullptr && dir[0] != '\0' && platform::valid_utf8(platform::as_bytes(std::string_view(dir)))) {
    return std::filesystem::path(dir);
  }
  if (app_data_dir) return *app_data_dir / "packs";
  return std::nullopt;
}

}  // namespace morvane_app::mapsource

#include "platform/shell/app.hpp"

#include <cstdlib>

namespace platform::shell {

void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  // Non-finite floats come out as null; invalid UTF-8 in a text is replaced
  // rather than thrown about, since a device name is outside input.
  parts_->host->emit(std::string(event), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  parts_->host->emit(std::string(event), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::filesystem::path> data_dir_from_env(std::string_view identifier) {
  // Relative values are ignored as the XDG base-directory rules say: a
  // relative path would depend on wherever the program was started.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::nullopt;
}

}  // namespace platform::shell

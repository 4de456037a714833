// The one way diagnostics write their files.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/fs/fs.hpp"

namespace morvane_app::diagnostics::detail {

// Creates the file's folder with its parents when missing (a failure there
// shows as the write's own failure), then replaces the file's whole content
// atomically: a crash leaves the old content or the new, never a mix.
inline std::expected<void, platform::fs::Error> replace_file(const std::filesystem::path& path,
                                                              std::string_view text) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return platform::fs::write_atomic(path, text);
}

}  // namespace morvane_app::diagnostics::detail

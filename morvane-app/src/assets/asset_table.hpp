// The generated table's layout (internal to the assets module).
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane_app::assets::detail {

struct Entry {
  std::string_view path;        // "/index.html"; sorted ascending
  const unsigned char* packed;  // one Brotli stream
  std::size_t packed_size;
  std::size_t size;  // the file's size once unpacked
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace morvane_app::assets::detail

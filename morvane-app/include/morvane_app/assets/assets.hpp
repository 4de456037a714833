// The embedded web UI: every file of the built page, stored as one Brotli
// stream each in a read-only table made at build time, and the way the app
// origin's requests are answered from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "platform/shell/shell.hpp"

namespace morvane_app::assets {

// One embedded file.
struct Entry {
  std::string_view path;        // "/index.html"; the table is sorted by it
  const unsigned char* packed;  // one Brotli stream
  std::size_t packed_size;
  std::size_t size;  // the file's size once unpacked
};

// A table made at build time by the embed_assets tool.
struct Table {
  const Entry* entries;
  std::size_t count;
};

// The built web UI.
[[nodiscard]] const Table& embedded();

// The file at `path` ("/index.html", "/glyphs/Noto Sans Regular/0-255.pbf"),
// unpacked afresh; none when the table has no such path or its stream does
// not unpack to the recorded size (a build defect).
[[nodiscard]] std::optional<platform::Bytes> asset_bytes(std::string_view path, const Table& table = embedded());

// The embedded paths, sorted.
[[nodiscard]] std::vector<std::string_view> paths(const Table& table = embedded());

// The hashes the policy of the page at `path` gains in script-src: the page's
// own (none: the page has no inline script or style) followed by those of
// the shell's injected scripts (none either: the shell injects its script as
// a user script, which the page's policy does not govern).
[[nodiscard]] std::vector<std::string> page_hashes(std::string_view path);

// Percent-decodes a request path ("%20" → " "). A malformed escape is kept
// as it is written.
[[nodiscard]] std::string percent_decode(std::string_view path);

// The content type of a file, from its extension.
[[nodiscard]] std::string_view content_type(std::string_view path);

// How the app origin answers a request path (percent-encoded, as sent):
// the decoded path itself, then with ".html", then with "/index.html"; a
// glyph range that is not embedded ("/glyphs/<stack>/<range>.pbf") is an
// empty glyph set (200, empty body), which the map library reads as "no
// glyphs here" instead of failing the tile; anything else gets
// "/index.html". HTML answers carry `policy` with the page's hashes.
[[nodiscard]] platform::shell::Asset serve(std::string_view request_path, std::string_view policy,
                                           const Table& table = embedded());

}  // namespace morvane_app::assets

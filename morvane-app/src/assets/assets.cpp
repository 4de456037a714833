/*
 * Looks up files in a table of Brotli-packed entries and answers web requests from it. A request
 * path is percent-decoded and given a leading slash, then serve tries it under a few names through
 * asset_bytes, which does a binary search and unpacks the match on each call. The media type and
 * the content security policy follow the name that was found. The table is passed in and read
 * without being changed, so calls share no mutable state.
 */
#include "morvane_app/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <span>

#include "morvane_app/context/context.hpp"
#include "platform/log/log.hpp"

// Made by the build from the web UI (generated/asset_table.cpp).
extern const morvane_app::assets::Table tov_embedded_assets;

namespace morvane_app::assets {

namespace {

std::span<const Entry> entries(const Table& table) { return {table.entries, table.count}; }

// Needs the entries sorted by path in byte order, or the search can miss one that exists.
// lower_bound gives the first path not less than the wanted one: "/b.js" between "/a.js" and
// "/c.js" lands on "/c.js", so equality is tested afterwards.
const Entry* lookup(const Table& table, std::string_view path) {
  auto all = entries(table);
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Table& embedded() { return tov_embedded_assets; }

std::optional<platform::Bytes> asset_bytes(std::string_view path, const Table& table) {
  const Entry* entry = lookup(table, path);
  if (entry == nullptr) return std::nullopt;
  platform::Bytes out(entry->size);
  // Goes in as the buffer's capacity and comes back as the bytes written. Output that is too long
  // fails in the decoder, and output that is too short fails the size comparison.
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(entry->packed_size, entry->packed, &size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->size) return std::nullopt;
  return out;
}

std::vector<std::string_view> paths(const Table& table) {
  std::vector<std::string_view> out;
  for (const auto& e : entries(table)) out.push_back(e.path);
  return out;
}

std::vector<std::string> page_hashes(std::string_view /*path*/) { return {}; }

// Decodes once, left to right: "%20" gives 2 * 16 + 0 = 32, a space. A '%' without two hex digits
// after it is kept and reading resumes at the next character, so "%%41" becomes "%A".
std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

std::string_view content_type(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".geojson", "application/geo+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".pbf", "application/x-protobuf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // The dot keeps the suffixes apart: "a.geojson" does not end in ".json". Case matters, so
  // "A.PNG" gets the fallback type.
  for (const auto& k : kKinds) {
    if (path.ends_with(k.ext)) return k.type;
  }
  return "application/octet-stream";
}

platform::shell::Asset serve(std::string_view request_path, std::string_view policy, const Table& table) {
  std::string path = percent_decode(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  auto answer = [&](const std::string& found, platform::Bytes body) {
    platform::shell::Asset asset{.status = 200, .content_type = std::string(content_type(found)),
                                 .body = std::move(body), .content_security_policy = {}};
    if (found.ends_with(".html")) {
      asset.content_security_policy = context::policy_with_hashes(policy, page_hashes(found), {});
    }
    return asset;
  };
  // For "/docs" this tries "/docs", "/docs.html" and "/docs/index.html". The type is taken from
  // the candidate, as "/docs" itself has no extension.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
    if (auto body = asset_bytes(candidate, table)) return answer(candidate, std::move(*body));
  }
  // An absent glyph range gets an empty body, which is a valid protobuf message with no fields;
  // the HTML fallback below would not parse as one.
  if (path.starts_with("/glyphs/") && path.ends_with(".pbf")) {
    return platform::shell::Asset{.status = 200, .content_type = "application/x-protobuf", .body = {},
                                  .content_security_policy = {}};
  }
  TOV_DEBUG("morvane_app::assets", "asset not embedded; answering index.html", {"path", path});
  auto index = asset_bytes("/index.html", table);
  return answer("/index.html", index ? std::move(*index) : platform::Bytes{});
}

}  // namespace morvane_app::assets

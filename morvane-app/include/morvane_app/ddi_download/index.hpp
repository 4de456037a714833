#pragma once
// The signed disk-image index: which builds of the developer disk image may
// be downloaded, from where, and the exact size and SHA-256 of each file.
//
// The downloads host serves an envelope {"index": <index JSON as a string>,
// "signature": <base64 of a minisign signature file>}. The signature covers
// the index text exactly as carried; only once it verifies against the key
// built into the application is the text read as the index and checked
// against the rules below. Every failure is `DdiDownloadRejected` (content)
// or `DdiDownloadFailed` (network, status, client) with a reason.
//
// `parse_index`, `unbase64` and `plain_relative` are pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/ddi_download/client.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "platform/bytes/bytes.hpp"

namespace morvane_app::ddi_download {

using morvane_core::error::MorvaneError;

// The envelope is small: a few builds with their locations and digests.
inline constexpr std::size_t kMaxIndexBytes = 1'048'576;
// No listed file may be larger than this (the cache reads files whole).
inline constexpr std::uint64_t kMaxListedFileBytes = 536'870'912;
inline constexpr std::size_t kMaxFilesPerBuild = 8;

struct Listed {
  std::string path;  // relative, "/"-separated, plain names only
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits as written in the index
  friend bool operator==(const Listed&, const Listed&) = default;
};

struct Build {
  std::string build;                   // its name, for reasons and logs
  std::vector<std::string> locations;  // https folders ending in "/", in order of preference
  std::vector<Listed> files;           // 1 to 8, in download order
  friend bool operator==(const Build&, const Build&) = default;
};

struct Index {
  std::uint32_t schema = 1;
  std::vector<Build> builds;  // in order of preference; may be empty
};

// Trims white space, decodes canonical base64 and requires UTF-8. Reasons:
// "not base64: ..." and "not text".
[[nodiscard]] std::expected<std::string, std::string> unbase64(std::string_view text);

// Whether `path` is relative and made of plain names: not empty, no leading
// "/", no leading "." component, no ".." component; doubled "/" and inner
// "." components are ignored as a path parser does.
[[nodiscard]] bool plain_relative(std::string_view path);

// Verifies the envelope `body` with the minisign public key `key` (base64
// of a public-key file) and checks the index. Every error is
// `DdiDownloadRejected`.
[[nodiscard]] std::expected<Index, MorvaneError> parse_index(platform::ByteSpan body, std::string_view key);

// GET `url` with `client`, bounded to `kMaxIndexBytes` and to `stall`
// between chunks, then `parse_index`.
[[nodiscard]] asio::awaitable<std::expected<Index, MorvaneError>> read_index(
    Client& client, std::string url, std::string key,
    std::chrono::milliseconds stall = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit));

}  // namespace morvane_app::ddi_download

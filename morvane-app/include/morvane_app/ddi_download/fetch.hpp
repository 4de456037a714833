#pragma once
// Downloading one build of the index from one of its locations: every file
// is streamed into a fresh attempt folder, counted and hashed as it arrives
// (a file that would exceed its listed size is refused before the excess is
// written), flushed, checked, and the whole build is then adopted into the
// disk-image cache.
//
// Runs on the download's task; folder creation, file flushes and the
// adoption go to the blocking pool. Nothing is retried here: the first
// failure ends the call, and the caller decides on the next location.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "morvane_app/ddi_download/client.hpp"
#include "morvane_app/ddi_download/index.hpp"
#include "morvane_core/error/error_report.hpp"
#include "platform/digest/sha256.hpp"

namespace morvane_app::ddi_download {

// The streaming check of one listed file: bytes counted and hashed as they
// arrive.
class Check {
 public:
  explicit Check(const Listed& listed) : listed_(&listed) {}

  // Counts the chunk; past the listed size it fails with "more than the
  // {size} bytes listed" and the chunk is not hashed.
  [[nodiscard]] std::expected<void, std::string> update(platform::ByteSpan chunk);
  // "{received} bytes arrived, {size} listed" or "SHA-256 {digest}, listed
  // {sha256}". Ends the check.
  [[nodiscard]] std::expected<void, std::string> finish();
  [[nodiscard]] std::uint64_t received() const { return received_; }

 private:
  const Listed* listed_;
  std::uint64_t received_ = 0;
  platform::digest::Sha256 digest_;
};

// Called on the download task with 0, then each new whole percentage.
using Progress = std::function<void(std::uint8_t)>;
// Moves a downloaded build folder into the cache (blocking); the cache's
// `adopt_blocking` unless a test hands in another.
using Adopt = std::function<std::expected<std::filesystem::path, morvane_core::error::ErrorReport>(
    const std::filesystem::path& staged, const std::filesystem::path& root)>;

struct FetchOptions {
  std::chrono::milliseconds stall = std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit);
  Adopt adopt;  // empty: the cache's adoption
};

// Downloads every file of `build` from `location` into `attempt` (which must
// not exist yet), checks each, adopts the build into the cache under
// `cache_root` and returns the image folder there.
[[nodiscard]] asio::awaitable<std::expected<std::filesystem::path, MorvaneError>> fetch_build(
    std::string location, const Build& build, std::filesystem::path attempt, std::filesystem::path cache_root,
    Client& client, Progress progress, FetchOptions options = {});

}  // namespace morvane_app::ddi_download

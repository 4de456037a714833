#pragma once
// The application's disk-image source: when no configured folder holds a
// developer disk image, a session asks it to fetch one.
//
// A fetch looks in the cache first; failing that it reads the signed index
// from the downloads host, tries its builds and their locations in order,
// and returns the cache folder of the first build that downloads, verifies
// and is adopted. It reports "ddi://progress" (0..100 per try, and null
// when it ends, however it ends) and, on success, points the session
// settings' disk-image folders at the cache.
//
// One fetch at a time: an asynchronous lock is held across the whole fetch,
// download and adoption included. A fetch that waited for it looks in the
// cache again and so finds what the one before it adopted. A caller that
// abandons its fetch stops it at its next wait; an adoption already running
// on the blocking pool finishes first, still under the lock.
//
// `Download` is shared by every session (through the session settings) and
// safe to use from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_app/ddi_cache/ddi_cache.hpp"
#include "morvane_app/ddi_download/client.hpp"
#include "morvane_app/ddi_download/fetch.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "platform/runtime/sync.hpp"

namespace morvane_app::ddi_download {

// The index on the downloads host. Fixed in the build.
inline constexpr std::string_view kIndexUrl = "https://downloads.tovrelanda.app/ddi/index.json";
// The index signer's minisign public key (base64 of its public-key file).
// Whoever signs the index holds the secret half; it is never in this tree.
inline constexpr std::string_view kIndexKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzQwMzIxRjU2MTIxMDUyRgpSV1F2QlNGaDlTRUROQjFvcWc2Mzl0Tnk3ODhx"
    "ejBHS3ZwZk9PcTJRVGhEV1lJekk3ZmIwTzkyUwo=";
// The staging folder in the application data folder.
inline constexpr std::string_view kStagingDir = "ddi-download";

// What a fetch needs of the application around it.
struct DownloadHost {
  // The application data folder, or why it cannot be resolved.
  std::function<ddi_cache::DataDir()> data_dir;
  // Emits "ddi://progress" with a percentage, or null (nothing). Must not
  // block; failures are the emitter's to ignore.
  std::function<void(std::optional<std::uint8_t>)> emit_progress;
  // Replaces the disk-image folders of the session settings under the
  // settings lock, keeping every other setting.
  std::function<void(std::vector<std::filesystem::path>)> set_ddi_dirs;
  // The HTTP client of one download, or the client library's error text.
  std::function<std::expected<std::unique_ptr<Client>, std::string>()> client;
};

struct DownloadSettings {
  std::string index_url{kIndexUrl};
  std::string key{kIndexKey};
  FetchOptions fetch;
};

class Download final : public morvane_core::ddi::Source {
 public:
  explicit Download(DownloadHost host, DownloadSettings settings = {});

  // `Download { index: "<url>", .. }`.
  [[nodiscard]] std::string debug() const override;
  // Lazy: nothing runs until the result is awaited.
  [[nodiscard]] asio::awaitable<std::expected<std::filesystem::path, MorvaneError>> fetch() override;

 private:
  asio::awaitable<std::expected<std::filesystem::path, MorvaneError>> fetch_now();
  asio::awaitable<std::expected<std::filesystem::path, MorvaneError>> fetch_into(const std::filesystem::path& staging,
                                                                                const std::filesystem::path& cache_root,
                                                                                Client& client);

  DownloadHost host_;
  DownloadSettings settings_;
  platform::runtime::Mutex lock_;
};

}  // namespace morvane_app::ddi_download

// The world overview archive: a low-zoom PMTiles archive of the whole world
// drawn beneath the region archives, named "world-overview-<build>.pmtiles"
// in the packs directory and refreshed once per launch from a manifest on
// the downloads host.
//
// A new build is downloaded only when the manifest names a build newer than
// every one on disk (builds compare as byte strings), its address is https,
// and it announces at most 64 MiB; the body is checked for its length and
// SHA-256, written to "world-overview-<build>.part", checked to open as
// PMTiles and renamed into place. Log target `morvane_app::overview`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/bytes/bytes.hpp"

namespace morvane_app::overview {

inline constexpr std::uint64_t kMaxBytes = 67'108'864;

struct Manifest {
  std::string build;
  std::string url;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The build in an overview file's name, or none when the name is not
// "world-overview-" + 1 to 32 of a-z, 0-9 and "-" + ".pmtiles".
[[nodiscard]] std::optional<std::string> build_of(const std::filesystem::path& path);
// The overview file with the greatest build in `dir`; none when there is
// none or the folder cannot be listed.
[[nodiscard]] std::optional<std::filesystem::path> newest(const std::filesystem::path& dir);
// Removes every overview file in `dir` but `keep` (failures are logged at
// DEBUG and left for a later launch).
void tidy(const std::filesystem::path& dir, const std::filesystem::path& keep);
// Empty on success, else the reason.
[[nodiscard]] std::optional<std::string> verify(platform::ByteSpan body, const Manifest& manifest);

struct Options {
  // `MORVANE_OVERVIEW_MANIFEST` when set, else the downloads host's.
  std::string manifest_url;
  // Whether `manifest_url` came from a setting and may be plain http.
  bool manifest_from_setting = false;
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};
};
// The options of this launch, from the environment.
[[nodiscard]] Options options_from_env();

struct Installed {
  std::filesystem::path path;
};
struct Current {};  // nothing to do
using Outcome = std::variant<Installed, Current, std::string /* why not */>;

// One refresh of `packs_dir`. Resumes on the caller's executor.
[[nodiscard]] asio::awaitable<Outcome> refresh(std::filesystem::path packs_dir, Options options);

// Starts the once-per-launch task, detached: waits `delay`, asks
// `packs_dir` for the folder (none ends the task quietly), tidies, refreshes
// and logs the outcome. Returns at once.
void spawn(const asio::any_io_executor& executor, std::function<std::optional<std::filesystem::path>()> packs_dir,
           std::chrono::milliseconds delay = std::chrono::seconds(20), Options options = options_from_env());

}  // namespace morvane_app::overview

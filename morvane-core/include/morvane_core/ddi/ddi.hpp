#pragma once
// Finding and loading a personalised developer disk image on this computer.
//
// An image folder holds "Restore/BuildManifest.plist" and, under "Restore/",
// the image and its trust cache at the paths the manifest's first identity
// naming both "PersonalizedDMG" and "LoadableTrustCache" gives. Folders are
// searched in order: `TOVRELANDA_DDI` when set, the configured folders, then
// "/Library/Developer/DeveloperDiskImages/iOS_DDI".
//
// Everything here is blocking file-system work on the calling thread and
// keeps no state (the variable and the folders are read again on every
// call): async callers run it on the blocking pool. Every failure is a core
// error: `DdiNotFound` when no folder holds a manifest, `DdiUnreadable` with
// the file's path and a reason otherwise.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "morvane_core/error/morvane_error.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace morvane_core::ddi {

using error::MorvaneError;

inline constexpr std::string_view kEnvVar = "TOVRELANDA_DDI";
// Where Xcode keeps its disk images; always searched last.
inline constexpr std::string_view kBuiltinDir = "/Library/Developer/DeveloperDiskImages/iOS_DDI";
// Personalised images are a few tens of MiB; a file beyond this is no disk
// image, and reading it whole would take that much memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

// One loaded image. Owned by whoever loaded it; movable, large.
struct Ddi {
  platform::Bytes image;                   // the whole image file
  platform::Bytes trust_cache;             // the whole trust-cache file
  platform::Bytes manifest;                // the build manifest exactly as read
  std::filesystem::path dir;               // the image folder
  std::filesystem::path image_path;        // relative to dir/"Restore"
  std::filesystem::path trust_cache_path;  // relative to dir/"Restore"
};

// Where a session gets an image folder when no searched folder holds one;
// the application's implementation downloads it. Shared by every session
// (hold it by shared_ptr); `fetch` may run on several tasks at once and the
// implementation decides how concurrent fetches meet.
class Source {
 public:
  virtual ~Source() = default;
  // A short text naming the source, for logs.
  [[nodiscard]] virtual std::string debug() const = 0;
  // The path of an image folder with the layout above. May take long.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::filesystem::path, MorvaneError>> fetch() = 0;
};

// The raw value of `TOVRELANDA_DDI` (set but empty is an empty text), or
// nothing when unset.
[[nodiscard]] std::optional<std::string> env_value();

// `env` (when given), then `dirs` in order, then the built-in folder. No
// folder is checked or deduplicated.
[[nodiscard]] std::vector<std::filesystem::path> candidate_paths(const std::optional<std::string>& env,
                                                                 std::span<const std::filesystem::path> dirs);

// The first candidate of `dirs` (with the variable and the built-in folder)
// whose "Restore/BuildManifest.plist" is a regular file; reads nothing.
[[nodiscard]] std::expected<std::filesystem::path, MorvaneError> locate_from(
    std::span<const std::filesystem::path> dirs);

// The image of the first candidate that loads. A candidate that fails to
// load does not stop the search; the last such failure is the result when
// no later one loads, `DdiNotFound` when no candidate has a manifest.
[[nodiscard]] std::expected<Ddi, MorvaneError> find_and_load_from(std::span<const std::filesystem::path> dirs);

// Loads the image folder `dir`.
[[nodiscard]] std::expected<Ddi, MorvaneError> load(const std::filesystem::path& dir);

// A whole file of at most `kMaxFileBytes`, else `DdiUnreadable` with the
// file's path and the system's reason.
[[nodiscard]] std::expected<platform::Bytes, MorvaneError> read(const std::filesystem::path& file);

// The image and trust-cache paths a build manifest names, checked to stay
// inside the folder. `manifest_file` only names the file in errors. Pure.
struct ManifestPaths {
  std::filesystem::path image;
  std::filesystem::path trust_cache;
};
[[nodiscard]] std::expected<ManifestPaths, MorvaneError> manifest_paths(platform::ByteSpan manifest,
                                                                        const std::filesystem::path& manifest_file);

// An identity's "Manifest"[entry]["Info"]["Path"] text, unchanged, when
// every step has that shape.
[[nodiscard]] std::optional<std::string> entry_path(const platform::plist::Dictionary& manifest,
                                                    std::string_view entry);

// `text` as a path relative to "Restore/": a root or a ".." component
// anywhere is refused ("manifest names a path outside the image: ...").
[[nodiscard]] std::expected<std::filesystem::path, MorvaneError> checked_relative(
    std::string_view text, const std::filesystem::path& manifest_file);

// `DdiUnreadable` for `path` (its display text) and `reason`.
[[nodiscard]] MorvaneError unreadable(const std::filesystem::path& path, std::string reason);

}  // namespace morvane_core::ddi

#pragma once
// The on-disk cache of developer disk images.
//
// Content-addressed: an image lives in {root}/{name}, {name} being the
// lower-case hex SHA-256 of, for the build manifest, the image and the trust
// cache in that order, each part's length as 8 little-endian bytes followed
// by the part. The same image always lands in the same folder and is never
// written twice.
//
// Crash safety: a file is first written under a temporary name in its
// folder, flushed to the storage device, then moved to its final name
// without replacing anything there, and the folder is flushed. So a file
// under its final name is always whole; a process killed half way leaves at
// most a temporary file and a folder missing some files, which does not load
// and is never listed. A folder's files are checked against its name before
// it is listed: a folder whose content does not match is ignored (and logged),
// and an import of the right image repairs it.
//
// Every function here blocks on file work (run it on the blocking pool) and
// keeps no state; several processes or threads may import at once.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morvane_core/ddi/ddi.hpp"
#include "morvane_core/error/error_report.hpp"
#include "platform/bytes/bytes.hpp"

namespace morvane_app::ddi_cache {

using morvane_core::error::ErrorReport;

inline constexpr std::string_view kUnavailable = "ddi_cache_unavailable";
inline constexpr std::string_view kConflict = "ddi_cache_conflict";
inline constexpr std::string_view kUnreadable = "ddi_unreadable";

// How the application data folder was resolved: the folder, or the
// resolver's error text.
using DataDir = std::expected<std::filesystem::path, std::string>;

// {data dir}/"ddi". Touches nothing on disk.
[[nodiscard]] std::expected<std::filesystem::path, ErrorReport> cache_root(const DataDir& data_dir);

// The cached image folders whose files match their name, newest
// modification time first (equal times keep listing order). Never fails:
// an unreadable root or entry gives a shorter list. `just_checked` names a
// folder the caller has this moment imported or adopted (and so loaded and
// matched): it is listed without reading its files again.
[[nodiscard]] std::vector<std::filesystem::path> paths(
    const std::filesystem::path& root, const std::optional<std::filesystem::path>& just_checked = std::nullopt);
[[nodiscard]] std::vector<std::filesystem::path> paths(
    const DataDir& data_dir, const std::optional<std::filesystem::path>& just_checked = std::nullopt);

// The folder name of an image (see above).
[[nodiscard]] std::string image_name(const morvane_core::ddi::Ddi& image);

// Copies the image of folder `source` into the cache under `root` and
// returns its folder, after loading the copy back. A file already there
// with the same bytes counts as written; one with other bytes is replaced
// by the right ones (the folder's name says what they must be). A folder
// that lacks a file is refused with words that name it ("… holds no
// Restore/BuildManifest.plist."); every "ddi_unreadable" refusal carries a
// hint that says what a folder must hold.
[[nodiscard]] std::expected<std::filesystem::path, ErrorReport> import_blocking(const std::filesystem::path& source,
                                                                                const std::filesystem::path& root);

// The build an image folder holds (its manifest's "ProductBuildVersion"),
// or nothing when the manifest does not read or names none.
[[nodiscard]] std::optional<std::string> build_of(const std::filesystem::path& folder);

// As `import_blocking`, for a folder this process downloaded and flushed
// itself: its files are read in blocks (never whole) and moved into the
// cache instead of copied when both folders are on one file system; the
// placed copy is read back and must give the same name. `staged` is left
// without those files.
[[nodiscard]] std::expected<std::filesystem::path, ErrorReport> adopt_blocking(const std::filesystem::path& staged,
                                                                               const std::filesystem::path& root);

// Makes `path` hold exactly `bytes`: writes it (temporary name, flush, move
// without replacing) when absent, accepts it when identical, replaces it
// when it differs. "ddi_cache_unavailable" when something cannot be written
// or read, "ddi_cache_conflict" when something that is not a regular file
// is in the way.
[[nodiscard]] std::expected<void, ErrorReport> write_new_or_verify(const std::filesystem::path& path,
                                                                   platform::ByteSpan bytes);

}  // namespace morvane_app::ddi_cache

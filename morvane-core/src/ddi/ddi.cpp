/*
 * Finds a developer disk image folder on this computer and loads its manifest, image and trust
 * cache into memory. Candidate folders come in a fixed order: the one named by the environment,
 * then the caller's, then the built-in one. A load reads the manifest under Restore, takes two
 * relative paths from it and reads those files from the same Restore folder. A file that can't be
 * read or a manifest that can't be used becomes a ddi_unreadable error with a path and a reason,
 * while ddi_not_found means that no candidate had a manifest file.
 */
#include "morvane_core/ddi/ddi.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/plist/plist.hpp"

namespace morvane_core::ddi {
namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;

fs::path manifest_file_of(const fs::path& dir) {
  return dir / "Restore" / "BuildManifest.plist";
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // unreadable counts as missing
}

// The operating system's words for why a file could not be read.
std::string reason_of(const platform::fs::Error& e) {
  switch (e.kind) {
    case platform::fs::Error::Kind::too_large:
      // Shifting right by 20 divides by 1,048,576, so the byte limit is shown in whole MiB.
      return fmt::format("the file is larger than {} MiB", kMaxFileBytes >> 20);
    case platform::fs::Error::Kind::not_regular: {
      std::error_code ec;
      // A directory gets the system's own wording for EISDIR, which says more than the general
      // text below.
      if (fs::is_directory(e.path, ec)) return std::generic_category().message(EISDIR);
      return "not a regular file";
    }
    default:
      // Code 0 means there is no errno to translate, so the error describes itself.
      if (e.code != 0) return std::generic_category().message(e.code);
      return e.describe();
  }
}

}  // namespace

MorvaneError unreadable(const fs::path& path, std::string reason) {
  return MorvaneError::ddi_unreadable(path.string(), std::move(reason));
}

// An unset variable gives nullopt, while one set to an empty string still counts as a value. The
// text is copied because getenv's storage can change when the environment does.
std::optional<std::string> env_value() {
  const char* value = std::getenv(std::string(kEnvVar).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The order here is the priority used by both searches. With the variable set and two folders in
// dirs the list has four entries, without it three; duplicates are kept.
std::vector<fs::path> candidate_paths(const std::optional<std::string>& env, std::span<const fs::path> dirs) {
  std::vector<fs::path> out;
  out.reserve(dirs.size() + 2);
  if (env) out.emplace_back(*env);
  out.insert(out.end(), dirs.begin(), dirs.end());
  out.emplace_back(std::string(kBuiltinDir));
  return out;
}

// Only checks that the manifest file exists and reads nothing, so a folder returned here can still
// fail in load().
std::expected<fs::path, MorvaneError> locate_from(std::span<const fs::path> dirs) {
  for (const auto& candidate : candidate_paths(env_value(), dirs)) {
    if (is_file(manifest_file_of(candidate))) return candidate;
  }
  return std::unexpected(MorvaneError::ddi_not_found());
}

// Unlike locate_from, this goes on past a folder whose load fails, so a damaged first choice
// doesn't hide a good later one. If two folders fail and no other loads, the second one's error is
// returned.
std::expected<Ddi, MorvaneError> find_and_load_from(std::span<const fs::path> dirs) {
  std::optional<MorvaneError> last;
  for (const auto& candidate : candidate_paths(env_value(), dirs)) {
    if (!is_file(manifest_file_of(candidate))) continue;
    auto loaded = load(candidate);
    if (loaded) return loaded;
    last = std::move(loaded.error());
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(MorvaneError::ddi_not_found());
}

std::expected<platform::Bytes, MorvaneError> read(const fs::path& file) {
  auto bytes = platform::fs::read_file(file, kMaxFileBytes);
  if (!bytes) return std::unexpected(unreadable(file, reason_of(bytes.error())));
  return std::move(*bytes);
}

// Walks entry, Info, Path, checking that each level is a dictionary before looking inside it. A
// missing key or a value of the wrong type gives nullopt, which makes the caller skip that
// identity.
std::optional<std::string> entry_path(const plist::Dictionary& manifest, std::string_view entry) {
  const auto* e = manifest.find(entry);
  const auto* info = e && e->as_dict() ? e->find("Info") : nullptr;
  const auto* path = info && info->as_dict() ? info->find("Path") : nullptr;
  if (!path || !path->as_string()) return std::nullopt;
  return *path->as_string();
}

// Joining an absolute path with operator/ would discard the folder on the left, so rooted paths
// are refused. The check is on the text alone: "a/../b" is refused too, although it would stay
// inside.
std::expected<fs::path, MorvaneError> checked_relative(std::string_view text, const fs::path& manifest_file) {
  const fs::path path{std::string(text)};
  bool outside = path.has_root_name() || path.has_root_directory();
  for (const auto& component : path) {
    if (component == "..") outside = true;
  }
  if (outside)
    return std::unexpected(unreadable(manifest_file, fmt::format("manifest names a path outside the image: {}", text)));
  return path;
}

// The first identity that names both files wins. Identities lacking either one are skipped, but a
// path that checked_relative refuses fails the whole manifest rather than moving on to the next
// identity.
std::expected<ManifestPaths, MorvaneError> manifest_paths(platform::ByteSpan manifest, const fs::path& manifest_file) {
  auto parsed = plist::parse(manifest);
  if (!parsed) return std::unexpected(unreadable(manifest_file, "not a plist: " + parsed.error().describe()));
  const auto* identities = parsed->find("BuildIdentities");
  if (!identities || !identities->as_array())
    return std::unexpected(unreadable(manifest_file, "no BuildIdentities array"));
  for (const auto& identity : *identities->as_array()) {
    const auto* entries = identity.find("Manifest");
    if (!entries || !entries->as_dict()) continue;
    auto image = entry_path(*entries->as_dict(), "PersonalizedDMG");
    auto trust_cache = entry_path(*entries->as_dict(), "LoadableTrustCache");
    if (!image || !trust_cache) continue;
    auto image_path = checked_relative(*image, manifest_file);
    if (!image_path) return std::unexpected(std::move(image_path.error()));
    auto trust_cache_path = checked_relative(*trust_cache, manifest_file);
    if (!trust_cache_path) return std::unexpected(std::move(trust_cache_path.error()));
    return ManifestPaths{std::move(*image_path), std::move(*trust_cache_path)};
  }
  return std::unexpected(
      unreadable(manifest_file, "no build identity names both PersonalizedDMG and LoadableTrustCache"));
}

// The manifest has to be read first because it names the other two files. The first failure is
// returned and whatever was already read is dropped.
std::expected<Ddi, MorvaneError> load(const fs::path& dir) {
  const auto manifest_file = manifest_file_of(dir);
  auto manifest = read(manifest_file);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto paths = manifest_paths(*manifest, manifest_file);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto image = read(dir / "Restore" / paths->image);
  if (!image) return std::unexpected(std::move(image.error()));
  auto trust_cache = read(dir / "Restore" / paths->trust_cache);
  if (!trust_cache) return std::unexpected(std::move(trust_cache.error()));
  // The paths are moved only here, after both reads have used them to build file names.
  return Ddi{std::move(*image),       std::move(*trust_cache),      std::move(*manifest), dir,
             std::move(paths->image), std::move(paths->trust_cache)};
}

}  // namespace morvane_core::ddi

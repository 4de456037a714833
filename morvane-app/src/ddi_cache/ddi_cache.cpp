#include "morvane_app/ddi_cache/ddi_cache.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "platform/digest/sha256.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/plist.hpp"

namespace morvane_app::ddi_cache {
namespace {

namespace fs = std::filesystem;
namespace ddi = morvane_core::ddi;

constexpr std::string_view kTarget = "morvane_app::ddi_cache";
constexpr std::string_view kUnavailableHint = "Check this account's access to its local app data folder, then try again.";
constexpr std::string_view kConflictHint = "Contact support before changing the cached developer disk image.";
// A refused import is answered where a folder is being chosen: the hint
// says what the folder must hold, not where to choose one.
constexpr std::string_view kImportHint =
    "Choose a folder that holds Restore/BuildManifest.plist and the image and trust cache it names.";

ErrorReport unavailable(std::string message) { return {kUnavailable, std::move(message), kUnavailableHint, false}; }

ErrorReport stored_at(const fs::path& path, std::string_view error) {
  return unavailable(fmt::format("The developer disk image couldn't be stored at {}: {}", path.string(), error));
}

std::string os_text(int code) { return std::generic_category().message(code); }

// fsync that retries on EINTR; on Linux it reaches the storage device.
bool full_sync(int fd, int& error) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    error = errno;
    return false;
  }
  return true;
}

// Flushes a folder so that names moved into it survive a power cut.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int ignored = 0;
  (void)full_sync(fd, ignored);  // the file itself is already on disk; the name follows on the next flush anyway
  ::close(fd);
}

// A name beside `path` that no other writer picks: process id and random bits.
fs::path temp_beside(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return path.parent_path() /
         fmt::format(".{}.part-{}-{}-{:x}", path.filename().string(), ::getpid(), ++counter, rng());
}

// Creates `parent` and its missing ancestors (0777 less the umask).
std::expected<void, ErrorReport> make_parent(const fs::path& parent) {
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(unavailable(
        fmt::format("The developer disk image couldn't be stored at {}: {}", parent.string(), ec.message())));
  }
  return {};
}

enum class Existing { none, same, differs, not_regular };

// What is at `path` compared with `bytes`; `error` set when it cannot be read.
Existing compare_existing(const fs::path& path, platform::ByteSpan bytes, std::optional<int>& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Existing::none;
    error = errno;
    return Existing::none;
  }
  if (!S_ISREG(st.st_mode)) return Existing::not_regular;
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return Existing::differs;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return Existing::none;
  }
  std::vector<std::byte> block(std::size_t{1} << 20);
  std::size_t at = 0;
  Existing result = Existing::same;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (at + got > bytes.size() || std::memcmp(block.data(), bytes.data() + at, got) != 0) {
      result = Existing::differs;
      break;
    }
    at += got;
  }
  ::close(fd);
  if (result == Existing::same && at != bytes.size()) result = Existing::differs;
  return result;
}

// Reads up to `want` bytes (fewer only at end of file); -1 with `errno` on
// failure.
ssize_t read_full(int fd, std::byte* to, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, to + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether the regular file at `path` holds the same bytes as the file
// `other`, read block by block (images are hundreds of MiB: never whole).
Existing compare_files(const fs::path& path, const fs::path& other, std::optional<int>& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) error = errno;
    return Existing::none;
  }
  if (!S_ISREG(st.st_mode)) return Existing::not_regular;
  platform::fs::Fd a(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  platform::fs::Fd b(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) {
    error = errno;
    return Existing::none;
  }
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::byte> x(kBlock), y(kBlock);
  for (;;) {
    const ssize_t n = read_full(a.get(), x.data(), kBlock);
    const ssize_t m = read_full(b.get(), y.data(), kBlock);
    if (n < 0 || m < 0) {
      error = errno;
      return Existing::none;
    }
    if (n != m || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return Existing::differs;
    if (n == 0) return Existing::same;
  }
}

// Writes `bytes` to a fresh temporary file beside `path`, flushed; its path.
std::expected<fs::path, ErrorReport> write_temp(const fs::path& path, platform::ByteSpan bytes) {
  const auto temp = temp_beside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(stored_at(path, os_text(errno)));
  int error = 0;
  bool ok = platform::fs::write_all(fd, bytes);
  if (!ok) error = errno;
  ok = ok && full_sync(fd, error);
  if (::close(fd) != 0 && ok) error = errno;
  if (!ok || error != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(stored_at(path, os_text(error)));
  }
  return temp;
}

// Moves `from` to `to` unless something is there already (then EEXIST).
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without renameat2 flags: a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

struct Named {
  std::string name;
  fs::path image_path;        // relative to Restore/
  fs::path trust_cache_path;  // relative to Restore/
};

// Feeds the length of `file` (8 bytes, little-endian) and then its bytes to
// `h`, read in blocks: the name's part for one file.
std::expected<void, morvane_core::error::MorvaneError> hash_part(platform::digest::Sha256& h, const fs::path& file,
                                                                std::vector<std::byte>& block) {
  platform::fs::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return std::unexpected(ddi::unreadable(file, os_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ddi::unreadable(file, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > ddi::kMaxFileBytes) {
    return std::unexpected(ddi::unreadable(file, fmt::format("the file is larger than {} MiB", ddi::kMaxFileBytes >> 20)));
  }
  std::array<std::uint8_t, 8> length{};
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
  h.update(std::as_bytes(std::span(length)));
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = read_full(fd.get(), block.data(), block.size());
    if (n < 0) return std::unexpected(ddi::unreadable(file, os_text(errno)));
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (done > size) break;
    h.update(platform::ByteSpan(block.data(), static_cast<std::size_t>(n)));
  }
  // The length went into the name first; a file that changed size while it
  // was read would give a name that no content has.
  if (done != size) return std::unexpected(ddi::unreadable(file, "the file changed while it was read"));
  return {};
}

// The name of the image in `folder` (as `image_name` of its `ddi::load`),
// computed by reading its files in blocks. Fails as `ddi::load` would.
std::expected<Named, morvane_core::error::MorvaneError> streamed_name(const fs::path& folder) {
  const fs::path restore = folder / "Restore";
  const fs::path manifest_file = restore / "BuildManifest.plist";
  auto manifest = ddi::read(manifest_file);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto named = ddi::manifest_paths(*manifest, manifest_file);
  if (!named) return std::unexpected(std::move(named.error()));
  platform::digest::Sha256 h;
  std::vector<std::byte> block(std::size_t{1} << 20);
  for (const fs::path& file : {manifest_file, restore / named->image, restore / named->trust_cache}) {
    if (auto done = hash_part(h, file, block); !done) return std::unexpected(std::move(done.error()));
  }
  return Named{h.finish_hex(), std::move(named->image), std::move(named->trust_cache)};
}

// Puts the flushed file `staged` at `path`: moved there when nothing is
// there; accepted when the same bytes are; put in place of other bytes
// (damage, see write_new_or_verify). Copied instead of moved across file
// systems.
std::expected<void, ErrorReport> place_file(const fs::path& path, const fs::path& staged) {
  const fs::path parent = path.parent_path();
  if (auto made = make_parent(parent); !made) return made;
  for (int round = 0; round < 2; ++round) {
    std::optional<int> read_error;
    const Existing existing = compare_files(path, staged, read_error);
    if (read_error) return std::unexpected(stored_at(path, os_text(*read_error)));
    switch (existing) {
      case Existing::same: return {};
      case Existing::not_regular:
        return std::unexpected(ErrorReport{
            kConflict, fmt::format("A different file already exists at {}.", path.string()), kConflictHint, false});
      case Existing::differs:
        TOV_WARN(kTarget, "repairing a damaged cached file", {"path", path.string()});
        if (::rename(staged.c_str(), path.c_str()) != 0) return std::unexpected(stored_at(path, os_text(errno)));
        sync_dir(parent);
        return {};
      case Existing::none: break;
    }
    const int moved = move_no_replace(staged, path);
    if (moved == EEXIST) continue;
    if (moved == EXDEV) {
      // Another file system: copy through the bytes (small files only reach
      // here in practice; the staging folder sits beside the cache).
      auto bytes = ddi::read(staged);
      if (!bytes) return std::unexpected(ErrorReport::from(bytes.error()));
      return write_new_or_verify(path, *bytes);
    }
    if (moved != 0) return std::unexpected(stored_at(path, os_text(moved)));
    sync_dir(parent);
    return {};
  }
  return std::unexpected(stored_at(path, "another writer keeps changing the file"));
}

ErrorReport refused(std::string message) {
  return {kUnreadable, std::move(message), kImportHint, false};
}

// What a chosen folder lacks, in words, before it is loaded: the loader
// would name only a path and the system's "No such file or directory".
std::expected<void, ErrorReport> check_source(const fs::path& source) {
  std::error_code ec;
  const auto status = fs::status(source, ec);
  if (!fs::exists(status)) return std::unexpected(refused(fmt::format("There's no folder at {}.", source.string())));
  if (!fs::is_directory(status)) return std::unexpected(refused(fmt::format("{} isn't a folder.", source.string())));
  const fs::path restore = source / "Restore";
  const fs::path manifest_file = restore / "BuildManifest.plist";
  if (!fs::is_regular_file(manifest_file, ec)) {
    return std::unexpected(
        refused(fmt::format("The folder {} holds no Restore/BuildManifest.plist.", source.string())));
  }
  auto manifest = ddi::read(manifest_file);
  if (!manifest) return std::unexpected(ErrorReport::from(manifest.error()));
  auto named = ddi::manifest_paths(*manifest, manifest_file);
  if (!named) return std::unexpected(ErrorReport::from(named.error()));
  for (const fs::path& relative : {named->image, named->trust_cache}) {
    if (!fs::exists(restore / relative, ec)) {
      return std::unexpected(refused(fmt::format("The folder {} holds no {}, which its build manifest names.",
                                                 source.string(), (fs::path("Restore") / relative).string())));
    }
  }
  return {};
}

std::expected<fs::path, ErrorReport> copy_in(const fs::path& source, const fs::path& root) {
  auto image = ddi::load(source);
  if (!image) return std::unexpected(ErrorReport::from(image.error()));
  const fs::path folder = root / image_name(*image);
  const fs::path restore = folder / "Restore";
  if (auto done = write_new_or_verify(restore / "BuildManifest.plist", image->manifest); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = write_new_or_verify(restore / image->image_path, image->image); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = write_new_or_verify(restore / image->trust_cache_path, image->trust_cache); !done) {
    return std::unexpected(std::move(done.error()));
  }
  image.value() = {};  // the copy is read back below; no need to hold both
  auto copy = ddi::load(folder);
  if (!copy) return std::unexpected(ErrorReport::from(copy.error()));
  return folder;
}

bool hex_name(const std::string& name) { return platform::digest::is_sha256_hex(name); }

}  // namespace

std::expected<fs::path, ErrorReport> cache_root(const DataDir& data_dir) {
  if (!data_dir) {
    return std::unexpected(
        unavailable(fmt::format("The developer disk image folder is unavailable: {}", data_dir.error())));
  }
  return *data_dir / "ddi";
}

std::string image_name(const ddi::Ddi& image) {
  platform::digest::Sha256 h;
  for (const platform::Bytes* part : {&image.manifest, &image.image, &image.trust_cache}) {
    std::array<std::uint8_t, 8> length{};
    auto n = static_cast<std::uint64_t>(part->size());
    for (auto& b : length) {
      b = static_cast<std::uint8_t>(n & 0xff);
      n >>= 8;
    }
    h.update(std::as_bytes(std::span(length)));
    h.update(*part);
  }
  return h.finish_hex();
}

std::vector<fs::path> paths(const fs::path& root, const std::optional<fs::path>& just_checked) {
  struct Entry {
    fs::path path;
    std::int64_t modified;  // nanoseconds since the epoch
    std::size_t listed;     // position in the listing, for ties
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    if (!hex_name(name)) continue;
    std::error_code fe;
    if (!fs::is_regular_file(entry.path() / "Restore" / "BuildManifest.plist", fe)) continue;
    // The entry's own time (a link is not followed); unreadable sorts last.
    struct stat st {};
    std::int64_t modified = std::numeric_limits<std::int64_t>::min();
    if (::lstat(entry.path().c_str(), &st) == 0) {
      modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    entries.push_back({entry.path(), modified, entries.size()});
  }
  // Newest first; equal times keep the listing's order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.listed < b.listed;
  });
  std::vector<fs::path> out;
  for (auto& e : entries) {
    // A folder is served only when its content is what its name promises: a
    // folder that lost a file, or whose file was changed behind our back, is
    // passed over until an import of the image repairs it.
    if (just_checked && e.path == *just_checked) {
      out.push_back(std::move(e.path));
      continue;
    }
    auto image = streamed_name(e.path);
    if (!image) {
      TOV_DEBUG(kTarget, "cached image does not load", {"path", e.path.string()}, {"error", image.error().debug()});
      continue;
    }
    if (!platform::digest::hex_equal(image->name, e.path.filename().string())) {
      TOV_WARN(kTarget, "cached image does not match its name", {"path", e.path.string()});
      continue;
    }
    out.push_back(std::move(e.path));
  }
  return out;
}

std::vector<fs::path> paths(const DataDir& data_dir, const std::optional<fs::path>& just_checked) {
  auto root = cache_root(data_dir);
  if (!root) return {};
  return paths(*root, just_checked);
}

std::expected<void, ErrorReport> write_new_or_verify(const fs::path& path, platform::ByteSpan bytes) {
  const fs::path parent = path.parent_path();
  if (auto made = make_parent(parent); !made) return made;
  for (int round = 0; round < 2; ++round) {
    std::optional<int> read_error;
    switch (compare_existing(path, bytes, read_error)) {
      case Existing::same: return {};
      case Existing::not_regular:
        return std::unexpected(
            ErrorReport{kConflict, fmt::format("A different file already exists at {}.", path.string()), kConflictHint,
                        false});
      case Existing::differs: {
        // Final names are only ever given to whole, flushed files, so other
        // bytes here were damaged after they were written. The folder's name
        // says what they must be: put the right ones in their place.
        TOV_WARN(kTarget, "repairing a damaged cached file", {"path", path.string()});
        auto temp = write_temp(path, bytes);
        if (!temp) return std::unexpected(std::move(temp.error()));
        if (::rename(temp->c_str(), path.c_str()) != 0) {
          const int error = errno;
          ::unlink(temp->c_str());
          return std::unexpected(stored_at(path, os_text(error)));
        }
        sync_dir(parent);
        return {};
      }
      case Existing::none: break;
    }
    if (read_error) return std::unexpected(stored_at(path, os_text(*read_error)));

    auto temp = write_temp(path, bytes);
    if (!temp) return std::unexpected(std::move(temp.error()));
    const int moved = move_no_replace(*temp, path);
    if (moved != 0) ::unlink(temp->c_str());
    if (moved == EEXIST) continue;  // another writer placed it first: compare with theirs
    if (moved != 0) return std::unexpected(stored_at(path, os_text(moved)));
    sync_dir(parent);
    return {};
  }
  return std::unexpected(stored_at(path, "another writer keeps changing the file"));
}

std::expected<fs::path, ErrorReport> import_blocking(const fs::path& source, const fs::path& root) {
  if (auto checked = check_source(source); !checked) {
    auto report = std::move(checked.error());
    report.hint = kImportHint;
    return std::unexpected(std::move(report));
  }
  auto copied = copy_in(source, root);
  if (!copied && copied.error().kind == kUnreadable) copied.error().hint = kImportHint;
  return copied;
}

std::optional<std::string> build_of(const fs::path& folder) {
  auto manifest = ddi::read(folder / "Restore" / "BuildManifest.plist");
  if (!manifest) return std::nullopt;
  auto parsed = platform::plist::parse(*manifest);
  if (!parsed) return std::nullopt;
  const auto* build = parsed->find("ProductBuildVersion");
  if (build == nullptr || build->as_string() == nullptr || build->as_string()->empty()) return std::nullopt;
  return std::string(*build->as_string());
}

std::expected<fs::path, ErrorReport> adopt_blocking(const fs::path& staged, const fs::path& root) {
  // A downloaded build is read in blocks, never whole: its image may be
  // hundreds of MiB, and the files are moved, not copied.
  auto named = streamed_name(staged);
  if (!named) return std::unexpected(ErrorReport::from(named.error()));
  const fs::path folder = root / named->name;
  const fs::path files[3] = {"BuildManifest.plist", named->image_path, named->trust_cache_path};
  for (const auto& relative : files) {
    if (auto done = place_file(folder / "Restore" / relative, staged / "Restore" / relative); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // The placed copy must read back as the same image.
  auto copy = streamed_name(folder);
  if (!copy) return std::unexpected(ErrorReport::from(copy.error()));
  if (copy->name != named->name) {
    return std::unexpected(ErrorReport{kConflict, fmt::format("A different file already exists at {}.", folder.string()),
                                       kConflictHint, false});
  }
  return folder;
}

}  // namespace morvane_app::ddi_cache

/*
 * Turns the path of a tile request into an archive and tile coordinates, and opens archives for
 * reading. route() only parses text and touches no file. Readers::get() takes a path that is
 * already canonical and hands files_ a loader, which opens the file through open_canonical() and
 * builds a reader on the descriptor.
 */
#include "morvane_app/tiles/tiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <limits>

#include "platform/log/log.hpp"

namespace morvane_app::tiles {
namespace {

constexpr std::string_view kTarget = "morvane_app::tiles";

// Accepts one leading plus sign, so "+5" gives 5, while "-5", "++5" and an empty string give
// nullopt. A value too large for T, such as 256 for uint8_t, is refused by from_chars.
template <typename T>
std::optional<T> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// For "/maps/a.pmtiles/3/4/2.mvt" the archive is "/maps/a.pmtiles" and z, x, y are 3, 4, 2.
// Exactly two slashes must separate the numbers.
std::optional<TileAddress> route(std::string_view decoded) {
  constexpr std::string_view kArchiveEnd = ".pmtiles/";
  // The last match counts, so a directory whose own name ends in .pmtiles stays part of the
  // archive path.
  const auto at = decoded.rfind(kArchiveEnd);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = decoded.substr(at + kArchiveEnd.size());
  if (rest.size() <= 3 || !(rest.ends_with(".mvt") || rest.ends_with(".pbf"))) return std::nullopt;
  rest.remove_suffix(4);
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('/', first + 1);
  if (second == std::string_view::npos || rest.find('/', second + 1) != std::string_view::npos) return std::nullopt;
  auto z = decimal<std::uint8_t>(rest.substr(0, first));
  auto x = decimal<std::uint32_t>(rest.substr(first + 1, second - first - 1));
  auto y = decimal<std::uint32_t>(rest.substr(second + 1));
  if (!z || !x || !y) return std::nullopt;
  // The length less one drops the slash that kArchiveEnd includes.
  return TileAddress{decoded.substr(0, at + kArchiveEnd.size() - 1), *z, *x, *y};
}

// On success the caller owns the descriptor; on failure the error is an errno value.
std::expected<int, int> open_canonical(const std::filesystem::path& canonical) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // A symlink in any component makes the open fail, so a path changed after it was made canonical
  // is not followed elsewhere.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, canonical.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before 5.6: at least the last component is not followed.
    fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  }
  if (fd < 0) return std::unexpected(errno);
  // Opening a directory read-only succeeds, so the file type has to be checked on the open
  // descriptor.
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = S_ISREG(st.st_mode) ? errno : EISDIR;
    ::close(static_cast<int>(fd));
    return std::unexpected(code);
  }
  return static_cast<int>(fd);
}

std::expected<std::shared_ptr<const platform::pmtiles::Reader>, platform::pmtiles::Error> Readers::get(
    const std::filesystem::path& canonical) {
  return files_.get(canonical, [](const std::filesystem::path& path)
                                   -> std::expected<std::shared_ptr<const platform::pmtiles::Reader>,
                                                    platform::pmtiles::Error> {
    auto fd = open_canonical(path);
    // The errno value becomes text here, because callers of get() see only the pmtiles error type.
    if (!fd) return std::unexpected(platform::pmtiles::Error(platform::pmtiles::Error::Kind::io, std::strerror(fd.error())));
    auto reader = platform::pmtiles::Reader::from_fd(*fd);
    if (!reader) return std::unexpected(reader.error());
    TOV_DEBUG(kTarget, "pack mapped for tile reads", {"pack", path.string()});
    return std::shared_ptr<const platform::pmtiles::Reader>(std::move(*reader));
  });
}

}  // namespace morvane_app::tiles

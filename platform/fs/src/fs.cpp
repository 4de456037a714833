#include "platform/fs/fs.hpp"

#include "platform/fs/fd.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace platform::fs {

namespace {

std::unexpected<Error> fail(Error::Kind kind, int code, const std::filesystem::path& path) {
  return std::unexpected(Error{kind, code, path});
}

// 64 random bits for the temporary name: with O_EXCL a clash only costs a
// retry, but a predictable name would let another local user pre-create it.
std::string random_suffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static std::atomic<std::uint64_t> counter{0};
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(0x9e3779b97f4a7c15ULL);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 16; ++i) out[i] = kHex[(bits >> (4 * i)) & 0xf];
  return out;
}


// Reads a regular file of at most `max_bytes` into a byte or char container.
template <typename Container>
std::expected<Container, Error> read_whole(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a FIFO cannot hang; it is refused below, and
  // regular files ignore the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(Error::Kind::open, errno, path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::Kind::read, errno, path);
  if (!S_ISREG(st.st_mode)) return fail(Error::Kind::not_regular, 0, path);
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(Error::Kind::too_large, 0, path);
  }
  // One byte past the cap is enough to tell that the file grew beyond it.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  Container out;
  // The size is a hint only (the file may change under us): read until end
  // of file, one byte past the cap at most to notice growth.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used >= limit) return fail(Error::Kind::too_large, 0, path);
      out.resize(std::min(limit, std::max<std::size_t>(used * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Kind::read, errno, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return fail(Error::Kind::too_large, 0, path);
  out.resize(used);
  return out;
}

}  // namespace

std::string_view Error::message() const {
  switch (kind) {
    case Kind::open: return "could not open the file";
    case Kind::read: return "could not read the file";
    case Kind::write: return "could not write the file";
    case Kind::sync: return "could not flush the file to disk";
    case Kind::rename: return "could not replace the file";
    case Kind::too_large: return "the file is too large";
    case Kind::not_regular: return "not a regular file";
  }
  return "file error";
}

std::string Error::describe() const {
  std::string out(message());
  if (code != 0) {
    out += ": ";
    out += std::system_category().message(code);
  }
  return out;
}

std::expected<void, Error> write_atomic(const std::filesystem::path& path, ByteSpan bytes) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return fail(Error::Kind::open, EISDIR, path);
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  // Keep the permission bits of the file we replace: someone who made it
  // private meant it to stay so. A new file gets 0644 less the umask, like
  // any file the user creates.
  std::optional<mode_t> keep_mode;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;

  std::filesystem::path temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / ("." + name.string() + ".tmp-" + random_suffix());
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (raw < 0 && errno != EEXIST) return fail(Error::Kind::open, errno, path);
  }
  if (raw < 0) return fail(Error::Kind::open, EEXIST, path);
  Fd fd(raw);

  auto abandon = [&](Error::Kind kind, int code) {
    if (fd.get() >= 0) (void)fd.close();  // the write already failed; its error is the one to report
    ::unlink(temp.c_str());
    return fail(kind, code, path);
  };

  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return abandon(Error::Kind::write, errno);
  if (!write_all(fd.get(), bytes)) return abandon(Error::Kind::write, errno);
  if (::fsync(fd.get()) != 0) return abandon(Error::Kind::sync, errno);
  if (!fd.close()) return abandon(Error::Kind::write, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(Error::Kind::rename, errno);

  // The new content is in place; make the rename durable too. File systems
  // that cannot sync a directory say EINVAL, which leaves nothing to do.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return fail(Error::Kind::sync, errno, path);
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) return fail(Error::Kind::sync, errno, path);
  return {};
}

std::expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view text) {
  return write_atomic(path, as_bytes(text));
}

std::expected<Bytes, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_whole<Bytes>(path, max_bytes);
}

std::expected<std::string, Error> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_whole<std::string>(path, max_bytes);
}

bool write_all(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform::fs

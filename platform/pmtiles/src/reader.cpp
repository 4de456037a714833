// The I/O half: one archive on disk, read with pread, with a bounded cache
// of decoded directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/pmtiles/pmtiles.hpp"

namespace platform::pmtiles {
namespace {

Error io_error(std::string what, int code) { return Error(Error::Kind::io, fmt::format("{}: {}", what, std::strerror(code))); }

// Index of the last of `n` ascending values at `base` not above `id`; the
// first must not be above it. A branch-free halving search.
std::size_t last_not_above(const std::uint64_t* base, std::size_t n, std::uint64_t id) {
  const std::uint64_t* at = base;
  while (n > 1) {
    const std::size_t half = n / 2;
    // Marked unpredictable so that the compiler selects without a branch: a
    // mispredicted branch per step costs more than the step.
    at = __builtin_unpredictable(at[half] <= id) ? at + half : at;
    n -= half;
  }
  return static_cast<std::size_t>(at - base);
}

// Asks for every cache line of `bytes` at `at`, without waiting for them.
void prefetch(const void* at, std::size_t bytes) {
  constexpr std::uintptr_t kLine = 64;
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  for (std::uintptr_t line = start & ~(kLine - 1); line < start + bytes; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// `find_tile` over the separate id arrays: the block, then the last id in it
// not above `id`.
template <typename D>
std::optional<Entry> find_in(const D& dir, std::uint64_t id, std::size_t block_ids) {
  const std::size_t n = dir.ids.size();
  if (n == 0 || dir.ids[0] > id) return std::nullopt;
  const std::size_t block = last_not_above(dir.blocks.data(), dir.blocks.size(), id);
  const std::size_t first = block * block_ids;
  const std::size_t count = std::min(block_ids, n - first);
  // The block's ids and places, asked of memory at once (the search below
  // would otherwise wait for each in turn).
  prefetch(dir.ids.data() + first, count * sizeof(dir.ids[0]));
  prefetch(dir.places.data() + first, count * sizeof(dir.places[0]));
  const std::size_t at = first + last_not_above(dir.ids.data() + first, count, id);
  const auto& p = dir.places[at];
  const Entry e{dir.ids[at], p.offset, p.length, p.run_length};
  if (e.tile_id == id || e.run_length == 0 || id - e.tile_id < e.run_length) return e;
  return std::nullopt;
}

bool section_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
  return offset <= file_size && length <= file_size - offset;
}

}  // namespace

// Least recently used first out, counted in decoded bytes. Keys are the
// directory's offset in the file (directories never overlap, so the offset
// alone names one) together with its length.
struct Reader::Cache {
  struct Key {
    std::uint64_t offset;
    std::uint64_t length;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.offset * 31 + k.length); }
  };
  using Dir = std::shared_ptr<const Reader::Directory>;
  struct Slot {
    Key key;
    Dir dir;
    std::size_t bytes;
  };

  explicit Cache(std::size_t budget) : budget(budget) {}

  static std::size_t bytes_of(const Reader::Directory& dir) {
    return dir.ids.size() * (sizeof(Reader::Place) + sizeof(std::uint64_t)) +
           dir.blocks.size() * sizeof(std::uint64_t) + sizeof(Slot);
  }

  // Takes `key` out of the cache for good, its size out of the budget: the
  // caller keeps that directory itself. False when it is not cached.
  bool pin(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return false;
    used -= it->second->bytes;
    budget -= it->second->bytes;
    pinned += it->second->bytes;
    order.erase(it->second);
    index.erase(it);
    return true;
  }

  Dir find(const Key& key) {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    if (it->second != order.begin()) order.splice(order.begin(), order, it->second);
    return it->second->dir;
  }

  void insert(const Key& key, Dir dir) {
    const std::size_t bytes = bytes_of(*dir);
    std::lock_guard lock(mutex);
    if (bytes > budget) return;  // a directory larger than the whole budget is decoded per use
    if (index.contains(key)) return;  // another thread decoded it meanwhile
    order.push_front(Slot{key, std::move(dir), bytes});
    index.emplace(key, order.begin());
    used += bytes;
    while (used > budget) {
      used -= order.back().bytes;
      index.erase(order.back().key);
      order.pop_back();
    }
  }

  std::size_t budget;
  mutable std::mutex mutex;
  std::list<Slot> order;  // most recently used first
  std::unordered_map<Key, std::list<Slot>::iterator, KeyHash> index;
  std::size_t used = 0;
  std::size_t pinned = 0;  // bytes of the root directory the reader holds itself
};

std::expected<void, Error> read_exact_at(int fd, std::span<std::byte> buffer, std::uint64_t offset) {
  // One pread is limited to what the kernel moves at once; larger buffers
  // take several.
  constexpr std::size_t kMaxRead = 0x7fffffff;
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(Error(Error::Kind::io, "offset beyond what the system can read"));
    }
    const std::size_t want = std::min(buffer.size() - done, kMaxRead);
    const ssize_t n = ::pread(fd, buffer.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", errno));
    }
    if (n == 0) return std::unexpected(Error(Error::Kind::io, "unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Reader::Reader(int fd, Header header, std::uint64_t file_size, ReaderOptions options)
    : fd_(fd), header_(header), file_size_(file_size), cache_(std::make_unique<Cache>(options.cache_bytes)) {}

Reader::~Reader() { ::close(fd_); }

std::expected<std::shared_ptr<Reader>, Error> Reader::open(const std::filesystem::path& path, ReaderOptions options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("open", errno));
  return from_fd(fd, options);
}

std::expected<std::shared_ptr<Reader>, Error> Reader::from_fd(int fd, ReaderOptions options) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(io_error("stat", code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(Error(Error::Kind::io, "not a regular file"));
  }
  // Owned from here on: the destructor closes it on every path.
  std::shared_ptr<Reader> reader(new Reader(fd, Header{}, static_cast<std::uint64_t>(st.st_size), options));
  reader->identity_ = Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};

  std::byte raw[kHeaderBytes];
  if (auto r = read_exact_at(fd, raw, 0); !r) return std::unexpected(r.error());
  auto header = decode_header(ByteSpan(raw, kHeaderBytes));
  if (!header) return std::unexpected(header.error());
  const auto& h = *header;
  const std::uint64_t size = reader->file_size_;
  if (h.root_length == 0 || h.root_length > kMaxRootBytes || !section_fits(h.root_offset, h.root_length, size)) {
    return std::unexpected(Error(Error::Kind::header, "root directory outside the file"));
  }
  if (!section_fits(h.leaf_offset, h.leaf_length, size)) {
    return std::unexpected(Error(Error::Kind::header, "leaf directories outside the file"));
  }
  if (!section_fits(h.tile_data_offset, h.tile_data_length, size)) {
    return std::unexpected(Error(Error::Kind::header, "tile data outside the file"));
  }
  const auto internal = static_cast<Compression>(h.internal_compression);
  if (internal != Compression::none && internal != Compression::gzip && internal != Compression::brotli) {
    return std::unexpected(Error(Error::Kind::compression, fmt::format("directory compression {}", h.internal_compression)));
  }
  reader->header_ = h;
  // The root must decode now: a file that is not an archive fails at open,
  // not at its first tile.
  auto root = reader->directory(h.root_offset, h.root_length);
  if (!root) return std::unexpected(root.error());
  // Every tile starts at the root: the reader holds it itself, out of the
  // cache's turnover (and its size out of the cache's budget), so a tile
  // costs no cache look-up for it. A root larger than the budget was not
  // cached, and is then decoded per use as before.
  if (reader->cache_->pin(Cache::Key{h.root_offset, h.root_length})) reader->root_ = std::move(*root);
  return reader;
}

bool Reader::same_file(const std::filesystem::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const Identity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  return now == identity_;
}

std::expected<Bytes, Error> Reader::read_at(std::uint64_t offset, std::uint64_t length) const {
  if (!section_fits(offset, length, file_size_)) return std::unexpected(Error(Error::Kind::directory, "entry outside the file"));
  Bytes out(static_cast<std::size_t>(length));
  if (auto r = read_exact_at(fd_, out, offset); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::shared_ptr<const Reader::Directory>, Error> Reader::directory(std::uint64_t offset,
                                                                                  std::uint64_t length) const {
  const Cache::Key key{offset, length};
  if (auto hit = cache_->find(key)) return hit;
  // Stored directories are never larger than their decompressed form allows.
  if (length > kMaxDirectoryBytes) return std::unexpected(Error(Error::Kind::too_large, "directory over its cap"));
  auto stored = read_at(offset, length);
  if (!stored) return std::unexpected(stored.error());
  auto plain = decompress(static_cast<Compression>(header_.internal_compression), *stored, kMaxDirectoryBytes);
  if (!plain) return std::unexpected(plain.error());
  auto entries = decode_directory(*plain);
  if (!entries) return std::unexpected(entries.error());
  auto built = std::make_shared<Directory>();
  built->ids.reserve(entries->size());
  built->places.reserve(entries->size());
  for (const auto& e : *entries) {
    built->ids.push_back(e.tile_id);
    built->places.push_back(Place{e.offset, e.length, e.run_length});
  }
  built->blocks.reserve((entries->size() + kIdBlock - 1) / kIdBlock);
  for (std::size_t i = 0; i < built->ids.size(); i += kIdBlock) built->blocks.push_back(built->ids[i]);
  std::shared_ptr<const Directory> dir = std::move(built);
  cache_->insert(key, dir);
  return dir;
}

std::expected<std::optional<Bytes>, Error> Reader::tile(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  auto id = zxy_to_tile_id(z, x, y);
  if (!id) return std::unexpected(id.error());
  std::uint64_t dir_offset = header_.root_offset;
  std::uint64_t dir_length = header_.root_length;
  for (int depth = 0; depth < kMaxDirectoryDepth; ++depth) {
    std::shared_ptr<const Directory> held;  // a cached directory, kept while in use
    const Directory* dir = nullptr;
    if (depth == 0 && root_) {
      dir = root_.get();
    } else {
      auto got = directory(dir_offset, dir_length);
      if (!got) return std::unexpected(got.error());
      held = std::move(*got);
      dir = held.get();
    }
    auto entry = find_in(*dir, *id, kIdBlock);
    if (!entry) return std::optional<Bytes>();
    if (entry->run_length > 0) {
      if (entry->length > kMaxTileBytes) return std::unexpected(Error(Error::Kind::too_large, "tile over its cap"));
      if (entry->offset > header_.tile_data_length ||
          entry->length > header_.tile_data_length - entry->offset) {
        return std::unexpected(Error(Error::Kind::directory, "tile outside the tile data"));
      }
      auto stored = read_at(header_.tile_data_offset + entry->offset, entry->length);
      if (!stored) return std::unexpected(stored.error());
      const auto compression = static_cast<Compression>(header_.tile_compression);
      // Stored as they are: the bytes read are the answer (no second copy).
      if (compression == Compression::none) return std::optional<Bytes>(std::move(*stored));
      auto plain = decompress(compression, *stored, kMaxTileBytes);
      if (!plain) return std::unexpected(plain.error());
      return std::optional<Bytes>(std::move(*plain));
    }
    if (entry->offset > header_.leaf_length || entry->length > header_.leaf_length - entry->offset) {
      return std::unexpected(Error(Error::Kind::directory, "leaf outside the leaf section"));
    }
    dir_offset = header_.leaf_offset + entry->offset;
    dir_length = entry->length;
  }
  return std::unexpected(Error(Error::Kind::directory, "leaf directories nest too deep"));
}

std::size_t Reader::cached_directories() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->index.size() + (root_ ? 1 : 0);
}

std::size_t Reader::cached_bytes() const {
  std::lock_guard lock(cache_->mutex);
  return cache_->used + cache_->pinned;
}

}  // namespace platform::pmtiles

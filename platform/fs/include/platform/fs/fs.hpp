// Whole-file reads and writes for the files the app keeps on disk (settings,
// ledgers, queues, known devices).
//
// `write_atomic` never leaves half a file: the bytes go to a temporary file
// in the same folder, which is flushed to disk and then renamed over the
// target, and the folder is flushed so the rename itself survives a power
// cut. Readers see either the old content or the new, never a mix. A process
// killed between creating and renaming the temporary file leaves that file
// behind (named ".<target name>.tmp-<random>"), but never touches the target.
//
// `read_file` refuses a file larger than the caller's cap before reading it,
// so a corrupt or hostile file cannot make us allocate without bound.
//
// All functions are blocking (run them on the blocking pool from async code)
// and safe to call from any thread; two concurrent writers of one target
// each replace it whole, the last rename wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"

namespace platform::fs {

class Error {
 public:
  enum class Kind : std::uint8_t {
    open,         // the file (or the temporary file) could not be opened or created
    read,         // reading failed
    write,        // writing the temporary file failed (disk full, quota, I/O error)
    sync,         // flushing the file or its folder to disk failed
    rename,       // the temporary file could not replace the target
    too_large,    // the file is larger than the reader's cap
    not_regular,  // the path names a directory, device or pipe, not a file
  };

  Kind kind = Kind::open;
  int code = 0;  // the errno value; 0 for too_large and not_regular
  std::filesystem::path path;

  // The fixed text of the kind: "could not write the file", ...
  [[nodiscard]] std::string_view message() const;
  // The message and the system's text for `code`: "could not replace the
  // file: Is a directory". The path is left to the caller's log fields.
  [[nodiscard]] std::string describe() const;
};

// Replaces the content of `path` with `bytes`, atomically (see above). A new
// file gets mode 0644 (less the process umask); an existing file keeps its
// permission bits (not its owner). The folder must exist. On failure the
// target is untouched and no temporary file is left behind, with one
// exception: a `sync` error from flushing the folder comes after the rename,
// so the new content is in place but may not survive a power cut. A symbolic
// link at `path` is replaced by the file, not followed.
[[nodiscard]] std::expected<void, Error> write_atomic(const std::filesystem::path& path, ByteSpan bytes);
[[nodiscard]] std::expected<void, Error> write_atomic(const std::filesystem::path& path, std::string_view text);

// Reads a whole regular file of at most `max_bytes` bytes. A larger file is
// refused with `too_large` before anything is read (and so is one that grows
// beyond the cap while it is read).
[[nodiscard]] std::expected<Bytes, Error> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same, as text (the bytes as they are; no encoding check).
[[nodiscard]] std::expected<std::string, Error> read_text(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `bytes` to `fd`, retrying short writes and EINTR. False with
// `errno` set on failure (EIO for a write that accepts nothing).
[[nodiscard]] bool write_all(int fd, ByteSpan bytes);

}  // namespace platform::fs

// The device byte stream.
//
// `ReadWrite` is an owned, asynchronous, bidirectional byte stream: a socket to
// the multiplexer (which becomes the pipe to a phone port after Connect), a
// TLS session over another `ReadWrite`, or a stream of the tunnel's TCP stack.
// It is always held as a `BoxedReadWrite` and can be moved between tasks.
//
// Every operation returns an `asio::awaitable` that runs on the awaiting
// task's executor; failures come back as `IoError` values, never exceptions.
//
// Concurrency: at most one read and at most one write (or flush, or shutdown)
// may be outstanding at a time. A read and a write may be outstanding together
// (a reader task beside a writer) provided both tasks run on the same strand;
// implementations rely on that and keep no locks.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"

namespace corvex::core {

template <typename T>
using IoResult = std::expected<T, IoError>;

class ReadWrite {
 public:
  ReadWrite() = default;
  ReadWrite(const ReadWrite&) = delete;
  ReadWrite& operator=(const ReadWrite&) = delete;
  virtual ~ReadWrite() = default;

  // Reads at least one byte into `buffer` and returns how many; 0 means the
  // peer ended the stream (or `buffer` is empty).
  [[nodiscard]] virtual asio::awaitable<IoResult<std::size_t>> read(std::span<std::byte> buffer) = 0;

  // Writes some of `buffer` and returns how many bytes were accepted; 0 for a
  // non-empty buffer means the stream cannot take more (see `write_all`).
  [[nodiscard]] virtual asio::awaitable<IoResult<std::size_t>> write(std::span<const std::byte> buffer) = 0;

  // Pushes out whatever the stream buffers.
  [[nodiscard]] virtual asio::awaitable<IoResult<void>> flush() = 0;

  // Ends the sending direction (for TLS: sends close_notify first).
  [[nodiscard]] virtual asio::awaitable<IoResult<void>> shutdown() = 0;

  // Writes from several buffers in order; the default writes the first
  // non-empty one. Returns the bytes accepted.
  [[nodiscard]] virtual asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::byte>> buffers);

  // Whether `write_vectored` is better than several `write` calls.
  [[nodiscard]] virtual bool is_write_vectored() const { return false; }

  // A readable description for logs and debugging (no secrets).
  [[nodiscard]] virtual std::string describe() const = 0;
};

using BoxedReadWrite = std::unique_ptr<ReadWrite>;

// Reads exactly `buffer.size()` bytes; the end of the stream before that is
// an `UnexpectedEof` error with the text "early eof".
[[nodiscard]] asio::awaitable<IoResult<void>> read_exact(ReadWrite& stream, std::span<std::byte> buffer);

// Writes every byte of `buffer`, repeating partial writes; a write that
// accepts 0 bytes fails with a `WriteZero` error.
[[nodiscard]] asio::awaitable<IoResult<void>> write_all(ReadWrite& stream, std::span<const std::byte> buffer);

}  // namespace corvex::core

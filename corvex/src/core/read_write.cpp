/*
 * Builds whole-buffer transfers and a default gathered write on top of a stream's partial read and
 * write calls.
 */
#include "corvex/core/read_write.hpp"

namespace corvex::core {

// Writes at most the first non-empty buffer, so callers must use the returned count and continue
// from there.
asio::awaitable<IoResult<std::size_t>> ReadWrite::write_vectored(std::span<const std::span<const std::byte>> buffers) {
  for (auto b : buffers) {
    if (!b.empty()) co_return co_await write(b);
  }
  co_return std::size_t{0};
}

asio::awaitable<IoResult<void>> read_exact(ReadWrite& stream, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await stream.read(buffer.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Zero bytes for a non-empty buffer means the stream ended; without this check the loop would
    // never finish.
    if (*n == 0) co_return std::unexpected(IoError::early_eof());
    done += *n;
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> write_all(ReadWrite& stream, std::span<const std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await stream.write(buffer.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A write that makes no progress would likewise repeat forever.
    if (*n == 0) co_return std::unexpected(IoError::write_zero());
    done += *n;
  }
  co_return IoResult<void>{};
}

}  // namespace corvex::core

// A service reply as read from the phone: the input is the byte stream that
// follows the connection (length, body, possibly more frames).
#include <cstddef>
#include <cstdint>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "corvex/connection/corvex.hpp"

namespace {

// Feeds the fuzz input to a connection object through an in-memory transport and reads property
// lists from it in one coroutine. Reads consume the input front to back through a shared position,
// while writes are discarded.
class BytesStream final : public corvex::core::ReadWrite {
 public:
  explicit BytesStream(platform::ByteSpan data) : data_(data) {}
  asio::awaitable<corvex::core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    // Clamping to what is left makes reads short near the end: 10 bytes read through a 4-byte
    // buffer give 4, 4, 2, then 0 on every later call.
    auto n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<corvex::core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    // Reports the whole buffer as written, so a sender never has to retry.
    co_return buffer.size();
  }
  asio::awaitable<corvex::core::IoResult<void>> flush() override { co_return corvex::core::IoResult<void>{}; }
  asio::awaitable<corvex::core::IoResult<void>> shutdown() override { co_return corvex::core::IoResult<void>{}; }
  std::string describe() const override { return "fuzz input"; }

 private:
  platform::ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ByteSpan bytes(reinterpret_cast<const std::byte*>(data), size);
  asio::io_context io;
  asio::co_spawn(
      io,
      [bytes]() -> asio::awaitable<void> {
        corvex::connection::Corvex c(std::make_unique<BytesStream>(bytes), "fuzz");
        for (int i = 0; i < 4; ++i) {
          auto r = co_await c.read_plist();
          // Other errors keep the loop going, so bytes after a rejected frame are still tried, up
          // to four reads.
          if (!r && r.error().kind() == corvex::core::CorvexError::Kind::Socket) break;
        }
      },
      asio::detached);
  // The coroutine runs inside this call, while `data` is still valid.
  io.run();
  return 0;
}

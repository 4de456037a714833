#include "corvex/core/socket_stream.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvex::core {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads and writes try the socket first and wait for readiness only when it
// would block. An asynchronous read or write that the socket could serve at
// once still completes through the io_context's queue, which wakes another
// thread to resume the caller; on a busy stream (the tunnel) that hop is
// most of the cost of a segment.
template <typename Socket>
class SocketStream final : public ReadWrite {
 public:
  SocketStream(Socket socket, std::string description)
      : socket_(std::move(socket)), description_(std::move(description)) {
    std::error_code ec;
    (void)socket_.non_blocking(true, ec);  // without it every call simply waits first
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    co_return co_await attempt(Socket::wait_read, [&](std::error_code& ec) {
      return socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    });
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    co_return co_await attempt(Socket::wait_write, [&](std::error_code& ec) {
      return socket_.write_some(asio::buffer(buffer.data(), buffer.size()), ec);
    });
  }

  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::byte>> buffers) override {
    std::vector<asio::const_buffer> seq;
    seq.reserve(buffers.size());
    for (auto b : buffers) seq.emplace_back(b.data(), b.size());
    if (asio::buffer_size(seq) == 0) co_return std::size_t{0};
    co_return co_await attempt(Socket::wait_write, [&](std::error_code& ec) { return socket_.write_some(seq, ec); });
  }

  bool is_write_vectored() const override { return true; }

  // The kernel sends what we write at once; there is nothing to push.
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }

  asio::awaitable<IoResult<void>> shutdown() override {
    std::error_code ec;
    (void)socket_.shutdown(Socket::shutdown_send, ec);  // the outcome is in `ec`
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(IoError::from_code(ec));
    co_return IoResult<void>{};
  }

  std::string describe() const override { return description_; }

 private:
  // Runs `op` until it moves bytes or fails, waiting for `direction` while
  // it would block. The end of the stream reads as 0.
  template <typename Op>
  asio::awaitable<IoResult<std::size_t>> attempt(typename Socket::wait_type direction, Op op) {
    for (;;) {
      std::error_code ec;
      auto n = op(ec);
      if (!ec) co_return n;
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return std::unexpected(IoError::from_code(ec));
      }
      auto [wait_ec] = co_await socket_.async_wait(direction, use_tuple);
      if (wait_ec) co_return std::unexpected(IoError::from_code(wait_ec));
    }
  }

  Socket socket_;
  std::string description_;
};

}  // namespace

BoxedReadWrite make_unix_stream(asio::local::stream_protocol::socket socket) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  auto description = fmt::format("unix stream to {}", ec ? std::string("?") : peer.path());
  return std::make_unique<SocketStream<asio::local::stream_protocol::socket>>(std::move(socket),
                                                                              std::move(description));
}

BoxedReadWrite make_tcp_stream(asio::ip::tcp::socket socket) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  auto description =
      ec ? std::string("tcp stream") : fmt::format("tcp stream to {}:{}", peer.address().to_string(), peer.port());
  return std::make_unique<SocketStream<asio::ip::tcp::socket>>(std::move(socket), std::move(description));
}

}  // namespace corvex::core

#include "corvex/socket_stream.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvex {
namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

template <typename Socket>
class SocketStream final : public ReadWrite {
 public:
  SocketStream(Socket socket, std::string description)
      : socket_(std::move(socket)), description_(std::move(description)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(IoError::from_code(ec));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec) co_return std::unexpected(IoError::from_code(ec));
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::byte>> buffers) override {
    std::vector<asio::const_buffer> seq;
    seq.reserve(buffers.size());
    for (auto b : buffers) seq.emplace_back(b.data(), b.size());
    if (asio::buffer_size(seq) == 0) co_return std::size_t{0};
    auto [ec, n] = co_await socket_.async_write_some(seq, use_tuple);
    if (ec) co_return std::unexpected(IoError::from_code(ec));
    co_return n;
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

}  // namespace corvex

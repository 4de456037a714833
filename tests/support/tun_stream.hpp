// Test support: the TUN device itself as the stack's tunnel stream, with no
// bridge thread in between. A read returns one packet (a TUN read never
// returns more); a write takes back-to-back packets and hands each to the
// device in a write of its own, as a TUN device wants them. This is the
// shape of the real tunnel (one descriptor the stack reads and writes
// itself), so it measures the stack rather than a test bridge.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/core/read_write.hpp"
#include "netns.hpp"

namespace tovtest {

class TunStream final : public corvex::core::ReadWrite {
 public:
  // Takes a duplicate of `tun_fd`; the namespace keeps its own descriptor.
  TunStream(const asio::any_io_executor& executor, int tun_fd) : fd_(executor, ::fcntl(tun_fd, F_DUPFD_CLOEXEC, 0)) {
    fd_.non_blocking(true);
  }

  asio::awaitable<corvex::core::IoResult<std::size_t>> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      auto n = ::read(fd_.native_handle(), buffer.data(), buffer.size());
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n == 0) co_return std::size_t{0};
      if (errno != EAGAIN && errno != EINTR) co_return std::unexpected(error_from_errno());
      auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
      if (ec) co_return std::unexpected(corvex::core::IoError::from_code(ec));
    }
  }

  // Accepts whole packets only; a trailing partial packet is left for the
  // caller's next write (the stack always writes whole ones).
  asio::awaitable<corvex::core::IoResult<std::size_t>> write(std::span<const std::byte> buffer) override {
    std::size_t at = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(buffer.data());
    while (at < buffer.size()) {
      auto len = test_packet_length(p + at, buffer.size() - at);
      if (!len || *len > buffer.size() - at) break;
      if (*len == 0) {
        co_return std::unexpected(corvex::core::IoError::with_kind(corvex::core::IoError::Kind::InvalidData, "not a packet"));
      }
      // A TUN device takes a packet whole or not at all, and never blocks.
      if (::write(fd_.native_handle(), p + at, *len) < 0 && errno != EAGAIN) {
        co_return std::unexpected(error_from_errno());
      }
      at += *len;
    }
    if (at == 0 && !buffer.empty()) {
      co_return std::unexpected(corvex::core::IoError::with_kind(corvex::core::IoError::Kind::InvalidData, "partial packet"));
    }
    co_return at;
  }

  asio::awaitable<corvex::core::IoResult<void>> flush() override { co_return corvex::core::IoResult<void>{}; }
  asio::awaitable<corvex::core::IoResult<void>> shutdown() override { co_return corvex::core::IoResult<void>{}; }
  std::string describe() const override { return "tun device"; }

 private:
  static constexpr auto kUseTuple = asio::experimental::as_tuple(asio::use_awaitable);
  static corvex::core::IoError error_from_errno() {
    return corvex::core::IoError::from_code(std::error_code(errno, std::generic_category()));
  }

  asio::posix::stream_descriptor fd_;
};

}  // namespace tovtest

// The interface of anything that opens TCP streams to ports of the phone
// inside the CoreDevice tunnel. The handle of a running user-space TCP stack
// implements it (corvex/tcp/stack.hpp); the service-discovery handshake and
// the instruments connection are opened through it.
#pragma once

#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"

namespace corvex::provider {

class RsdProvider {
 public:
  RsdProvider() = default;
  RsdProvider(const RsdProvider&) = delete;
  RsdProvider& operator=(const RsdProvider&) = delete;
  virtual ~RsdProvider() = default;

  // A stream to `port` of the phone inside the tunnel, or `Socket` holding
  // the I/O error. May be called from any task; the provider must outlive
  // the awaited operation.
  [[nodiscard]] virtual asio::awaitable<std::expected<core::BoxedReadWrite, core::CorvexError>> connect_to_service_port(
      std::uint16_t port) = 0;

 protected:
  RsdProvider(RsdProvider&&) = default;
  RsdProvider& operator=(RsdProvider&&) = default;
};

}  // namespace corvex::provider


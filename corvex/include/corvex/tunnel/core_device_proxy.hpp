// The client of the phone's CoreDevice proxy service: the way into the
// private IP network where the phone's developer services listen.
//
//   auto proxy = co_await CoreDeviceProxy::connect(provider);   // lockdown-started, CDTunnel handshake
//   auto stack = std::move(*proxy).create_software_tunnel();    // a user-space TCP stack over it
//   auto handle = stack->handle();
//   std::move(*stack).spawn(executor);
//   auto rsd = co_await handle.connect_to_service_port(proxy_info.server_rsd_port);
//
// Everything up to the stack runs on the calling task; the stack then runs
// as its own task (corvex/tcp/stack.hpp). Log target: `corvex::tunnel`.
#pragma once

#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "corvex/connection/corvex.hpp"
#include "corvex/core/errors.hpp"
#include "corvex/provider/provider.hpp"
#include "corvex/tcp/stack.hpp"
#include "corvex/tunnel/cd_tunnel.hpp"

namespace corvex::tunnel {

class CoreDeviceProxy {
 public:
  [[nodiscard]] static constexpr std::string_view service_name() {
    return "com.apple.internal.devicecompute.CoreDeviceProxy";
  }

  // Starts the service through lockdown the generic way (TLS when the
  // StartService answer asks for it) and makes the proxy from the new
  // connection. `provider` must outlive the awaited operation.
  [[nodiscard]] static asio::awaitable<std::expected<CoreDeviceProxy, core::CorvexError>> connect(
      const provider::CorvexProvider& provider);

  // Takes the connection's stream (none: `NoEstablishedConnection`) and runs
  // the CDTunnel handshake over it.
  [[nodiscard]] static asio::awaitable<std::expected<CoreDeviceProxy, core::CorvexError>> from_stream(connection::Corvex connection);

  [[nodiscard]] const tunnel::TunnelInfo& info() const { return tunnel_.info(); }

  // Consumes the proxy: a TCP stack over the tunnel with the client address
  // as its own, the server address as its peer, and the handshake's MTU,
  // ready to be started. Each address must be a whole IPv4 dotted quad or
  // IPv6 text (no zone, port or host name), else `AddrParseError`; an MTU
  // below the IP version's minimum or addresses of two IP versions are
  // refused with `UnexpectedResponse`.
  [[nodiscard]] std::expected<tcp::TcpStack, core::CorvexError> create_software_tunnel(tcp::StackOptions options = {}) &&;

 private:
  explicit CoreDeviceProxy(tunnel::CdTunnel tunnel) : tunnel_(std::move(tunnel)) {}
  tunnel::CdTunnel tunnel_;
};

}  // namespace corvex::tunnel


/*
 * Turns a lockdown service connection into a CDTunnel session, and that session into a user-space
 * TCP stack. from_stream takes the raw socket out of the connection and runs the handshake on it;
 * create_software_tunnel then consumes the proxy and gives the stack the stream together with the
 * addresses and MTU the tunnel reports.
 */
#include "corvex/tunnel/core_device_proxy.hpp"

#include "corvex/lockdown/lockdown.hpp"

namespace corvex::tunnel {

asio::awaitable<std::expected<CoreDeviceProxy, core::CorvexError>> CoreDeviceProxy::connect(
    const provider::CorvexProvider& provider) {
  co_return co_await lockdown::connect_service<CoreDeviceProxy>(provider);
}

asio::awaitable<std::expected<CoreDeviceProxy, core::CorvexError>> CoreDeviceProxy::from_stream(connection::Corvex connection) {
  auto stream = std::move(connection).take_socket();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  auto tunnel = co_await tunnel::CdTunnel::handshake(std::move(*stream));
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  co_return CoreDeviceProxy(std::move(*tunnel));
}

std::expected<tcp::TcpStack, core::CorvexError> CoreDeviceProxy::create_software_tunnel(tcp::StackOptions options) && {
  auto client = tcp::IpAddress::parse(tunnel_.info().client_address);
  if (!client) return std::unexpected(core::CorvexError::addr_parse("invalid IP address syntax"));
  auto server = tcp::IpAddress::parse(tunnel_.info().server_address);
  if (!server) return std::unexpected(core::CorvexError::addr_parse("invalid IP address syntax"));
  // The MTU is copied, and both addresses are parsed, before take_stream moves the tunnel away, so
  // nothing reads tunnel_ after the move.
  const auto mtu = tunnel_.info().mtu;
  return tcp::TcpStack::create(std::move(tunnel_).take_stream(), *client, *server, mtu, options);
}

}  // namespace corvex::tunnel

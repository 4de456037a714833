/*
 * Opens a software tunnel to the phone and reads the service list offered through it.
 * open_tunnel_once does one full attempt: proxy, network stack, then the handshake on the port the
 * proxy named. open_tunnel repeats it under a time limit with pauses between, and returns the last
 * error if none succeeds.
 */
#include "morvane_core/pipeline/tunnel.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/dvt/remote_server.hpp"
#include "corvex/tunnel/core_device_proxy.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/pipeline/deadline.hpp"
#include "platform/log/log.hpp"

namespace morvane_core::pipeline {
namespace {

constexpr std::string_view kTarget = "morvane_core::pipeline";

}  // namespace

bool Tunnel::has_developer_services() const { return rsd.services.contains(std::string(corvex::dvt::kInstrumentsHubService)); }

// The handle is taken before spawn consumes the stack, and ends up in the returned Tunnel, which
// keeps the stack's task running. On a failure after the spawn the handle goes with this frame.
asio::awaitable<std::expected<Tunnel, error::MorvaneError>> open_tunnel_once(const corvex::provider::CorvexProvider& provider,
                                                                            const TunnelOptions& options) {
  using error::MorvaneError;
  auto proxy = co_await corvex::tunnel::CoreDeviceProxy::connect(provider);
  if (!proxy) co_return std::unexpected(device::map_device_error(observe::noted(std::move(proxy.error()))));
  // Copied now because the proxy is moved into the stack below.
  const auto rsd_port = proxy->info().server_rsd_port;

  auto stack = std::move(*proxy).create_software_tunnel(options.stack);
  if (!stack) co_return std::unexpected(MorvaneError::tunnel_failed(std::move(stack.error())));
  auto handle = stack->handle();
  // Detached: the stack's task ends by itself once the handle and its
  // streams are gone.
  (void)std::move(*stack).spawn(co_await asio::this_coro::executor);

  auto stream = co_await handle.connect_to_service_port(rsd_port);
  if (!stream) co_return std::unexpected(MorvaneError::tunnel_failed(std::move(stream.error())));
  auto rsd = co_await corvex::rsd::RsdHandshake::create(std::move(*stream));
  if (!rsd) co_return std::unexpected(MorvaneError::tunnel_failed(std::move(rsd.error())));
  co_return Tunnel{rsd_port, std::move(*rsd), std::move(handle)};
}

asio::awaitable<std::expected<Tunnel, error::MorvaneError>> open_tunnel(const corvex::provider::CorvexProvider& provider,
                                                                       TunnelOptions options) {
  // Only the latest failure is kept; earlier ones appear just in the debug log.
  std::optional<error::MorvaneError> last;
  for (unsigned attempt = 1; attempt <= kTunnelAttempts; ++attempt) {
    auto tunnel = co_await within(options.attempt_timeout, open_tunnel_once(provider, options));
    if (tunnel) co_return std::move(*tunnel);
    TOV_DEBUG(kTarget, "tunnel attempt failed", {"attempt", attempt}, {"error", tunnel.error().message()});
    last.emplace(std::move(tunnel.error()));
    // No pause follows the final attempt: three attempts would mean two pauses.
    if (attempt < kTunnelAttempts) {
      asio::steady_timer pause(co_await asio::this_coro::executor, options.pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace morvane_core::pipeline

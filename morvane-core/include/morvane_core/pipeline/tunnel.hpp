#pragma once
// The tunnel step of the connection walk: from a phone's connection provider
// to a live CoreDevice tunnel with its user-space TCP stack running and the
// phone's service-discovery answer read through it.
//
//   auto tunnel = co_await open_tunnel(provider);   // up to 3 attempts, 1 s apart
//   if (tunnel->has_developer_services()) ...
//   auto port = tunnel->rsd.services.at("com.apple.instruments.dtservicehub").port;
//   auto dvt = co_await tunnel->stack.connect_to_service_port(port);
//
// Runs on the calling (session) task and awaits every device call in turn;
// the TCP stack runs as a task of its own on the same io_context, reached
// only through `Tunnel::stack`. Dropping the `Tunnel` drops the stack handle,
// and the stack's task ends (closing the proxy connection) once every stream
// opened through it is gone too. Log target: `morvane_core::pipeline`.

#include <chrono>
#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "corvex/provider/provider.hpp"
#include "corvex/rsd/rsd.hpp"
#include "corvex/tcp/stack.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::pipeline {

// Attempts of the tunnel step, and the pause after each failed one but the
// last: a freshly started phone service may not answer yet.
inline constexpr unsigned kTunnelAttempts = 3;
inline constexpr std::chrono::seconds kTunnelPause{1};
// How long one attempt may take in all. An attempt is a lockdown session, the
// proxy's start and handshake, the stream to the discovery port (which gives
// up by itself after the stack's 8 s connect deadline) and the discovery
// answer; a phone that takes a request and never answers would otherwise
// hold the attempt, and the walk, for good. Above the connect deadline so
// that an unreachable discovery port still fails as that.
inline constexpr std::chrono::seconds kTunnelAttemptTimeout{20};

// The step's waits and the stack's timing, injectable so tests run fast.
struct TunnelOptions {
  std::chrono::nanoseconds pause = kTunnelPause;
  std::chrono::nanoseconds attempt_timeout = kTunnelAttemptTimeout;
  corvex::tcp::StackOptions stack;
};

// A live tunnel, owned by the session's connection. Move-only.
struct Tunnel {
  // Declared in reverse of the record's order (rsd_port, rsd, stack), so
  // that `stack` is dropped first, then `rsd`.
  std::uint16_t rsd_port = 0;  // the discovery port the tunnel handshake named
  corvex::rsd::RsdHandshake rsd;
  corvex::tcp::StackHandle stack;

  // Whether the discovery answer lists "com.apple.instruments.dtservicehub"
  // (exact name, any port).
  [[nodiscard]] bool has_developer_services() const;
};

// One attempt: the CoreDevice proxy started through lockdown (lockdown
// session, "UniqueDeviceID", StartService, TLS when asked), the CDTunnel
// handshake, the stack started on the calling task's io_context, a stream to
// the discovery port and the discovery handshake over it. Failures up to and
// including the CDTunnel handshake pass through `map_device_error`; those of
// the stack's start, the discovery connect and the discovery handshake are
// `TunnelFailed` with the device error. Whatever the attempt opened is
// closed when it fails.
[[nodiscard]] asio::awaitable<std::expected<Tunnel, error::MorvaneError>> open_tunnel_once(
    const corvex::provider::CorvexProvider& provider, const TunnelOptions& options = {});

// Up to three attempts with a pause after the first and the second failure;
// every kind of failure is retried, and the third attempt's error is
// returned. An attempt that outlasts `attempt_timeout` is cancelled and fails
// with `Device` holding `Timeout`. `provider` must outlive the awaited operation.
[[nodiscard]] asio::awaitable<std::expected<Tunnel, error::MorvaneError>> open_tunnel(
    const corvex::provider::CorvexProvider& provider, TunnelOptions options = {});

}  // namespace morvane_core::pipeline

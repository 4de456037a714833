// The user-space TCP/IP stack that runs TCP connections over the CoreDevice
// tunnel: a byte stream carrying raw IP packets back to back.
//
//   auto stack = TcpStack::create(std::move(tunnel), own, peer, mtu);
//   auto handle = stack->handle();
//   auto task = std::move(*stack).spawn(executor);   // the stack's one task
//   auto stream = co_await handle.connect_to_service_port(58783);
//
// The stack is one task that owns the tunnel stream: it reads packets and
// feeds them to the connections, and it is the tunnel's only writer. Handles
// and the streams they open talk to it through shared state under one lock
// (never held across a wait) and wake it with a signal, so they may be used
// from any task on any thread. The task ends, closing the tunnel, once every
// handle and every stream opened through it is gone (closing connections get
// `linger` to finish their FIN exchange), when the tunnel fails or ends, or
// when its JoinHandle aborts it.
//
// Streams are client connections to the peer address only. Every segment
// carrying data is sent at once (no Nagle) and every data segment received
// is acknowledged at once (no delayed ACK), so a small write leaves at once.
// Log target: `corvex::tcp`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/core/read_write.hpp"
#include "corvex/tcp/connection.hpp"
#include "corvex/tcp/packet.hpp"
#include "corvex/provider/rsd_provider.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvex::tcp {

struct StackOptions {
  // How long `connect_to_service_port` waits for the handshake, counted from
  // the hand-over of the request to the stack.
  Duration connect_timeout = std::chrono::seconds(8);
  // Retransmission timing of every connection.
  Timing timing;
  // Once nothing holds the stack any more: how long connections still
  // closing may take before they are reset and the tunnel is closed.
  Duration linger = std::chrono::seconds(2);
  // Bytes a stream may write ahead of the peer's window.
  std::size_t send_buffer = std::size_t{128} * 1024;
};

namespace detail {
struct StackShared;
}

// A handle to a running stack: opens streams to ports of the peer. Move-only;
// any number may exist (`TcpStack::handle`). Dropping the last handle does
// not close streams already open.
class StackHandle final : public provider::RsdProvider {
 public:
  StackHandle(StackHandle&& other) noexcept;
  StackHandle& operator=(StackHandle&& other) noexcept;
  ~StackHandle() override;

  // Opens a TCP connection to `port` of the peer address and returns it as
  // a stream once the handshake completes. Fails (as `Socket`) with:
  // NetworkUnreachable "adapter closed" when the stack's task has ended;
  // TimedOut "channel recv timeout" when no handshake completes within the
  // connect timeout; BrokenPipe "adapter closed" when the task ends while we
  // wait; ConnectionRefused "connection refused" when the peer resets the SYN.
  [[nodiscard]] asio::awaitable<std::expected<core::BoxedReadWrite, core::CorvexError>> connect_to_service_port(
      std::uint16_t port) override;

  // True once the stack's task has ended.
  [[nodiscard]] bool is_closed() const;

 private:
  friend class TcpStack;
  explicit StackHandle(std::shared_ptr<detail::StackShared> shared);
  void release();
  std::shared_ptr<detail::StackShared> shared_;
};

// A configured stack, ready to be started.
class TcpStack {
 public:
  // `own` is our address inside the tunnel and `peer` the phone's; `mtu` the
  // largest IP packet the tunnel carries. Fails with `UnexpectedResponse`
  // when the MTU is below the IP version's minimum (1280 for IPv6, 576 for
  // IPv4: below it the segment size would vanish) or when the two addresses
  // are of different IP versions.
  [[nodiscard]] static std::expected<TcpStack, core::CorvexError> create(core::BoxedReadWrite tunnel, IpAddress own,
                                                                   IpAddress peer, std::uint16_t mtu,
                                                                   StackOptions options = {});

  TcpStack(TcpStack&&) noexcept;
  TcpStack& operator=(TcpStack&&) noexcept;
  ~TcpStack();

  // A new handle. Take at least one before the task can end by itself.
  [[nodiscard]] StackHandle handle();

  // The stack's task body; consumes the stack. Run it on its own strand (as
  // `spawn` does): the reader and writer inside it share that strand.
  [[nodiscard]] asio::awaitable<void> run() &&;

  // Spawns `run` as a task of the runtime on `executor`. Dropping the
  // returned handle detaches the task, which then ends by itself.
  platform::runtime::JoinHandle<void> spawn(const asio::any_io_executor& executor) &&;

  // The largest payload per segment this stack announces and sends.
  [[nodiscard]] std::uint16_t mss() const;

 private:
  TcpStack(core::BoxedReadWrite tunnel, std::shared_ptr<detail::StackShared> shared);
  core::BoxedReadWrite tunnel_;
  std::shared_ptr<detail::StackShared> shared_;
};

}  // namespace corvex::tcp

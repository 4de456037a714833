// The heartbeat task of a live link: it answers the phone's keep-alives
// (corvex::heartbeat::HeartbeatClient) until the first failure, then sets its
// alive flag to false and closes the connection; nothing restarts it. The
// session reads the flag, or awaits `stopped()` to learn at once that the
// link is gone. Dropping the handle aborts the task without touching the flag
// and without logging.
//
// The task's two DEBUG events ("heartbeat stopped waiting for marco",
// "heartbeat failed to answer", each with the field `error`) carry this
// module's target, `morvane_core::pipeline`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/heartbeat/heartbeat.hpp"
#include "corvex/provider/provider.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_core::pipeline {

struct HeartbeatOptions {
  // Turns a wait in the protocol's whole seconds into the time actually
  // waited. Real seconds by default; tests shrink it (and may note each wait
  // asked for). Called on the heartbeat task; must be thread-safe if shared.
  std::function<std::chrono::nanoseconds(std::uint64_t seconds)> wait_time;
};

// The time waited for `seconds` under `options` (real seconds when no
// mapping is set).
[[nodiscard]] std::chrono::nanoseconds wait_time(const HeartbeatOptions& options, std::uint64_t seconds);

// The handle of one running heartbeat task. Move-only; dropping it aborts the
// task (the connection then closes as the task unwinds). `alive` is
// thread-safe; `stopped` is awaited by one task at a time.
class Heartbeat {
 public:
  // Spawns the answering task over an already connected client, on a strand
  // of `executor`'s io_context. The alive flag starts true.
  [[nodiscard]] static Heartbeat spawn(const asio::any_io_executor& executor, corvex::heartbeat::HeartbeatClient client,
                                       HeartbeatOptions options = {});

  Heartbeat(Heartbeat&&) noexcept = default;
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

  // False once the task has ended on a failure. Stays true when the task was
  // aborted through this handle.
  [[nodiscard]] bool alive() const;

  // Completes when the task has ended (`alive()` is then false); never while
  // it still answers. Safe to cancel, e.g. as one side of `a || b` in the
  // session's wait, and to await again afterwards.
  [[nodiscard]] asio::awaitable<void> stopped();

 private:
  Heartbeat(platform::runtime::JoinHandle<void> task, std::shared_ptr<std::atomic<bool>> alive)
      : task_(std::move(task)), alive_(std::move(alive)) {}

  platform::runtime::JoinHandle<void> task_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Connects a `HeartbeatClient` through `provider` and spawns its task on the
// calling coroutine's io_context. A failed connect is returned as that
// device error, and nothing is spawned then. `provider` must outlive the
// awaited operation (the task does not use it).
[[nodiscard]] asio::awaitable<std::expected<Heartbeat, corvex::core::CorvexError>> start_heartbeat(const corvex::provider::CorvexProvider& provider,
                                                                                     HeartbeatOptions options = {});

}  // namespace morvane_core::pipeline

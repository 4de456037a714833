// A one-shot channel: one value, from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = make_oneshot<Result>();
//   ... hand reply_tx to the task that answers ...
//   auto reply = co_await reply_rx.receive();   // the value, or Closed
//
// A sender dropped without sending wakes the receiver with `Closed`; this is
// how a request whose answerer went away fails instead of hanging.
#pragma once

#include "platform/runtime/detail/wait.hpp"
#include "platform/runtime/error.hpp"

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::runtime {

namespace detail {

template <typename T>
class OneshotState final : public CancelTarget {
 public:
  // Returns the value when the receiver is gone.
  std::optional<T> send(T value) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      sender_done_ = true;
      if (receiver_gone_) return std::optional<T>(std::move(value));
      value_.emplace(std::move(value));
      wake_locked(wakes);
    }
    wakes.run();
    return std::nullopt;
  }

  void drop_sender() {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (sender_done_) return;
      sender_done_ = true;
      wake_locked(wakes);
    }
    wakes.run();
  }

  void drop_receiver() {
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(value_);
  }

  [[nodiscard]] bool receiver_gone() {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  static asio::awaitable<std::expected<T, Closed>> receive(std::shared_ptr<OneshotState> self) {
    OneshotState* st = self.get();
    for (;;) {
      std::optional<T> out;
      bool closed = false;
      {
        std::lock_guard lock(st->mutex_);
        out.swap(st->value_);
        closed = st->sender_done_;
      }
      if (out) co_return std::move(*out);
      if (closed) co_return std::unexpected(Closed{});
      co_await park_unless(self, st->mutex_, st->waiters_, [st] { return st->value_ || st->sender_done_; });
      // Cancelled after the wake: leave the value for a later receive.
      auto state = co_await asio::this_coro::cancellation_state;
      if (stop_requested(state)) throw_aborted();
    }
  }

  void cancel_wait(const std::shared_ptr<WaitOp>& op) override { cancel_parked(mutex_, op, waiters_); }

 private:
  void wake_locked(Wakes& wakes) { wakes.claim_all(waiters_); }

  std::mutex mutex_;
  std::optional<T> value_;
  bool sender_done_ = false;  // sent, or dropped unsent
  bool receiver_gone_ = false;
  WaitList<> waiters_;
};

}  // namespace detail

template <typename T>
class OneshotReceiver;

// The sending end: move-only, used once. Dropping it unsent wakes the
// receiver with `Closed`. May be moved to and used from any thread.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // False once sent or moved from.
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Delivers `value`; gives it back when the receiver is gone or this sender
  // was already used. Never waits.
  [[nodiscard]] std::expected<void, T> send(T value) {
    if (!state_) return std::unexpected(std::move(value));
    auto state = std::move(state_);
    if (auto back = state->send(std::move(value))) return std::unexpected(std::move(*back));
    return {};
  }

  // True when the receiver has been dropped (a send would give the value back).
  [[nodiscard]] bool is_closed() const { return !state_ || state_->receiver_gone(); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end: move-only, one task awaits it at a time.
template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // The value, or `Closed` when the sender was dropped unsent (or the value
  // was already taken). Waits on the calling coroutine's executor; safe to
  // cancel: a value that arrives meanwhile stays for the next receive.
  [[nodiscard]] asio::awaitable<std::expected<T, Closed>> receive() {
    if (!state_) return closed_now();
    return detail::OneshotState<T>::receive(state_);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  static asio::awaitable<std::expected<T, Closed>> closed_now() { co_return std::unexpected(Closed{}); }

  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_receiver();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform::runtime

// A watch channel: one latest value, published by one sender, observed by
// any number of receivers.
//
//   auto [state_tx, state_rx] = make_watch<SessionState>(initial);
//   state_tx.send(next);                  // every send is a new version
//   auto now = state_rx.borrow();         // a copy of the latest value
//   co_await state_rx.changed();          // wait for a version not yet seen
//
// Each send advances the version and wakes every waiting receiver, even when
// the value is equal to the previous one. A receiver remembers the version
// it has seen; one that missed several sends wakes once and then sees only
// the latest value. When the sender is dropped, waiters wake with `Closed`
// and the last value stays readable.
#pragma once

#include "platform/runtime/detail/wait.hpp"
#include "platform/runtime/error.hpp"

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::runtime {

namespace detail {

template <typename T>
class WatchState final : public CancelTarget {
 public:
  explicit WatchState(T initial) : value_(std::move(initial)) {}

  template <typename F>
  void modify(F&& f) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      std::forward<F>(f)(value_);
      ++version_;
      wakes.claim_all(waiters_);
    }
    wakes.run();
  }

  T replace(T value) {
    modify([&value](T& current) { std::swap(current, value); });
    return value;
  }

  void close() {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wakes.claim_all(waiters_);
    }
    wakes.run();
  }

  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }

  T get_and_mark(std::uint64_t& seen) {
    std::lock_guard lock(mutex_);
    seen = version_;
    return value_;
  }

  std::uint64_t version() {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // `seen` belongs to the receiver object, which outlives the await.
  static asio::awaitable<std::expected<void, Closed>> changed(std::shared_ptr<WatchState> self, std::uint64_t& seen) {
    WatchState* st = self.get();
    for (;;) {
      bool changed = false;
      bool closed = false;
      {
        std::lock_guard lock(st->mutex_);
        changed = st->version_ > seen;
        if (changed) seen = st->version_;
        closed = st->closed_;
      }
      // A version published before the sender left still counts as a change.
      if (changed) co_return std::expected<void, Closed>{};
      if (closed) co_return std::unexpected(Closed{});

      const std::uint64_t known = seen;
      co_await park_unless(self, st->mutex_, st->waiters_, [st, known] { return st->version_ > known || st->closed_; });
      // Cancelled after the wake: the change stays unseen for the next call.
      auto state = co_await asio::this_coro::cancellation_state;
      if (stop_requested(state)) throw_aborted();
    }
  }

  void cancel_wait(const std::shared_ptr<WaitOp>& op) override { cancel_parked(mutex_, op, waiters_); }

 private:
  std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  WaitList<> waiters_;
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// The publishing end: move-only, owned by one task (it may be moved to any
// thread). Dropping it closes the channel for every receiver.
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Publishes `value` as a new version, whether or not anyone listens.
  void send(T value) { (void)state_->replace(std::move(value)); }

  // As `send`, returning the value it replaced.
  [[nodiscard]] T send_replace(T value) { return state_->replace(std::move(value)); }

  // Changes the value in place under the channel's lock, then publishes it
  // as a new version. `f(T&)` must be short and must not touch this channel.
  template <typename F>
  void send_modify(F&& f) {
    state_->modify(std::forward<F>(f));
  }

  // A copy of the current value.
  [[nodiscard]] T borrow() const { return state_->get(); }

  // A new receiver that has seen the current version.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (state_) std::exchange(state_, nullptr)->close();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// An observer. Copies are independent receivers that start from the version
// the original had seen. One object is used by one task at a time; copies may
// be used from any thread at once.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // A copy of the current value. Does not mark it seen.
  [[nodiscard]] T borrow() const { return state_->get(); }

  // A copy of the current value, marked seen.
  [[nodiscard]] T borrow_and_update() { return state_->get_and_mark(seen_); }

  // True when a version newer than the last one seen has been published.
  [[nodiscard]] bool has_changed() const { return state_->version() > seen_; }

  // Waits until a version newer than the last one seen exists, then marks it
  // seen. `Closed` when the sender is gone and nothing new is left. Waits on
  // the calling coroutine's executor; safe to cancel. This object must stay
  // alive until the await returns.
  [[nodiscard]] asio::awaitable<std::expected<void, Closed>> changed() {
    assert(state_);
    return detail::WatchState<T>::changed(state_, seen_);
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(state_, state_->version());
}

// A watch channel holding `initial` as its first version, already seen by
// the returned receiver.
template <typename T>
[[nodiscard]] std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace platform::runtime

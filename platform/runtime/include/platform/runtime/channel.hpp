// A bounded multi-producer, multi-consumer channel.
//
//   auto [tx, rx] = make_channel<Envelope>(32);
//   co_await tx.send(std::move(envelope));      // waits while 32 are queued
//   auto next = co_await rx.receive();          // a value, or Closed
//
// Values leave in the order they entered. A sender that must wait keeps its
// place: senders waiting for room are served first come, first served, and
// `try_send` never overtakes them. Closing (explicitly, or when the last
// `Sender` or the last `Receiver` is dropped) wakes every waiting sender and
// receiver. After a close, receivers still drain what was queued and then get
// `Closed`; when the last receiver is gone, queued values are destroyed (a
// queued one-shot reply sender then tells its caller the peer is gone).
//
// Not built on Asio 1.22's concurrent_channel: its close leaves waiting
// senders suspended forever and drops queued values from receivers' view.
//
// Receiving is safe in `rx.receive() || timer.async_wait(...)`: a value is
// taken only by a receiver that is not being cancelled, so a lost race never
// loses a value.
#pragma once

#include "platform/runtime/detail/wait.hpp"
#include "platform/runtime/error.hpp"

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace platform::runtime {

// The channel was closed; the value that could not be sent comes back.
template <typename T>
struct SendError {
  T value;
  [[nodiscard]] std::string_view message() const { return "channel closed"; }
};

// `try_send` refused: the queue is full (or senders are waiting), or the
// channel is closed. The value comes back.
template <typename T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  [[nodiscard]] std::string_view message() const { return kind == Kind::full ? "channel full" : "channel closed"; }
};

// `try_receive` found nothing: empty for now, or closed for good.
struct TryReceiveError {
  enum class Kind { empty, closed };
  Kind kind;
  [[nodiscard]] std::string_view message() const { return kind == Kind::empty ? "channel empty" : "channel closed"; }
};

namespace detail {

// The value of one waiting `send`, in the sender's coroutine frame. The
// channel moves the value out (and sets `sent`) under its lock.
template <typename T>
struct SendCell {
  std::optional<T> value;
  bool sent = false;
};

template <typename T>
class ChannelState final : public CancelTarget {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void add_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }

  void drop_sender() {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) close_locked(wakes);
    }
    wakes.run();
  }

  void drop_receiver() {
    Wakes wakes;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(mutex_);
      if (--receivers_ == 0) {
        close_locked(wakes);
        dropped.swap(buffer_);
      }
    }
    wakes.run();
  }

  void close() {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      close_locked(wakes);
    }
    wakes.run();
  }

  [[nodiscard]] bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
      if (!has_room_locked()) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
      push_locked(std::move(value), wakes);
    }
    wakes.run();
    return {};
  }

  // Coroutines take the state by value so that it outlives the caller's
  // handle for as long as they run.
  static asio::awaitable<std::expected<void, SendError<T>>> send(std::shared_ptr<ChannelState> self, T value) {
    {
      auto fast = self->try_send(std::move(value));
      if (fast) co_return std::expected<void, SendError<T>>{};
      if (fast.error().kind == TrySendError<T>::Kind::closed) {
        co_return std::unexpected(SendError<T>{std::move(fast.error().value)});
      }
      value = std::move(fast.error().value);
    }
    SendCell<T> cell{std::move(value), false};
    ChannelState* st = self.get();
    co_await park(self, [st, &cell](std::shared_ptr<WaitOp> op) {
      Wakes wakes;
      {
        std::lock_guard lock(st->mutex_);
        if (st->closed_) {
          if (op->claim()) wakes.add(std::move(op));
        } else if (st->has_room_locked()) {
          st->push_locked(std::move(*cell.value), wakes);
          cell.value.reset();
          cell.sent = true;
          if (op->claim()) wakes.add(std::move(op));
        } else {
          st->writers_.push(std::move(op), &cell);
        }
      }
      wakes.run();
    });
    // Woken: either our value went in, or the channel closed under us. A
    // cancellation after the value went in still counts as sent.
    if (cell.sent) co_return std::expected<void, SendError<T>>{};
    co_return std::unexpected(SendError<T>{std::move(*cell.value)});
  }

  std::expected<T, TryReceiveError> try_receive() {
    Wakes wakes;
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (buffer_.empty()) {
        return std::unexpected(TryReceiveError{closed_ ? TryReceiveError::Kind::closed : TryReceiveError::Kind::empty});
      }
      out.emplace(take_locked(wakes));
    }
    wakes.run();
    return std::move(*out);
  }

  static asio::awaitable<std::expected<T, Closed>> receive(std::shared_ptr<ChannelState> self) {
    ChannelState* st = self.get();
    for (;;) {
      auto got = st->try_receive();
      if (got) co_return std::move(*got);
      if (got.error().kind == TryReceiveError::Kind::closed) co_return std::unexpected(Closed{});

      co_await park_unless(self, st->mutex_, st->readers_, [st] { return !st->buffer_.empty() || st->closed_; });

      auto state = co_await asio::this_coro::cancellation_state;
      if (stop_requested(state)) {
        // We were woken for a value but will not take it: pass the wake on.
        Wakes wakes;
        {
          std::lock_guard lock(st->mutex_);
          if (!st->buffer_.empty()) st->wake_reader_locked(wakes);
        }
        wakes.run();
        throw_aborted();
      }
      // Another receiver may have been quicker; then we wait again.
    }
  }

  void cancel_wait(const std::shared_ptr<WaitOp>& op) override { cancel_parked(mutex_, op, readers_, writers_); }

 private:
  bool has_room_locked() const { return writers_.empty() && buffer_.size() < capacity_; }

  void push_locked(T value, Wakes& wakes) {
    buffer_.push_back(std::move(value));
    wake_reader_locked(wakes);
  }

  void wake_reader_locked(Wakes& wakes) {
    if (auto r = readers_.pop_claimed()) wakes.add(std::move(r->op));
  }

  T take_locked(Wakes& wakes) {
    T out = std::move(buffer_.front());
    buffer_.pop_front();
    // The freed slot goes to the longest-waiting sender.
    if (auto w = writers_.pop_claimed()) {
      buffer_.push_back(std::move(*w->payload->value));
      w->payload->value.reset();
      w->payload->sent = true;
      wakes.add(std::move(w->op));
    }
    // Values may be left for receivers still asleep (one woken receiver may
    // have been cancelled, or overtaken by a `try_receive`).
    if (!buffer_.empty()) wake_reader_locked(wakes);
    return out;
  }

  void close_locked(Wakes& wakes) {
    closed_ = true;
    wakes.claim_all(readers_);
    wakes.claim_all(writers_);  // their values stay in their cells and come back
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  bool closed_ = false;
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  WaitList<> readers_;
  WaitList<SendCell<T>*> writers_;
};

}  // namespace detail

template <typename T>
class Receiver;

// The sending end. Copies share the channel; the channel closes when the last
// copy is dropped. One object is used by one task at a time; copies may be
// used from any thread at once. The channel state lives until the last end is
// dropped and every waiter has resumed.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Queues `value` now, or gives it back: `full` while the queue holds
  // capacity values or senders are waiting, `closed` once closed. Never waits.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) {
    assert(state_);
    return state_->try_send(std::move(value));
  }

  // Queues `value`, waiting for room in arrival order. Fails with the value
  // when the channel is or becomes closed. Runs on the calling coroutine's
  // executor; this object must stay alive until the await returns.
  [[nodiscard]] asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    assert(state_);
    return detail::ChannelState<T>::send(state_, std::move(value));
  }

  // Closes the channel for every end (see the file comment).
  void close() {
    if (state_) state_->close();
  }
  [[nodiscard]] bool is_closed() const { return !state_ || state_->is_closed(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { state_->add_sender(); }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Copies share the channel (several consumers each take
// distinct values); when the last copy is dropped the channel closes and
// queued values are destroyed. Thread safety as for `Sender`.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->add_receiver();
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // The oldest queued value; `Closed` once the channel is closed and empty.
  // Waits on the calling coroutine's executor; safe to cancel (see above).
  [[nodiscard]] asio::awaitable<std::expected<T, Closed>> receive() {
    assert(state_);
    return detail::ChannelState<T>::receive(state_);
  }

  // The oldest queued value without waiting.
  [[nodiscard]] std::expected<T, TryReceiveError> try_receive() {
    assert(state_);
    return state_->try_receive();
  }

  void close() {
    if (state_) state_->close();
  }
  [[nodiscard]] bool is_closed() const { return !state_ || state_->is_closed(); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that queues at most `capacity` (at least 1) values.
template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity > 0 && "a channel needs room for at least one value");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime

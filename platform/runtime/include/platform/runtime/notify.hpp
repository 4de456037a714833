// A wake-up signal between tasks, carrying no value.
//
//   Notify work;
//   work.notify();             // from any task or thread
//   co_await work.wait();      // in the task that does the work
//
// A notification made while nobody waits is kept (once) for the next wait,
// so a wake-up is never lost; several notifications before a wait wake it
// once. `notify` tells whether it woke a task parked in `wait`: that task
// will run again (even if cancelled meanwhile), so a notifier may leave to
// it whatever should follow the wake-up.
#pragma once

#include "platform/runtime/detail/wait.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>

namespace platform::runtime {

namespace detail {

class NotifyState final : public CancelTarget {
 public:
  bool notify() {
    Wakes wakes;
    bool woke = false;
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
      if (auto parked = waiters_.pop_claimed()) {
        wakes.add(std::move(parked->op));
        woke = true;
      }
    }
    wakes.run();
    return woke;
  }

  static asio::awaitable<void> wait(std::shared_ptr<NotifyState> self) {
    NotifyState* st = self.get();
    for (;;) {
      {
        std::lock_guard lock(st->mutex_);
        if (st->pending_) {
          st->pending_ = false;
          co_return;
        }
      }
      co_await park_unless(self, st->mutex_, st->waiters_, [st] { return st->pending_; });
      // Cancelled after the wake: the notification stays for the next wait
      // (or goes to another waiter).
      auto state = co_await asio::this_coro::cancellation_state;
      if (stop_requested(state)) {
        st->pass_on();
        throw_aborted();
      }
    }
  }

  void cancel_wait(const std::shared_ptr<WaitOp>& op) override { cancel_parked(mutex_, op, waiters_); }

 private:
  void pass_on() {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (!pending_) return;
      if (auto parked = waiters_.pop_claimed()) wakes.add(std::move(parked->op));
    }
    wakes.run();
  }

  std::mutex mutex_;
  bool pending_ = false;
  WaitList<> waiters_;
};

}  // namespace detail

// Thread-safe. Waiters are woken one per notification, in arrival order.
// The object may go while a wait is suspended; the wait keeps the state.
class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest-waiting task, or keeps the notification for the next
  // wait. True when a task parked in `wait` was woken.
  bool notify() { return state_->notify(); }

  // Returns once notified; at once when a notification is kept. Cancelling
  // the wait leaves the notification for the next one.
  [[nodiscard]] asio::awaitable<void> wait() { return detail::NotifyState::wait(state_); }

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace platform::runtime

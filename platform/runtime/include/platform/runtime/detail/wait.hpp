// The waiting machinery shared by the runtime's primitives. Not for use
// outside platform/runtime.
//
// A coroutine that must wait on a primitive (channel, one-shot, watch,
// semaphore, task handle) parks one `WaitOp` in the primitive's `WaitList`
// and suspends. Three parties may finish that op: the primitive (a value
// arrived, a permit was granted, the peer went away), the coroutine's
// cancellation slot (abort, or the losing side of `||`), and the
// `WaitRegistry` when the io_context shuts down. `claim()` lets exactly one of
// them win; the winner resumes the coroutine (or, at shutdown, destroys it).
//
// A wake carries no value: the woken coroutine takes its result from the
// primitive under the primitive's lock, after checking that it was not
// cancelled meanwhile. That is what makes a receive inside `a || b` safe: a
// value is never handed to a coroutine whose result is about to be dropped.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::runtime::detail {

class WaitRegistry;

// One suspended coroutine. Shared between the primitive's wait list, the
// registry and (weakly) the coroutine's cancellation hook.
class WaitOp {
 public:
  WaitOp() = default;
  WaitOp(const WaitOp&) = delete;
  WaitOp& operator=(const WaitOp&) = delete;
  virtual ~WaitOp() = default;

  // True for exactly one caller over the op's life; only that caller may
  // call `complete`.
  [[nodiscard]] bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }

  // Resumes the coroutine on its own executor: normally for a plain wake,
  // with `operation_aborted` (thrown in the coroutine) for a cancellation.
  // Never runs the coroutine inline, so it may be called under a lock.
  // Called from an io thread, the coroutine resumes on that same thread once
  // the current handler returns (a continuation): a wake-up hands work to
  // the coroutine waiting for it without waking another thread, which costs
  // more than the work itself on a short round trip. Idle threads still pick
  // up whatever queues behind it.
  void complete(std::error_code ec);

 private:
  friend class WaitRegistry;
  virtual void resume(std::error_code ec) = 0;
  // Destroys the parked coroutine without resuming it (shutdown only).
  virtual void abandon() noexcept = 0;

  std::atomic<bool> claimed_{false};
  WaitRegistry* registry_ = nullptr;  // set before the op is published, then read only
};

// Per-execution_context list of parked coroutines. When the io_context is
// destroyed it destroys every coroutine still parked on a primitive, as Asio
// does for its own operations; otherwise a coroutine waiting on a channel
// whose only sender lives in its own frame would leak with the frame.
class WaitRegistry final : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  inline static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<WaitOp>& op) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;  // nothing parks once the context is going away
    op->registry_ = this;
    ops_.emplace(op.get(), op);
  }

  void remove(WaitOp* op) {
    std::shared_ptr<WaitOp> keep;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = ops_.find(op); it != ops_.end()) {
      keep = std::move(it->second);
      ops_.erase(it);
    }
  }

 private:
  void shutdown() override {
    std::unordered_map<WaitOp*, std::shared_ptr<WaitOp>> ops;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      ops.swap(ops_);
    }
    // Destroying a frame may drop senders and wake other ops; those no longer
    // find themselves here, which is fine: the scheduler destroys what they post.
    for (auto& [raw, op] : ops) {
      if (op->claim()) op->abandon();
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<WaitOp*, std::shared_ptr<WaitOp>> ops_;
};

inline void WaitOp::complete(std::error_code ec) {
  if (registry_ != nullptr) registry_->remove(this);
  resume(ec);
}

template <typename Handler>
class HandlerWaitOp final : public WaitOp {
 public:
  explicit HandlerWaitOp(Handler handler) : handler_(std::move(handler)) {}

 private:
  void resume(std::error_code ec) override {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto ex = asio::get_associated_executor(handler);
    asio::defer(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }
  void abandon() noexcept override { handler_.reset(); }

  std::optional<Handler> handler_;
};

// Implemented by a primitive's shared state: removes `op` from its wait
// lists and, if it wins the claim, completes it with `operation_aborted`.
class CancelTarget {
 public:
  virtual void cancel_wait(const std::shared_ptr<WaitOp>& op) = 0;

 protected:
  ~CancelTarget() = default;
};

// Lives in the coroutine's cancellation slot while it waits. Holds only weak
// references: the slot belongs to the coroutine, which must not keep the op
// (and through it, itself) alive.
struct CancelHook {
  std::weak_ptr<CancelTarget> target;
  std::weak_ptr<WaitOp> op;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    auto t = target.lock();
    auto o = op.lock();
    if (t && o) t->cancel_wait(o);
  }
};

struct NoPayload {};

template <typename Payload = NoPayload>
struct Parked {
  std::shared_ptr<WaitOp> op;
  Payload payload;
};

// A FIFO of parked coroutines; guarded by the owning primitive's mutex.
template <typename Payload = NoPayload>
class WaitList {
 public:
  void push(std::shared_ptr<WaitOp> op, Payload payload = {}) {
    entries_.push_back(Parked<Payload>{std::move(op), std::move(payload)});
  }

  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // Removes entries from the front until one is claimed; returns it.
  std::optional<Parked<Payload>> pop_claimed() {
    while (!entries_.empty()) {
      Parked<Payload> p = std::move(entries_.front());
      entries_.pop_front();
      if (p.op->claim()) return p;
    }
    return std::nullopt;
  }

  // The first entry, without claiming it.
  [[nodiscard]] Parked<Payload>* front() { return entries_.empty() ? nullptr : &entries_.front(); }
  void pop_front() { entries_.pop_front(); }

  // Removes `op` wherever it is; true when it was there.
  bool erase(const WaitOp* op) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [op](const auto& p) { return p.op.get() == op; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  // Removes every entry; returns those this caller claimed.
  std::vector<Parked<Payload>> take_claimed() {
    std::vector<Parked<Payload>> out;
    while (auto p = pop_claimed()) out.push_back(std::move(*p));
    return out;
  }

 private:
  std::deque<Parked<Payload>> entries_;
};

// Ops to complete once the primitive's lock is released.
class Wakes {
 public:
  void add(std::shared_ptr<WaitOp> op, std::error_code ec = {}) { ops_.emplace_back(std::move(op), ec); }
  // Empties `list` (under the primitive's lock), keeping the ops this caller
  // claimed for a plain wake.
  template <typename Payload>
  void claim_all(WaitList<Payload>& list) {
    for (auto& p : list.take_claimed()) add(std::move(p.op));
  }
  void run() {
    for (auto& [op, ec] : ops_) op->complete(ec);
    ops_.clear();
  }

 private:
  std::vector<std::pair<std::shared_ptr<WaitOp>, std::error_code>> ops_;
};

// Parks the calling coroutine. `enqueue(op)` runs on the coroutine's executor
// right after it suspends; under the primitive's lock it must either push `op`
// on a wait list or, when the awaited condition already holds, claim and
// complete it. Returns on a wake; throws `operation_aborted` when the wait was
// cancelled through the coroutine's cancellation slot.
template <typename Enqueue>
asio::awaitable<void> park(std::shared_ptr<CancelTarget> target, Enqueue enqueue) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&target, &enqueue](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto op = std::make_shared<HandlerWaitOp<Handler>>(std::move(handler));
        asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context)).add(op);
        if (slot.is_connected()) {
          slot.template emplace<CancelHook>(CancelHook{target, std::weak_ptr<WaitOp>(op)});
        }
        enqueue(std::shared_ptr<WaitOp>(op));
      },
      asio::use_awaitable);
}

// True when the coroutine owning `state` has been asked to stop (abort, or
// the losing side of `||`). Primitives read it right after a wake, before
// taking anything, through `co_await asio::this_coro::cancellation_state`:
// awaiting a nested awaitable instead would throw before they could pass the
// wake on.
[[nodiscard]] inline bool stop_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[nodiscard]] inline std::error_code aborted_code() {
  return asio::error::make_error_code(asio::error::operation_aborted);
}

[[noreturn]] inline void throw_aborted() {
  throw std::system_error(asio::error::make_error_code(asio::error::operation_aborted));
}

// The usual park: under `mutex`, which guards `waiters`, completes the op at
// once when `ready()` already holds and otherwise queues it on `waiters`.
// `mutex` and `waiters` belong to `target`'s state, which the park keeps
// alive. Callers re-check their condition after the wake.
template <typename Ready>
asio::awaitable<void> park_unless(std::shared_ptr<CancelTarget> target, std::mutex& mutex, WaitList<>& waiters,
                                  Ready ready) {
  return park(std::move(target), [&mutex, &waiters, ready = std::move(ready)](std::shared_ptr<WaitOp> op) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex);
      if (ready()) {
        if (op->claim()) wakes.add(std::move(op));
      } else {
        waiters.push(std::move(op));
      }
    }
    wakes.run();
  });
}

// The usual `cancel_wait`: takes `op` off whichever of `lists` (guarded by
// `mutex`) holds it and, if it wins the claim, completes it with
// `operation_aborted`.
template <typename... Payloads>
void cancel_parked(std::mutex& mutex, const std::shared_ptr<WaitOp>& op, WaitList<Payloads>&... lists) {
  Wakes wakes;
  {
    std::lock_guard lock(mutex);
    if ((lists.erase(op.get()) || ...) && op->claim()) wakes.add(op, aborted_code());
  }
  wakes.run();
}

}  // namespace platform::runtime::detail

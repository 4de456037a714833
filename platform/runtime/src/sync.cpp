#include "platform/runtime/sync.hpp"

#include "platform/runtime/detail/wait.hpp"

#include <cassert>
#include <mutex>
#include <utility>

namespace platform::runtime {

namespace detail {

// One waiting `acquire`, in the waiter's coroutine frame. The semaphore sets
// `granted` under its lock when it hands the permits over.
struct PermitRequest {
  std::size_t n = 0;
  bool granted = false;
};

class SemaphoreState final : public CancelTarget {
 public:
  explicit SemaphoreState(std::size_t permits) : available_(permits) {}

  bool try_take(std::size_t n) {
    std::lock_guard lock(mutex_);
    return try_take_locked(n);
  }

  void give(std::size_t n) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      available_ += n;
      grant_locked(wakes);
    }
    wakes.run();
  }

  std::size_t available() {
    std::lock_guard lock(mutex_);
    return available_;
  }

  static asio::awaitable<SemaphorePermit> acquire(std::shared_ptr<SemaphoreState> self, std::size_t n) {
    if (self->try_take(n)) co_return SemaphorePermit(self, n);
    PermitRequest request{n, false};
    SemaphoreState* st = self.get();
    co_await park(self, [st, &request](std::shared_ptr<WaitOp> op) {
      Wakes wakes;
      {
        std::lock_guard lock(st->mutex_);
        if (st->try_take_locked(request.n)) {
          request.granted = true;
          if (op->claim()) wakes.add(std::move(op));
        } else {
          st->waiters_.push(std::move(op), &request);
        }
      }
      wakes.run();
    });
    // A wake means the permits are ours. Even if we are being cancelled we
    // return them wrapped in a permit: whoever drops it gives them back.
    assert(request.granted);
    co_return SemaphorePermit(self, n);
  }

  void cancel_wait(const std::shared_ptr<WaitOp>& op) override {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.erase(op.get()) && op->claim()) {
        wakes.add(op, aborted_code());
        // The waiter that left may have been the one holding up the queue.
        grant_locked(wakes);
      }
    }
    wakes.run();
  }

 private:
  bool try_take_locked(std::size_t n) {
    // Strict FIFO: nobody overtakes a waiter, whatever the sizes.
    if (!waiters_.empty() || available_ < n) return false;
    available_ -= n;
    return true;
  }

  void grant_locked(Wakes& wakes) {
    while (auto* front = waiters_.front()) {
      if (front->payload->n > available_) break;
      auto op = front->op;
      PermitRequest* request = front->payload;
      waiters_.pop_front();
      // An op claimed elsewhere (shutdown) has no coroutine left to take permits.
      if (!op->claim()) continue;
      available_ -= request->n;
      request->granted = true;
      wakes.add(std::move(op));
    }
  }

  std::mutex mutex_;
  std::size_t available_;
  WaitList<PermitRequest*> waiters_;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
    : state_(std::move(state)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  release();
}

void SemaphorePermit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->give(std::exchange(count_, 0));
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

asio::awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  assert(n > 0);
  return detail::SemaphoreState::acquire(state_, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  assert(n > 0);
  if (!state_->try_take(n)) return std::nullopt;
  return SemaphorePermit(state_, n);
}

void Semaphore::add_permits(std::size_t n) {
  state_->give(n);
}

std::size_t Semaphore::available() const {
  return state_->available();
}

// Not a coroutine itself, so the mutex is not touched once `lock` returns.
asio::awaitable<MutexGuard> Mutex::lock() {
  return guard(permits_.acquire(1));
}

asio::awaitable<MutexGuard> Mutex::guard(asio::awaitable<SemaphorePermit> acquiring) {
  co_return MutexGuard(co_await std::move(acquiring));
}

std::optional<MutexGuard> Mutex::try_lock() {
  auto permit = permits_.try_acquire(1);
  if (!permit) return std::nullopt;
  return MutexGuard(std::move(*permit));
}

}  // namespace platform::runtime

// Asynchronous semaphore and mutex. Both serve waiters strictly in arrival
// order: a request that cannot be met yet blocks every request behind it,
// even smaller ones, and `try_acquire`/`try_lock` never overtake a waiter.
//
//   Semaphore overpass{1};
//   auto permit = co_await overpass.acquire();   // released when `permit` goes
//
//   Mutex pending_lock;
//   auto guard = co_await pending_lock.lock();   // unlocked when `guard` goes
//
// Waiting is safe to cancel: a cancelled waiter leaves the queue, and a
// permit granted to a waiter whose result is dropped is released again.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace platform::runtime {

namespace detail {
class SemaphoreState;
}

// Permits held from a `Semaphore`. Move-only; releases them when destroyed.
// May be moved to and dropped on any thread; keeps the semaphore's state alive.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  // Returns the permits now.
  void release();

 private:
  friend class Semaphore;
  friend class detail::SemaphoreState;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

// A counting semaphore with first-come, first-served waiters. Thread-safe.
// The object may be destroyed while permits or waiters remain; they keep the
// shared state alive (waiters then wait until permits come back).
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits, in arrival order, until `n` (at least 1) permits are free, then
  // takes them. Waits on the calling coroutine's executor. A request larger
  // than the permits that will ever exist waits forever.
  [[nodiscard]] asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1);

  // Takes `n` permits now, or nothing when too few are free or anyone waits.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  // Adds permits that no `SemaphorePermit` owns (waiters are served first).
  void add_permits(std::size_t n);

  // Permits free right now (a snapshot).
  [[nodiscard]] std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Holds a `Mutex` locked. Move-only; unlocks when destroyed.
class MutexGuard {
 public:
  MutexGuard() = default;
  [[nodiscard]] bool owns_lock() const { return permit_.valid(); }
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// An asynchronous mutex: `lock` may be held across `co_await` (unlike
// std::mutex), and waiters get it in arrival order. Thread-safe. Guards data
// that lives beside it.
class Mutex {
 public:
  Mutex() : permits_(1) {}

  // Waits for the lock on the calling coroutine's executor.
  [[nodiscard]] asio::awaitable<MutexGuard> lock();
  // The lock now, or nothing when it is held or anyone waits.
  [[nodiscard]] std::optional<MutexGuard> try_lock();

 private:
  static asio::awaitable<MutexGuard> guard(asio::awaitable<SemaphorePermit> acquiring);

  Semaphore permits_;
};

}  // namespace platform::runtime

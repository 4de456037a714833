#pragma once
// The task-local shelf slot: an executor wrapper that installs a shelf in a
// thread-local pointer around every handler it runs. Used only by scope.hpp.

#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "morvane_core/observe/observe.hpp"

namespace morvane_core::observe::detail {

// One scope's shelf. The mutex guards the shelf for the rare task that
// shares it (see observe.hpp); it is held for one synchronous call only.
struct Slot {
  std::mutex mutex;
  Shelf shelf;

  Shelf copy() {
    std::lock_guard lock(mutex);
    return shelf;
  }
};

// The slot installed on this thread right now, or null.
[[nodiscard]] Slot* current() noexcept;
void set_current(Slot* slot) noexcept;

class SlotGuard {
 public:
  explicit SlotGuard(Slot* slot) noexcept : previous_(current()) { set_current(slot); }
  ~SlotGuard() { set_current(previous_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  Slot* previous_;
};

// Runs every function on `inner`, with `slot` installed while it runs.
// Properties are forwarded to `inner`, so work tracking, blocking and
// relationship behave as the wrapped executor's.
class ShelfExecutor {
 public:
  ShelfExecutor(asio::any_io_executor inner, std::shared_ptr<Slot> slot) noexcept
      : inner_(std::move(inner)), slot_(std::move(slot)) {}

  template <typename Function>
  void execute(Function f) const {
    inner_.execute([slot = slot_, f = std::move(f)]() mutable {
      SlotGuard guard(slot.get());
      std::move(f)();
    });
  }

  template <typename Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const asio::any_io_executor&>(), p)))
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename Property>
    requires asio::can_require<const asio::any_io_executor&, Property>::value
  ShelfExecutor require(const Property& p) const {
    return ShelfExecutor(asio::require(inner_, p), slot_);
  }

  template <typename Property>
    requires asio::can_prefer<const asio::any_io_executor&, Property>::value
  ShelfExecutor prefer(const Property& p) const {
    return ShelfExecutor(asio::prefer(inner_, p), slot_);
  }

  [[nodiscard]] const asio::any_io_executor& inner() const noexcept { return inner_; }
  [[nodiscard]] Slot* slot() const noexcept { return slot_.get(); }

  friend bool operator==(const ShelfExecutor& a, const ShelfExecutor& b) noexcept {
    return a.slot_ == b.slot_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const ShelfExecutor& a, const ShelfExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<Slot> slot_;
};

[[nodiscard]] inline asio::any_io_executor wrap(const asio::any_io_executor& inner, std::shared_ptr<Slot> slot) {
  return asio::any_io_executor(ShelfExecutor(inner, std::move(slot)));
}

// The slot an executor installs: looks through strands for a ShelfExecutor.
[[nodiscard]] Slot* slot_of(const asio::any_io_executor& executor) noexcept;

}  // namespace morvane_core::observe::detail

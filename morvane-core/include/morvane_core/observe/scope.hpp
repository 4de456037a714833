#pragma once
// Running a coroutine under a shelf of its own.
//
//   co_await observe::scope(session.run());           // the whole session task
//   auto [info, shelf] = co_await observe::capture(describe(device));
//
// Asio coroutines have no task-local storage, so the shelf travels with the
// executor: the work is spawned on an executor that wraps the caller's and
// installs the shelf in a thread-local slot around every handler it runs
// (each resumption of the work). The wrapped work stays on the caller's
// executor (and strand), and the caller's cancellation reaches it, so a
// timer raced against `capture(...)` with `||` cancels the work's pending
// device I/O. The caller's own slot is put back when the work ends.
//
// Exceptions of the work propagate to the awaiting caller unchanged.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "morvane_core/observe/detail/shelf_executor.hpp"
#include "morvane_core/observe/observe.hpp"

namespace morvane_core::observe {

// What `capture` returns: the work's value with the final shelf, or only the
// shelf for work without a value.
template <typename T>
struct Captured {
  T value;
  Shelf shelf;
};
template <>
struct Captured<void> {
  Shelf shelf;
};

namespace detail {

// The work's value (or nothing) or the exception that ended it. Caught
// inside the work's own coroutine so that co_spawn, which needs a
// default-constructible result, gets one.
template <typename T>
using Outcome =
    std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>, std::exception_ptr>;

template <typename T>
asio::awaitable<Outcome<T>> boxed(asio::awaitable<T> work) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      co_return Outcome<T>(std::in_place_index<0>);
    } else {
      co_return Outcome<T>(std::in_place_index<0>, co_await std::move(work));
    }
  } catch (...) {
    co_return Outcome<T>(std::in_place_index<1>, std::current_exception());
  }
}

// Runs `work` on the caller's executor wrapped with `slot`, then puts the
// caller's own slot back: the caller may be resumed inline from inside the
// work's last handler, where the work's slot is still installed.
template <typename T>
asio::awaitable<T> run_in_slot(asio::awaitable<T> work, std::shared_ptr<Slot> slot) {
  auto executor = co_await asio::this_coro::executor;
  auto outcome = co_await asio::co_spawn(wrap(executor, std::move(slot)), boxed(std::move(work)), asio::use_awaitable);
  set_current(slot_of(executor));
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  if constexpr (!std::is_void_v<T>) co_return std::move(*std::get<0>(outcome));
}

}  // namespace detail

// Runs `work` with a fresh empty shelf installed while it runs; returns its
// result.
template <typename T>
asio::awaitable<T> scope(asio::awaitable<T> work) {
  return detail::run_in_slot(std::move(work), std::make_shared<detail::Slot>());
}

// Runs `work` inside a fresh shelf the same way and returns its result
// together with the final shelf.
template <typename T>
asio::awaitable<Captured<T>> capture(asio::awaitable<T> work) {
  auto slot = std::make_shared<detail::Slot>();
  if constexpr (std::is_void_v<T>) {
    co_await detail::run_in_slot(std::move(work), slot);
    co_return Captured<void>{slot->copy()};
  } else {
    T value = co_await detail::run_in_slot(std::move(work), slot);
    co_return Captured<T>{std::move(value), slot->copy()};
  }
}

}  // namespace morvane_core::observe

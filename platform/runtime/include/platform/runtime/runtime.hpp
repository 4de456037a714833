// The asynchronous runtime: one io_context run by several threads, tasks
// spawned on it with handles that abort and await them, and a pool of
// threads for blocking work.
//
//   Runtime rt;                                  // hardware threads
//   rt.start();
//   auto task = rt.spawn(session.run());         // JoinHandle<void>
//   ...
//   task.abort();                                // unwinds at its next wait
//   auto ended = co_await task.join();           // value, or JoinError
//
// Every task runs on a strand of its own, so its cancellation and the
// completions of `a || b` inside it are serialised; tasks run in parallel
// with each other. Aborting is Asio's terminal cancellation: the wait the
// task is suspended in fails with `operation_aborted`, which unwinds the
// coroutine and runs its destructors. A wait that cannot be cancelled
// (`spawn_blocking`) finishes first; the task then stops at its next wait.
//
// Blocking work (file reads, decoding, libcurl) goes to `spawn_blocking`,
// whose pool belongs to the io_context, so any coroutine can reach it.
#pragma once

#include "platform/runtime/detail/wait.hpp"
#include "platform/runtime/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::runtime {

// Told of every task that ends with an exception (after it is logged), on
// the task's thread, with the exception's description. One hook per
// process; null removes it. The hook must not throw.
using TaskFailureHook = void (*)(std::string_view description);
void set_task_failure_hook(TaskFailureHook hook);

// The executor under a strand (a task's own executor is one): work handed
// to it queues behind whatever else the io_context has to run, instead of
// behind the task's own next step. Any other executor comes back as it is.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor);

namespace detail {

// Describes an exception for the log; never rethrows.
std::string describe(const std::exception_ptr& error);
void log_task_failure(const std::string& detail);

// The blocking pool of one execution context. Created on first use with
// `kDefaultBlockingThreads` threads, or by `Runtime` with its own count.
class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  inline static asio::execution_context::id id;

  // Blocking jobs are mostly idle waits (disk, network through libcurl), and a
  // long download must not hold up archive reads: plenty of threads, each
  // cheap while it sleeps.
  static constexpr std::size_t kDefaultBlockingThreads = 16;

  explicit BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, kDefaultBlockingThreads) {}
  BlockingPool(asio::execution_context& ctx, std::size_t threads)
      : asio::execution_context::service(ctx), pool_(std::in_place, threads == 0 ? 1 : threads) {}

  [[nodiscard]] asio::thread_pool::executor_type executor() { return pool_->get_executor(); }

 private:
  // Waits for running jobs, destroys queued ones (and the coroutines waiting
  // for them) while the io_context's other services still exist.
  void shutdown() override { pool_.reset(); }

  std::optional<asio::thread_pool> pool_;
};

// A task always gets a fresh strand over the underlying io executor, even
// when spawned from inside another task (whose executor is its own strand).
asio::any_io_executor task_strand(const asio::any_io_executor& executor);

template <typename T>
using TaskResult = std::expected<T, JoinError>;

template <typename T>
class TaskState final : public CancelTarget {
 public:
  explicit TaskState(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  // On the task's strand.
  void set_value(TaskResult<T> value) { value_.emplace(std::move(value)); }

  // The co_spawn completion, on the task's strand.
  void finish(const std::exception_ptr& error) {
    std::optional<TaskResult<T>> result;
    if (!error) {
      if constexpr (std::is_void_v<T>) {
        result.emplace();
      } else {
        result = std::move(value_);
      }
    } else if (abort_requested_.load(std::memory_order_acquire)) {
      result.emplace(std::unexpected(JoinError::aborted()));
    } else {
      auto detail = describe(error);
      log_task_failure(detail);
      result.emplace(std::unexpected(JoinError::failed(std::move(detail))));
    }
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      finished_.store(true, std::memory_order_release);
      wakes.claim_all(waiters_);
    }
    wakes.run();
  }

  void abort(const std::shared_ptr<TaskState>& self) {
    if (finished_.load(std::memory_order_acquire)) return;
    abort_requested_.store(true, std::memory_order_release);
    // The signal is touched only on the task's strand, like the coroutine.
    asio::post(strand_, [self] {
      if (!self->finished_.load(std::memory_order_acquire)) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  [[nodiscard]] bool finished() const { return finished_.load(std::memory_order_acquire); }
  [[nodiscard]] bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
  asio::cancellation_slot slot() { return signal_.slot(); }

  static asio::awaitable<TaskResult<T>> join(std::shared_ptr<TaskState> self) {
    TaskState* st = self.get();
    for (;;) {
      std::optional<TaskResult<T>> out;
      {
        std::lock_guard lock(st->mutex_);
        if (st->taken_) {
          out.emplace(std::unexpected(JoinError::failed("task result already taken")));
        } else if (st->result_) {
          out.swap(st->result_);
          st->taken_ = true;
        }
      }
      if (out) co_return std::move(*out);
      co_await park_unless(self, st->mutex_, st->waiters_, [st] { return st->result_ || st->taken_; });
      // Cancelled after the wake: leave the result for a later join.
      auto state = co_await asio::this_coro::cancellation_state;
      if (stop_requested(state)) throw_aborted();
    }
  }

  void cancel_wait(const std::shared_ptr<WaitOp>& op) override { cancel_parked(mutex_, op, waiters_); }

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;    // strand only
  std::optional<TaskResult<T>> value_;  // strand only
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};

  std::mutex mutex_;
  std::optional<TaskResult<T>> result_;
  bool taken_ = false;
  WaitList<> waiters_;
};

template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> task) {
  // The signal of an abort issued before the first run is queued behind the
  // task's start on its strand; without this check the body would run first.
  if (state->abort_requested()) throw_aborted();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->set_value(co_await std::move(task));
  }
}

}  // namespace detail

// Owns a spawned task's outcome. Move-only. Dropping it detaches the task
// (it runs on); owners whose task must end with them call `abort()` in their
// destructor. `abort` and `is_finished` are thread-safe; `join` is awaited by
// one task at a time.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Asks the task to stop at its current or next wait. No effect once it has
  // finished or on an empty handle. Returns at once.
  void abort() {
    if (state_) state_->abort(state_);
  }

  [[nodiscard]] bool is_finished() const { return state_ && state_->finished(); }

  // Waits for the task to end: its value, `JoinError::aborted` when an abort
  // stopped it, or `JoinError::failed` when it threw. The result is handed
  // out once; a cancelled join leaves it for the next one.
  [[nodiscard]] asio::awaitable<std::expected<T, JoinError>> join() {
    assert(state_);
    return detail::TaskState<T>::join(state_);
  }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const asio::any_io_executor& executor, asio::awaitable<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on its own strand over `executor`'s io_context and returns at
// once. The coroutine must own what it uses (take parameters by value). An
// exception escaping it is logged at ERROR and reported as `failed`.
template <typename T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto strand = detail::task_strand(executor);
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  asio::co_spawn(
      strand, detail::run_task<T>(state, std::move(task)),
      asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr error) { state->finish(error); }));
  return JoinHandle<T>(std::move(state));
}

// Runs `fn()` on the blocking pool of the calling coroutine's io_context and
// resumes the coroutine with its result. An exception thrown by `fn` is
// rethrown in the awaiting coroutine (so a library that throws is caught at
// its call, as anywhere else). The wait cannot be cancelled: `fn` may use the
// caller's frame, which therefore stays until `fn` returns.
template <typename F>
  requires std::invocable<F&>
asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto executor = co_await asio::this_coro::executor;
  auto pool = asio::use_service<detail::BlockingPool>(asio::query(executor, asio::execution::context)).executor();
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> out;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&fn, &out, &pool](auto handler) {
        asio::post(pool, [&fn, &out, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out.emplace();
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Moved, not copied: the exception must be released on the
          // awaiting side only (its refcount is invisible to ThreadSanitizer).
          auto back = asio::get_associated_executor(handler);
          asio::post(back, [handler = std::move(handler), error = std::move(error)]() mutable {
            std::move(handler)(std::move(error));
          });
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

struct RuntimeOptions {
  // Threads running the io_context; 0 means one per hardware thread.
  std::size_t io_threads = 0;
  // Threads of the blocking pool; 0 means `BlockingPool::kDefaultBlockingThreads`.
  std::size_t blocking_threads = 0;
};

// The process's runtime. Created and destroyed by one owner thread (never an
// io thread); `executor`, `spawn` and `stop` are thread-safe. Destroying it
// stops and joins the threads, then destroys every task still suspended
// (their destructors run).
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts the io threads. Called once.
  void start();
  // Makes the io threads return soon; suspended tasks stay suspended.
  void stop();
  // Waits until the io threads have returned; only after `stop`, and never
  // from an io thread.
  void join();

  [[nodiscard]] asio::any_io_executor executor() { return context_.get_executor(); }
  [[nodiscard]] asio::io_context& context() { return context_; }
  [[nodiscard]] std::size_t io_threads() const { return io_threads_; }

  template <typename T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return ::platform::runtime::spawn(executor(), std::move(task));
  }

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t io_threads_;
  std::mutex threads_mutex_;  // guards threads_ and work_
  std::vector<std::thread> threads_;
};

}  // namespace platform::runtime

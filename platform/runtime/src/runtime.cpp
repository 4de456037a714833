#include "platform/runtime/runtime.hpp"

#include "platform/log/log.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <system_error>
#include <typeinfo>

namespace platform::runtime {

namespace {

constexpr const char* kTarget = "platform::runtime";

// Set on io threads so that `join` can refuse to wait for itself.
thread_local const Runtime* current_runtime = nullptr;

}  // namespace

namespace detail {

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
std::atomic<TaskFailureHook> g_failure_hook{nullptr};
}  // namespace

void log_task_failure(const std::string& detail) {
  TOV_ERROR(kTarget, "task ended with an exception", {"error", detail});
  if (auto hook = g_failure_hook.load()) hook(detail);
}

asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(unwrap_strand(executor));
}

}  // namespace detail

void set_task_failure_hook(TaskFailureHook hook) {
  detail::g_failure_hook.store(hook);
}

asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor) {
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  // This Asio's any_io_executor::target<T>() casts without checking the type,
  // so the type is compared first.
  if (executor.target_type() == typeid(AnyStrand)) return executor.target<AnyStrand>()->get_inner_executor();
  if (executor.target_type() == typeid(IoStrand)) return executor.target<IoStrand>()->get_inner_executor();
  return executor;
}

Runtime::Runtime(RuntimeOptions options)
    : io_threads_(options.io_threads != 0 ? options.io_threads
                                          : std::max<std::size_t>(1, std::thread::hardware_concurrency())) {
  // Before anything asks for the pool with the default size.
  asio::make_service<detail::BlockingPool>(context_, options.blocking_threads != 0
                                                         ? options.blocking_threads
                                                         : detail::BlockingPool::kDefaultBlockingThreads);
  work_.emplace(context_.get_executor());
}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  std::lock_guard lock(threads_mutex_);
  assert(threads_.empty() && "Runtime::start is called once");
  if (!threads_.empty()) return;
  for (std::size_t i = 0; i < io_threads_; ++i) {
    threads_.emplace_back([this, i] {
      current_runtime = this;
      // Names show up in crash reports and debuggers; 15 characters at most.
      auto name = fmt::format("tov-io-{}", i);
      pthread_setname_np(pthread_self(), name.c_str());
      for (;;) {
        try {
          context_.run();
          break;
        } catch (const std::exception& e) {
          // A plain handler threw (coroutines catch their own); keep serving.
          TOV_ERROR(kTarget, "io handler threw", {"error", e.what()});
        }
      }
      current_runtime = nullptr;
    });
  }
}

void Runtime::stop() {
  {
    std::lock_guard lock(threads_mutex_);
    work_.reset();
  }
  context_.stop();
}

void Runtime::join() {
  assert(current_runtime != this && "Runtime::join called from one of its own io threads");
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace platform::runtime

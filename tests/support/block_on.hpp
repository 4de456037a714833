// Runs a coroutine as a task of a runtime and waits for it from the test's
// own thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace tovtest {

// `make()` gives the awaitable; a task that does not finish within `timeout`
// fails the test and aborts, since its frame refers to the test's locals.
template <typename F>
void block_on(platform::runtime::Runtime& rt, F make, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), make(), asio::use_future);
  if (done.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the test's task did not finish in time";
    std::abort();
  }
  done.get();
}

}  // namespace tovtest

// One command through the real dispatcher, as the page would call it: the
// argument object as JSON text in, the page's outcome out (a value, an error
// object or the shell's text).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "morvane_app/dispatch/dispatch.hpp"
#include "platform/shell/invoke.hpp"

namespace tov_test {

// Fails the test, and answers a text saying so, when no answer comes within
// `wait`.
inline platform::shell::Outcome dispatch_call(const platform::shell::AppHandle& app, const std::string& name,
                                              std::string_view args,
                                              std::chrono::seconds wait = std::chrono::seconds(30)) {
  // Shared with the responder, which may still answer after a time-out.
  auto done = std::make_shared<std::promise<platform::shell::Outcome>>();
  auto answer = done->get_future();
  platform::shell::Invocation inv{
      app, platform::shell::Args(name, platform::json::Value::parse(args)),
      platform::shell::Responder(name, [done](platform::shell::Outcome o) { done->set_value(std::move(o)); })};
  EXPECT_TRUE(morvane_app::dispatch::dispatch(inv)) << name;
  if (answer.wait_for(wait) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer";
    return {platform::shell::Outcome::Kind::text, "no answer"};
  }
  return answer.get();
}

}  // namespace tov_test

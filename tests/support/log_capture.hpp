// Collects the log lines a test's code writes: installs its own pipeline for
// the life of the object (and removes it after), so one test at a time may
// hold one. Lines are as the pipeline writes them without colour:
// "<time>  WARN morvane_app::tiles: tile read failed pack=… z=1 …".
// Thread-safe: code under test may log from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"

namespace tov_test {

class LogCapture {
 public:
  // `filter` in the logger's own syntax: "debug", "morvane_app=warn", ….
  explicit LogCapture(std::string_view filter = "debug") {
    platform::log::reset_for_tests();
    auto parsed = platform::log::Filter::parse(filter);
    EXPECT_TRUE(parsed.has_value()) << filter;
    if (!parsed) return;
    auto sink = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    const bool ok = platform::log::install(std::move(*parsed), platform::log::Output{.color = false, .sink = sink});
    EXPECT_TRUE(ok);
  }
  ~LogCapture() { platform::log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far that hold `text`.
  [[nodiscard]] std::vector<std::string> matching(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view text) { return matching(text).size(); }
  // Forgets the lines so far: the next look sees only what follows.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tov_test

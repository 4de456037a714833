#pragma once
// Shared by the tests of the road-pack state and the routing commands: a
// packs folder filled with packs from the independent Python writer, a
// captured log, and a runtime to run the coroutines on.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "morvane_app/graphs/graphs.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "roadpack_support.hpp"
#include "router_support.hpp"

namespace graphs_test {

namespace fs = std::filesystem;
namespace rt = roadpack_test;
using router_test::edge;

// Every class the hand-made packs use, in the order their plans name them.
inline const nlohmann::json kClasses = {"residential", "footway", "primary", "motorway", "cycleway"};

// Writes a pack named `name` with these edges to `dir / file`.
inline fs::path add_pack(const fs::path& dir, const std::string& file, const std::string& name,
                         const std::vector<nlohmann::json>& edges, const nlohmann::json& header = nullptr) {
  nlohmann::json plan = {{"name", name}, {"classes", kClasses}, {"edges", nlohmann::json(edges)}};
  if (!header.is_null()) plan["header"] = header;
  const auto written = rt::write_pack(plan, "pack");
  fs::create_directories(dir);
  fs::copy_file(written, dir / file, fs::copy_options::overwrite_existing);
  return dir / file;
}

// A straight road from (lon0, lat0) to (lon1, lat1).
inline nlohmann::json road(double lon0, double lat0, double lon1, double lat1, const char* cls = "residential") {
  return edge({{lon0, lat0}, {lon1, lat1}}, cls);
}

// Captures the log lines of the graphs target for one test.
class LogCapture {
 public:
  LogCapture() {
    platform::log::reset_for_tests();
    const bool ok = platform::log::install(
        *platform::log::Filter::parse("morvane_app=debug"),
        platform::log::Output{.color = false, .sink = [this](std::string_view l) {
                                std::lock_guard lock(mutex_);
                                lines_.emplace_back(l);
                              }});
    EXPECT_TRUE(ok);
  }
  ~LogCapture() { platform::log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing `text`.
  std::vector<std::string> matching(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view text) { return matching(text).size(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::function<morvane_app::graphs::Clock::time_point()> hook() const {
    return [ms = ms] { return morvane_app::graphs::Clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

// A started runtime to run the test's coroutines on, and no road pack named
// by the environment.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  template <class F>
  void run(F make) {
    tovtest::block_on(rt_, make);
  }
  platform::runtime::Runtime rt_;
  ScopedEnv env_{morvane_app::graphs::kRoadPackVariable, std::nullopt};
};

// Hooks over a packs folder, no catalogue.
inline morvane_app::graphs::Hooks hooks_for(const fs::path& packs) {
  morvane_app::graphs::Hooks h;
  h.packs_dir = [packs] { return std::optional<fs::path>(packs); };
  return h;
}

}  // namespace graphs_test

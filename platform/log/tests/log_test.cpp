#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace platform::log {
namespace {

struct FilterCase {
  const char* name;
  const char* env;  // nullptr: MORVANE_LOG unset
  Level level;
  const char* target;
  bool logged;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesLikeTheEnvironmentAsks) {
  const auto& c = GetParam();
  auto filter = Filter::from_env_value(c.env);
  EXPECT_EQ(filter.allows(c.level, c.target), c.logged)
      << "MORVANE_LOG=" << (c.env ? c.env : "(unset)") << " " << level_name(c.level) << " " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Logging, FilterTable,
    ::testing::Values(
        // The default: the app and the core at INFO, everything else at ERROR.
        FilterCase{"default_app_info", nullptr, Level::info, "morvane_app", true},
        FilterCase{"default_app_submodule", nullptr, Level::info, "morvane_app::bridge", true},
        FilterCase{"default_app_debug", nullptr, Level::debug, "morvane_app", false},
        FilterCase{"default_core_debug", nullptr, Level::debug, "morvane_core::session", false},
        FilterCase{"default_core_warn", nullptr, Level::warn, "morvane_core::pipeline", true},
        FilterCase{"default_device_warn", nullptr, Level::warn, "corvex::usbmuxd", false},
        FilterCase{"default_device_error", nullptr, Level::error, "corvex::tunnel", true},
        FilterCase{"default_any_error", nullptr, Level::error, "anything::else", true},
        // A bare level covers every target.
        FilterCase{"bare_debug", "debug", Level::debug, "corvex::tunnel", true},
        FilterCase{"bare_debug_no_trace", "debug", Level::trace, "corvex::tunnel", false},
        FilterCase{"bare_uppercase", "TRACE", Level::trace, "x", true},
        // A valid value replaces the default entirely: no catch-all is added.
        FilterCase{"valid_no_catch_all", "corvex=debug", Level::error, "morvane_app", false},
        FilterCase{"valid_prefix", "corvex=debug", Level::debug, "corvex::usbmuxd::des", true},
        // The most specific directive wins, in either order.
        FilterCase{"specific_wins", "corvex=debug,corvex::tunnel=warn", Level::info, "corvex::tunnel", false},
        FilterCase{"specific_wins_reversed", "corvex::tunnel=warn,corvex=debug", Level::info, "corvex::tunnel",
                   false},
        FilterCase{"general_still_applies", "corvex::tunnel=warn,corvex=debug", Level::debug, "corvex::xpc", true},
        FilterCase{"several_targets", "morvane_core=trace, corvex=info ,info", Level::info, "other", true},
        FilterCase{"off_silences", "info,corvex=off", Level::error, "corvex::usbmuxd", false},
        FilterCase{"spaces_around", " morvane_app = debug ", Level::debug, "morvane_app", true},
        // One bad directive rejects the whole value: the default applies.
        FilterCase{"bad_level", "morvane_core=loud", Level::debug, "morvane_core", false},
        FilterCase{"bad_level_default", "morvane_core=loud", Level::info, "morvane_core", true},
        FilterCase{"one_bad_item", "debug,corvex=verbose", Level::debug, "corvex", false},
        FilterCase{"bad_target", "a:b=debug", Level::debug, "a:b", false},
        FilterCase{"trailing_colons", "corvex::=debug", Level::debug, "corvex::x", false},
        FilterCase{"empty_value", "", Level::info, "morvane_app", true},
        FilterCase{"only_commas", ",,", Level::error, "corvex", true},
        FilterCase{"empty_level", "corvex=", Level::error, "corvex", true},
        FilterCase{"empty_target", "=debug", Level::debug, "corvex", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogLine, HasTheExactFormat) {
  // 2026-12-16T05:54:58.000042Z
  const std::int64_t t = 1797400498LL * 1'000'000 + 42;
  EXPECT_EQ(format_line(t, Level::info, "morvane_app", "Tovrelanda starting", {{"version", "0.3.5"}}, false),
            "2026-12-16T05:54:58.000042Z  INFO morvane_app: Tovrelanda starting version=0.3.5");
  EXPECT_EQ(format_line(t, Level::error, "corvex::tunnel", "tunnel failed", {{"mtu", 1000}, {"ok", false}}, false),
            "2026-12-16T05:54:58.000042Z ERROR corvex::tunnel: tunnel failed mtu=1000 ok=false");
  EXPECT_EQ(format_line(t, Level::warn, "t", "m", {}, false), "2026-12-16T05:54:58.000042Z  WARN t: m");
}

TEST(LogLine, ColoursOnlyWhenAsked) {
  auto coloured = format_line(0, Level::debug, "t", "m", {{"k", 1}}, true);
  auto plain = format_line(0, Level::debug, "t", "m", {{"k", 1}}, false);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain, "1970-01-01T00:00:00.000000Z DEBUG t: m k=1");
}

TEST(LogLine, RedactedValuesShowOnlyTheirLength) {
  std::string secret = "-----BEGIN PRIVATE KEY-----";
  auto line = format_line(0, Level::debug, "corvex", "sending plist", {{"HostPrivateKey", len(secret)}}, false);
  EXPECT_EQ(line.find("PRIVATE"), std::string::npos);
  EXPECT_NE(line.find("HostPrivateKey=<27 bytes>"), std::string::npos);
}

class Installed : public ::testing::Test {
 protected:
  void TearDown() override { reset_for_tests(); }
  std::vector<std::string> lines_;
  std::mutex mutex_;
  void install_capture(const char* env) {
    ASSERT_TRUE(install(Filter::from_env_value(env), Output{.color = false, .sink = [this](std::string_view l) {
                                                               std::lock_guard lock(mutex_);
                                                               lines_.emplace_back(l);
                                                             }}));
  }
};

TEST_F(Installed, StartupLinePassesAndQuietTargetsDoNot) {
  install_capture(nullptr);
  TOV_INFO("morvane_app", "Tovrelanda starting", {"version", "0.3.5"});
  TOV_DEBUG("morvane_core::session", "tick");
  TOV_WARN("corvex::usbmuxd", "connect failed");
  TOV_ERROR("anything", "broken");
  plain(Level::error, "some_library", "plain record");
  plain(Level::info, "some_library", "dropped");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_TRUE(lines_[0].ends_with(" INFO morvane_app: Tovrelanda starting version=0.3.5"));
  EXPECT_TRUE(lines_[1].ends_with("ERROR anything: broken"));
  EXPECT_TRUE(lines_[2].ends_with("ERROR some_library: plain record"));
}

TEST_F(Installed, SecondInstallIsRefused) {
  install_capture(nullptr);
  EXPECT_FALSE(install(Filter::default_filter(), Output{}));
}

TEST_F(Installed, ConcurrentEventsStayWholeLines) {
  install_capture("trace");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) TOV_TRACE("t", "event", {"thread", t}, {"i", i});
    });
  }
  threads.clear();
  ASSERT_EQ(lines_.size(), 800u);
  for (const auto& l : lines_) EXPECT_NE(l.find("TRACE t: event thread="), std::string::npos) << l;
}

TEST(Logging, NothingIsWrittenBeforeInstall) {
  reset_for_tests();
  EXPECT_FALSE(enabled(Level::error, "x"));
  TOV_ERROR("x", "dropped");  // must not crash without a pipeline
}

}  // namespace
}  // namespace platform::log

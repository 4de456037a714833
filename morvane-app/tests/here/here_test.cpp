// "here_locate" as the page calls it, through GeoClue 2 on a private D-Bus
// bus with the stand-in answering: a fix, the accuracy fallback, a point out
// of range, each refusal, the time-out (shortened from 15 s) with how long
// the answer may take, no GeoClue on the bus and no bus at all.
#include <future>

#include <gtest/gtest.h>

#include "../commands/app_rig.hpp"
#include "geoclue_bus.hpp"
#include "morvane_app/here/here.hpp"
#include "platform_words.hpp"

namespace morvane_app::testing {
namespace {

class HereTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = tov_test::GeoClueBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
    const std::string address = bus_->address();
    rig_.tuning().locator = [address](std::string desktop_id) {
      return platform::locate::geoclue({.bus_address = address, .desktop_id = std::move(desktop_id)});
    };
    rig_.tuning().here_timeout = 500ms;
  }

  std::unique_ptr<tov_test::GeoClueBus> bus_;
  AppRig rig_;
};

json report(const char* kind, const char* message, const char* hint, bool transient) {
  return {{"kind", kind}, {"message", message}, {"hint", hint}, {"transient", transient}};
}

TEST_F(HereTest, FixesAndRefusals) {
  const json unavailable = report("location_unavailable", "This computer couldn't work out where it is.",
                                  "Connect to Wi-Fi, or move somewhere with a network in range, and try again.", true);
  struct Case {
    const char* name;
    json script;
    json answer;  // the value, or the error object
    bool ok;
  };
  const Case cases[] = {
      {"fix",
       {{"fix", {{"latitude", 52.52}, {"longitude", 13.405}, {"accuracy", 30}}}},
       json::parse(R"({"coordinate":{"latitude":52.52,"longitude":13.405},"accuracy_m":30.0,"source":"desktop"})"),
       true},
      {"negative_accuracy_falls_back",
       {{"fix", {{"latitude", 1}, {"longitude", 2}, {"accuracy", -1}}}},
       json::parse(R"({"coordinate":{"latitude":1.0,"longitude":2.0},"accuracy_m":65.0,"source":"desktop"})"),
       true},
      {"latitude_out_of_range", {{"fix", {{"latitude", 95}, {"longitude", 0}, {"accuracy", 10}}}}, unavailable, false},
      {"denied",
       {{"start_error",
         {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "'tovrelanda' disallowed by user"}}}},
       report("location_denied", "Tovrelanda isn't allowed to use this computer's location.",
              "Allow Tovrelanda in your desktop's location privacy settings, or in GeoClue's configuration "
              "(/etc/geoclue/geoclue.conf), then try again.",
              false),
       false},
      {"disabled",
       {{"start_error",
         {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "Geolocation disabled for UID 0"}}}},
       report("location_disabled", "Location Services are turned off on this computer.",
              "Turn on Location Services in your desktop's privacy settings, then try again.", false),
       false},
      {"no_fix_in_time",
       {{"silent", true}},
       report("location_timeout", "Locating this computer took too long.",
              "Try again. If it keeps happening, check that location services are on in your desktop's privacy "
              "settings.",
              true),
       false},
      {"service_failure",
       {{"get_client_error", {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "x"}}}},
       unavailable,
       false},
  };
  // Room for a fix from the stand-in on a starved machine: how close the
  // time-out holds is the silent-service test's business, not this table's.
  rig_.tuning().here_timeout = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bus_->start_standin(c.script));
    auto answered = bus_->timed([&] { return rig_.call("here_locate", json::object()); }, 6s);
    EXPECT_TRUE(answered.within_bound) << "no answer within 6 s";
    const auto& r = answered.outcome;
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.body.dump(), c.answer.dump());
  }
}

// A location service that never reports a location: the command answers
// "location_timeout" when its time-out has passed, and not much later.
TEST_F(HereTest, ASilentServiceIsAnsweredAtTheTimeOut) {
  // What the command may take beyond its time-out: the dispatch, the hand-over
  // to the blocking pool, and the calls to GeoClue, on a loaded machine.
  constexpr auto kMargin = 1500ms;
  for (const auto timeout : {500ms, 1500ms}) {
    SCOPED_TRACE(timeout.count());
    rig_.tuning().here_timeout = timeout;
    ASSERT_TRUE(bus_->start_standin({{"silent", true}}));
    auto answered = bus_->timed([&] { return rig_.call("here_locate", json::object()); }, timeout + kMargin);
    EXPECT_TRUE(answered.within_bound) << "answered later than its time-out and the margin";
    EXPECT_GE(answered.took, timeout);
    EXPECT_LE(answered.took, timeout + kMargin);
    EXPECT_FALSE(answered.outcome.ok());
    EXPECT_EQ(answered.outcome.body.value("kind", ""), "location_timeout") << answered.outcome.body.dump();
  }
}

// Without GeoClue, or without a system bus to ask it on, the answer says
// what is missing instead of blaming the network.
TEST_F(HereTest, MissingServiceAndMissingBusAreNamed) {
  bus_->stop_standin();
  auto no_service = rig_.call("here_locate", json::object());
  EXPECT_FALSE(no_service.ok());
  EXPECT_EQ(no_service.body.dump(),
            report("location_disabled", "No location service is running on this computer: GeoClue isn't available.",
                   "Install GeoClue (the geoclue-2.0 package), then try again.", false)
                .dump());

  rig_.tuning().locator = [](std::string desktop_id) {
    return platform::locate::geoclue(
        {.bus_address = "unix:path=/nonexistent/tov-system-bus", .desktop_id = std::move(desktop_id)});
  };
  auto no_bus = rig_.call("here_locate", json::object());
  EXPECT_FALSE(no_bus.ok());
  EXPECT_EQ(no_bus.body.dump(),
            report("location_unavailable",
                   "Tovrelanda couldn't reach the system bus to ask GeoClue where this computer is.",
                   "Start Tovrelanda in a desktop session with the system D-Bus running, then try again.", true)
                .dump());
}

// Every way locating can fail gives Linux advice: the desktop's privacy
// settings and GeoClue, never another platform's.
TEST(HereReports, EveryCauseGivesLinuxAdvice) {
  using K = platform::locate::Error::Kind;
  const K kinds[] = {K::denied, K::disabled, K::no_service, K::no_bus, K::unavailable, K::timeout};
  for (K kind : kinds) {
    const auto r = here::report(kind);
    SCOPED_TRACE(r.kind);
    EXPECT_EQ(tov_test::other_platform_word(r.message), std::nullopt) << r.message;
    EXPECT_EQ(tov_test::other_platform_word(r.hint), std::nullopt) << r.hint;
  }
}

TEST_F(HereTest, OverlappingRequestsAreAnsweredEach) {
  ASSERT_TRUE(
      bus_->start_standin({{"fix", {{"latitude", 10}, {"longitude", 20}, {"accuracy", 5}}}, {"delay_ms", 100}}));
  auto a = std::async(std::launch::async, [&] { return rig_.call("here_locate", json::object()); });
  auto b = std::async(std::launch::async, [&] { return rig_.call("here_locate", json::object()); });
  EXPECT_EQ(a.get().body["accuracy_m"], 5.0);
  EXPECT_EQ(b.get().body["coordinate"]["latitude"], 10.0);
  // GeoClue was told the application's identifier.
  for (const auto& call : bus_->record()) {
    if (call.value("call", "") == "Start") EXPECT_EQ(call["desktop_id"], rig_.app().package().identifier);
  }
}

TEST(HereDefaultsTest, WaitsFifteenSecondsByDefault) {
  EXPECT_EQ(tuning::defaults().here_timeout, std::chrono::seconds(15));
}

}  // namespace
}  // namespace morvane_app::testing

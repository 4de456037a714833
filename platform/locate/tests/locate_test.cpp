// The computer's location through GeoClue 2 over a private D-Bus bus, with a
// stand-in answering as GeoClue does: a fix, each refusal, silence past the
// time-out (ended within the time-out and a margin), no GeoClue at all, and
// two requests at once.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "geoclue_bus.hpp"
#include "platform/locate/locate.hpp"

namespace platform::locate {
namespace {

using namespace std::chrono_literals;
using Kind = Error::Kind;
using json = nlohmann::json;

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = tov_test::GeoClueBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error();
    bus_ = std::move(*bus);
  }
  std::unique_ptr<Locator> locator() { return geoclue({.bus_address = bus_->address(), .desktop_id = "tovrelanda"}); }

  std::unique_ptr<tov_test::GeoClueBus> bus_;
};

TEST_F(LocateTest, ReportsTheFirstFixAndStopsTheClient) {
  ASSERT_TRUE(bus_->start_standin(
      {{"fix", {{"latitude", 48.8566}, {"longitude", 2.3522}, {"accuracy", 25.5}}}, {"delay_ms", 50}}));
  auto fix = locator()->locate(5s);
  ASSERT_TRUE(fix.has_value()) << fix.error().detail;
  EXPECT_EQ(fix->latitude, 48.8566);
  EXPECT_EQ(fix->longitude, 2.3522);
  EXPECT_EQ(fix->accuracy_m, 25.5);
  const auto calls = bus_->record();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.value("call", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"GetClient", "Set", "Set", "Start", "Stop"}));
  EXPECT_EQ(calls[3]["desktop_id"], "tovrelanda");
  EXPECT_EQ(calls[3]["accuracy"], 8);
}

TEST_F(LocateTest, RefusalsAndFailuresByKind) {
  struct Case {
    const char* name;
    json script;
    Kind kind;
  };
  const Case cases[] = {
      {"denied_by_user",
       {{"start_error",
         {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "'tovrelanda' disallowed by user"}}}},
       Kind::denied},
      {"denied_by_configuration",
       {{"start_error",
         {{"name", "org.freedesktop.DBus.Error.AccessDenied"},
          {"message", "'tovrelanda' disallowed by configuration for UID 0"}}}},
       Kind::denied},
      {"location_switch_off",
       {{"start_error",
         {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "Geolocation disabled for UID 0"}}}},
       Kind::disabled},
      {"manager_failure",
       {{"get_client_error", {{"name", "org.freedesktop.DBus.Error.Failed"}, {"message", "boom"}}}},
       Kind::unavailable},
      {"silent_after_start", {{"silent", true}}, Kind::timeout},
      {"fix_too_late", {{"fix", {{"latitude", 1}, {"longitude", 2}}}, {"delay_ms", 3000}}, Kind::timeout},
      {"start_answers_too_late",
       {{"start_delay_ms", 3000}, {"fix", {{"latitude", 1}, {"longitude", 2}}}},
       Kind::timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bus_->start_standin(c.script));
    auto located = bus_->timed([&] { return locator()->locate(400ms); }, 2s);
    EXPECT_TRUE(located.within_bound) << "the request did not end within 2 s";
    const auto& fix = located.outcome;
    ASSERT_FALSE(fix.has_value());
    EXPECT_EQ(fix.error().kind, c.kind) << fix.error().detail;
  }
}

// A service that never reports a location: the request ends as a time-out,
// not before its time-out and not much after it.
TEST_F(LocateTest, ASilentServiceEndsAtTheTimeOut) {
  // What a request may take beyond its time-out: the bus, four calls to set
  // up and start the client, and one to stop it, on a loaded machine.
  constexpr auto kMargin = 1500ms;
  for (const auto timeout : {300ms, 1200ms}) {
    SCOPED_TRACE(timeout.count());
    ASSERT_TRUE(bus_->start_standin({{"silent", true}}));
    auto located = bus_->timed([&] { return locator()->locate(timeout); }, timeout + kMargin);
    EXPECT_TRUE(located.within_bound) << "the request outlived its time-out by more than the margin";
    EXPECT_GE(located.took, timeout);
    EXPECT_LE(located.took, timeout + kMargin);
    ASSERT_FALSE(located.outcome.has_value()) << "a fix from a silent service";
    EXPECT_EQ(located.outcome.error().kind, Kind::timeout) << located.outcome.error().detail;
  }
}

// A computer without GeoClue, and one whose system bus cannot be reached, are
// told apart from GeoClue's own refusals: the user is told what is missing.
TEST_F(LocateTest, NoGeoClueOnTheBusIsNoService) {
  auto fix = locator()->locate(2s);
  ASSERT_FALSE(fix.has_value());
  EXPECT_EQ(fix.error().kind, Kind::no_service) << fix.error().detail;
}

TEST_F(LocateTest, UnreachableBusIsNoBus) {
  auto fix = geoclue({.bus_address = "unix:path=/nonexistent/tov-bus", .desktop_id = "x"})->locate(2s);
  ASSERT_FALSE(fix.has_value());
  EXPECT_EQ(fix.error().kind, Kind::no_bus) << fix.error().detail;
}

TEST_F(LocateTest, OverlappingRequestsAreAnsweredEach) {
  ASSERT_TRUE(
      bus_->start_standin({{"fix", {{"latitude", -33.9}, {"longitude", 151.2}, {"accuracy", 10}}}, {"delay_ms", 200}}));
  std::expected<Fix, Error> a = std::unexpected(Error{}), b = std::unexpected(Error{});
  std::thread ta([&] { a = locator()->locate(5s); });
  std::thread tb([&] { b = locator()->locate(5s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->latitude, -33.9);
  EXPECT_EQ(b->longitude, 151.2);
}

TEST(ClassifyTest, DbusErrorNames) {
  EXPECT_EQ(classify_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown", ""), Kind::no_service);
  EXPECT_EQ(classify_dbus_error("org.freedesktop.DBus.Error.NameHasNoOwner", ""), Kind::no_service);
  EXPECT_EQ(classify_dbus_error("org.freedesktop.DBus.Error.NoReply", ""), Kind::timeout);
  EXPECT_EQ(classify_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "Geolocation disabled for UID 5"),
            Kind::disabled);
  EXPECT_EQ(classify_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "'x' disallowed, no agent for UID 5"),
            Kind::denied);
  EXPECT_EQ(classify_dbus_error("org.example.Other", "disabled for"), Kind::unavailable);
}

}  // namespace
}  // namespace platform::locate

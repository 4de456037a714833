// The session commands end to end, as the page calls them, against simulated
// phones: the multiplexer and lockdown of tests/sim, the CoreDevice tunnel
// into a network namespace, service discovery and the instruments hub that
// records every location call. Skipped without root.
#include <gtest/gtest.h>

#include "app_rig.hpp"
#include "morvane_app/bridge/bridge.hpp"
#include "morvane_core/pipeline/pipeline.hpp"
#include "phone_rig.hpp"

namespace morvane_app::testing {
namespace {

// Each test starts simulated phones, opens sessions with page-style commands, then compares the
// commands' answers with what the phones' hubs recorded. A call goes from AppRig into the app,
// through a session pipeline to a phone, and is read back with hub_calls or hub_messages, while
// state changes come back as events on the app's host. The order matters: start creates both
// phones_ and app_, so it runs before udid, ready or any command, and a location is set only once
// ready has seen the link come up.
constexpr std::string_view kSet = "simulateLocationWithLatitude:longitude:";
constexpr std::string_view kStop = "stopLocationSimulation";

class CommandsE2e : public ::testing::Test {
 protected:
  // Skips only on a machine that cannot give a network namespace.
  void SetUp() override { TOV_SKIP_WITHOUT_NETNS(); }
  // Any failure to start the phones fails the test; the test then returns
  // on finding no phones.
  void start(std::vector<e2e::PhoneSetup> setups) {
    auto rig = e2e::PhoneRig::start(std::move(setups));
    // The assertion leaves only this helper, not the test that called it, which is why each test
    // looks at phones_ right after start.
    ASSERT_TRUE(rig) << rig.error();
    phones_ = std::move(*rig);
    ::setenv("USBMUXD_SOCKET_ADDRESS", phones_->sim().socket_path().c_str(), 1);
    // Built after the socket address is in the environment, so the app can reach the simulated
    // multiplexer however early it reads the variable.
    app_ = std::make_unique<AppRig>();
    // Has to be in place before the first session_open: sessions get the same provider and
    // settings as usual, but run with the quick pipeline values of the test support.
    app_->tuning().spawn_session = [](const asio::any_io_executor& ex,
                                      std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                                      morvane_core::session::SessionConfig config) {
      return morvane_core::pipeline::spawn_session(ex, std::move(provider), std::move(config), e2e::fast_pipeline());
    };
  }
  void TearDown() override {
    // The app ends first, while its phones still answer; the other order would leave open sessions
    // talking to phones that are gone. Both resets also work on null pointers, after a skip or a
    // failed start.
    app_.reset();
    phones_.reset();
  }
  std::string udid(std::size_t i) const { return phones_->sim().ready()["phones"][i]["udid"].get<std::string>(); }
  // Waits for an event instead of reading a snapshot, because session_open answers while the link
  // is still connecting. A closed session is announced with a null state, so that is ruled out
  // before looking inside it.
  bool ready(const std::string& u) {
    return app_->host().wait_event("session://state", [&](const json& p) {
      return p["udid"] == u && !p["state"].is_null() && p["state"]["link"]["link"] == "ready";
    });
  }

  // Declared before app_, so plain member destruction, which runs in reverse, also ends the app
  // before the phones.
  std::unique_ptr<e2e::PhoneRig> phones_;
  std::unique_ptr<AppRig> app_;
};

TEST_F(CommandsE2e, OpenLocateRouteDeactivateClose) {
  start({e2e::PhoneSetup{}});
  if (!phones_) return;
  const auto u = udid(0);
  ASSERT_TRUE(app_->call("config_set", {{"config",
                                         {{"attempts_before_fault", 3},
                                          {"tick_ms", 200},
                                          {"clear_on_connect", false},
                                          {"clear_on_quit", true}}}})
                  .ok());
  auto opened = app_->call("session_open", {{"udid", u}});
  ASSERT_TRUE(opened.ok()) << opened.body.dump() << opened.text;
  // The epoch counts from 1 for a phone's first session, and the closing answer below must carry
  // the same number.
  EXPECT_EQ(opened.body["epoch"], 1);
  EXPECT_EQ(opened.body["state"]["link"]["link"], "connecting");
  ASSERT_TRUE(ready(u));

  ASSERT_TRUE(app_->call("set_location", {{"at", {{"latitude", 48.8566}, {"longitude", 2.3522}}}}).ok());
  // Read without waiting: the command may answer ok only once the phone has taken the call.
  auto calls = phones_->hub_calls(kSet);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["latitude"].get<double>(), 48.8566);
  EXPECT_EQ(calls[0]["longitude"].get<double>(), 2.3522);
  EXPECT_TRUE(app_->host().wait_event("session://state", [](const json& p) {
    return !p["state"].is_null() && p["state"]["live"]["source"] == "quick";
  }));

  // The two points lie about 685 m apart, some 23 s at 30 m/s, so the route is still under way
  // when it is deactivated below.
  ASSERT_TRUE(app_->call("start_route", {{"plan",
                                          {{"points", {{48.8566, 2.3522}, {48.8600, 2.3600}}},
                                           {"mode", "driving"},
                                           {"speed_mps", 30},
                                           {"realism", false}}}})
                  .ok());
  // The quick location above already counts for one call, so four means at least three pushes from
  // the route.
  EXPECT_TRUE(eventually([&] { return phones_->hub_calls(kSet).size() >= 4; }));
  EXPECT_TRUE(app_->host().wait_event("session://state", [](const json& p) {
    return !p["state"].is_null() && p["state"]["live"]["source"] == "route" &&
           p["state"]["live"]["fix"]["distance_travelled_m"].get<double>() > 0;
  }));

  ASSERT_TRUE(app_->call("deactivate", json::object()).ok());
  // The stop must be the last message of all; a route tick sent after it would set the location
  // again.
  EXPECT_EQ(phones_->hub_messages().back()["selector"], kStop);
  // Taken after the deactivation, as the count that must not grow any more. The 500 ms pause below
  // spans two ticks of 200 ms, enough for a route left running to show itself.
  const auto pushes = phones_->hub_calls(kSet).size();

  auto closed = app_->call("session_close", {{"udid", u}});
  EXPECT_EQ(closed.body, json::parse(R"([{"attached":false,"udid":")" + u + R"(","epoch":1,"state":null}])"));
  EXPECT_TRUE(app_->call("session_snapshot", json::object()).body.empty());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(phones_->hub_calls(kSet).size(), pushes);  // no tick after the close
  // Closing a session does not make the app forget the phone.
  EXPECT_TRUE(app_->call("device_known", {{"udid", u}}).body == true);
}

TEST_F(CommandsE2e, BroadcastToTwoPhonesAndOnePhonesFailure) {
  e2e::PhoneSetup failing;
  // The second location call on a connection is refused by the phone.
  failing.hub = {{"on_call", json::array({json::object(), {{"reply", "error"}}, json::object()})}};
  start({e2e::PhoneSetup{}, failing});
  if (!phones_) return;
  const auto a = udid(0);
  const auto b = udid(1);
  ASSERT_TRUE(app_->call("session_open", {{"udid", a}}).ok());
  ASSERT_TRUE(app_->call("session_open", {{"udid", b}}).ok());
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));

  // No udid is given, so the location goes to both open sessions.
  ASSERT_TRUE(app_->call("set_location", {{"at", {{"latitude", 10}, {"longitude", 20}}}}).ok());
  EXPECT_EQ(phones_->hub_calls(kSet, 0).size(), 1u);
  EXPECT_EQ(phones_->hub_calls(kSet, 1).size(), 1u);

  // Phone 0 accepts this second call and phone 1 refuses it; one refusal is enough for the whole
  // command to answer an error.
  auto failed = app_->call("set_location", {{"at", {{"latitude", 11}, {"longitude", 21}}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error_kind().empty()) << failed.body.dump();
  // The other phone took its location and keeps it.
  auto kept = phones_->hub_calls(kSet, 0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]["latitude"].get<double>(), 11);
  auto snapshot = app_->call("session_snapshot", json::object());
  // Still two sessions: a refused location does not close the session of the phone that refused
  // it.
  ASSERT_EQ(snapshot.body.size(), 2u);
  EXPECT_EQ(snapshot.body[0]["state"]["live"],
            json::parse(R"({"source":"quick","coordinate":{"latitude":11.0,"longitude":21.0}})"));

  // Without a udid this closes both sessions and answers one entry for each.
  auto closed = app_->call("session_close", json::object());
  EXPECT_EQ(closed.body.size(), 2u);
}

// The exit sequence ends every open session before the program goes: with
// "clear on quit" each phone's simulated location is released, without it
// the phone keeps it; either way no session is left open.
TEST_F(CommandsE2e, ExitEndsEverySessionAndClearsOnlyWhenAsked) {
  start({e2e::PhoneSetup{}, e2e::PhoneSetup{}});
  if (!phones_) return;
  // Both rounds use the same phones and app, so the second also shows that sessions can be opened
  // again after an exit sequence.
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "clear on quit" : "keep on quit");
    ASSERT_TRUE(app_->call("config_set", {{"config",
                                           {{"attempts_before_fault", 3},
                                            {"tick_ms", 1000},
                                            {"clear_on_connect", false},
                                            {"clear_on_quit", clear}}}})
                    .ok());
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(app_->call("session_open", {{"udid", udid(i)}}).ok());
      ASSERT_TRUE(ready(udid(i)));
    }
    ASSERT_TRUE(app_->call("set_location", {{"at", {{"latitude", 10}, {"longitude", 20}}}}).ok());
    // Counts messages of every kind, not just locations, so that an unwanted stop in the "keep"
    // round is seen too.
    const std::size_t before[2] = {phones_->hub_messages(0).size(), phones_->hub_messages(1).size()};

    // The checks below do not wait, so this call must return only after the sessions have ended
    // and the stops have reached the phones.
    bridge::end_sessions_on_exit(app_->app());

    EXPECT_TRUE(app_->call("session_snapshot", json::object()).body.empty());
    for (std::size_t i = 0; i < 2; ++i) {
      auto after = phones_->hub_messages(i);
      if (clear) {
        // Exactly one message more: the stop is sent once for each phone.
        ASSERT_EQ(after.size(), before[i] + 1) << i;
        EXPECT_EQ(after.back()["selector"], kStop) << i;
      } else {
        EXPECT_EQ(after.size(), before[i]) << i;
      }
    }
    // Drops the events of this round; otherwise ready could be satisfied by an old event before
    // the next round's session is up.
    app_->host().clear();
  }
}

}  // namespace
}  // namespace morvane_app::testing

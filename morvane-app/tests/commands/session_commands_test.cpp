// The session commands, the device watch and the pumps, called as the page
// calls them, over the simulated multiplexer (tests/sim) for listings and
// providers and fake phones for the sessions themselves: opening, closing,
// mirroring, broadcasting, reconnect and reset (with a clock moved by hand),
// settings, the watch's events and the pump's memory of ready phones.
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_phone.hpp"
#include "app_rig.hpp"
#include "morvane_app/hooks/hooks.hpp"
#include "sim_process.hpp"

namespace morvane_app::testing {
namespace {

using morvane_core::error::MorvaneError;
using morvane_core::session::Command;
using morvane_core::session::SessionConfig;
using morvane_core::session::SessionHandle;
using morvane_core::session::SessionTimings;
using morvane_core::session::testing::FakeConnector;
using morvane_core::session::testing::FakePhone;
using morvane_core::session::testing::Op;
using morvane_core::session::testing::WalkScript;

// What the hooks were told.
struct HookLog {
  // Hooks write from the application's threads while the test body reads, so both sides take this
  // lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Hands out a copy, so a caller can walk the lines without holding the lock while hooks go on
  // adding.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Matches at position 0 only: "count" finds "count 5 1" and "count 10 1" alike, while "count 5
  // 1" finds the first. It reads through get(), which takes the lock, so it must not hold the
  // non-recursive mutex itself.
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (auto& l : get()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

// Fake phones behind the simulated multiplexer's udids.
class Fleet {
 public:
  // Makes the phone on first request and hands out the same object from then on. A test can
  // therefore script a phone before its session opens, and the phone's counts run on across
  // sessions of one udid.
  std::shared_ptr<FakePhone> phone(const std::string& udid) {
    std::lock_guard lock(mutex_);
    auto& p = phones_[udid];
    if (!p) p = std::make_shared<FakePhone>();
    return p;
  }
  // Phones a session was spawned for, with the settings it was given.
  std::vector<std::pair<std::string, SessionConfig>> spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  // The returned function keeps a pointer to this Fleet, so the Fleet has to outlive the
  // application that spawns sessions through it.
  tuning::SessionSpawner spawner() {
    return [this](const asio::any_io_executor& ex, std::shared_ptr<const corvex::provider::CorvexProvider> provider,
                  SessionConfig config) {
      // The udid in the provider is the way from a simulated listing to its fake phone. Another
      // kind of provider makes this reference cast throw std::bad_cast.
      const auto& usb = dynamic_cast<const corvex::provider::UsbmuxdProvider&>(*provider);
      {
        // The lock ends with this block because phone(), called below, takes the same mutex;
        // holding it longer would deadlock.
        std::lock_guard lock(mutex_);
        // Recorded before the tick is replaced, so tests see the settings the command chose, such
        // as the 200 ms expected in the Settings test.
        spawned_.emplace_back(usb.udid(), config);
      }
      // The session runs on a 1 ms tick whatever the settings say, which keeps the tests from
      // waiting in real time.
      config.tick = 1ms;
      return SessionHandle::spawn(ex, std::make_shared<FakeConnector>(phone(usb.udid())), config, timings);
    };
  }
  // Read when a session is spawned, so a test must change it before opening the session it is
  // meant for.
  SessionTimings timings;

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakePhone>> phones_;
  std::vector<std::pair<std::string, SessionConfig>> spawned_;
};

// The fixture gives a test two simulated phones, an application rig whose sessions reach the fake
// phones, and a clock that moves when the test advances it. A test usually opens a phone, waits
// with ready(), then acts.
class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_sim(2); }

  void start_sim(int phones) {
    // The old application goes before the simulator it talks to.
    rig_.reset();
    sim_.reset();
    json list = json::array();
    for (int i = 0; i < phones; ++i) list.push_back(json::object());
    auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", list}});
    ASSERT_TRUE(sim) << sim.error();
    // The simulator is kept in the fixture, and its socket is put in the environment before the
    // rig is made, so listings go to it and not to the machine's own multiplexer.
    sim_.emplace(std::move(*sim));
    ::setenv("USBMUXD_SOCKET_ADDRESS", sim_->socket_path().c_str(), 1);
    // The ready message gives the phones by index, so udids_[0] is the simulator's first phone and
    // udids_[1] its second.
    for (int i = 0; i < phones; ++i) udids_.push_back(sim_->ready()["phones"][i]["udid"].get<std::string>());
    rig_ = std::make_unique<AppRig>();
    // Spawner and clock are replaced before the first command runs, since a session opened earlier
    // would have gone to a real connector.
    rig_->tuning().spawn_session = fleet_.spawner();
    rig_->tuning().clock = clock_;
    // The hooks are installed for the whole program and their lambdas point into this fixture,
    // which is why TearDown installs an empty set again.
    hooks::install({
        .observer = nullptr,
        .provider_failed =
            [this](std::string_view udid, std::string_view label, const MorvaneError& e) {
              // The label comes before the udid, as in "provider_failed session_open not-attached
              // DeviceGone".
              log_.add(fmt::format("provider_failed {} {} {}", label, udid, e.name()));
            },
        .phone_error =
            [this](hooks::Udid udid, std::string_view phase, hooks::Label step, hooks::Label label,
                   const MorvaneError& e, const morvane_core::observe::Shelf&) {
              // A value the hook was not given is written as "-", so a reconnect without a udid
              // logs a line starting "phone_error closed -".
              log_.add(fmt::format("phone_error {} {} {} {} {}", phase, udid.value_or("-"), step.value_or("-"),
                                   label.value_or("-"), e.name()));
            },
        .phone_report =
            [this](hooks::Udid udid, std::string_view phase, hooks::Label, hooks::Label label,
                   const morvane_core::error::ErrorReport& r) {
              // The step is left out here. A reset with nobody to choose reads "phone_report
              // command - reset no_device_selected": phase, udid, label and kind.
              log_.add(fmt::format("phone_report {} {} {} {}", phase, udid.value_or("-"), label.value_or("-"), r.kind));
            },
        .listed = nullptr,
        .count = [this](hooks::Metric m,
                        std::uint64_t n) { log_.add(fmt::format("count {} {}", static_cast<int>(m), n)); },
        .session_state = nullptr,
        .record_session = [this](std::string_view udid) { log_.add(fmt::format("record_session {}", udid)); },
    });
  }

  void TearDown() override {
    // The application is taken down while its hooks still stand; emptying them first would change
    // them under a running application.
    rig_.reset();
    hooks::install({});
  }

  // Returns the envelope as soon as the command answers, which can be before the link is ready.
  // Tests that need a working phone call ready() next.
  json open(const std::string& udid) {
    auto r = rig_->call("session_open", {{"udid", udid}});
    EXPECT_TRUE(r.ok()) << r.body.dump() << r.text;
    return r.body;
  }
  // Waits until the pump has forwarded a ready link for `udid`.
  bool ready(const std::string& udid) {
    // The state is checked for null before it is indexed because closing envelopes carry a null
    // state.
    return rig_->host().wait_event("session://state", [&](const json& p) {
      return p["udid"] == udid && p["attached"] == true && !p["state"].is_null() &&
             p["state"]["link"]["link"] == "ready";
    });
  }

  // Members are destroyed in reverse order, so rig_ stands last: it goes before the log, the
  // clock, the fleet and the simulator that it uses.
  std::optional<tovsim::SimProcess> sim_;
  std::vector<std::string> udids_;
  Fleet fleet_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  HookLog log_;
  std::unique_ptr<AppRig> rig_;
};

TEST_F(SessionCommandsTest, OpenSnapshotAndClose) {
  const auto& a = udids_[0];
  const json envelope = open(a);
  EXPECT_EQ(envelope["attached"], true);
  EXPECT_EQ(envelope["udid"], a);
  // Epochs number the openings: the first gets 1, and opening the same phone again gets 2, as the
  // next test shows.
  EXPECT_EQ(envelope["epoch"], 1);
  EXPECT_FALSE(envelope["state"].is_null());
  ASSERT_TRUE(ready(a));
  // The pump remembered the phone once it was ready.
  EXPECT_TRUE(eventually([&] { return rig_->call("device_known", {{"udid", a}}).body == true; }));
  EXPECT_EQ(rig_->call("device_known", {{"udid", udids_[1]}}).body, false);

  auto snapshot = rig_->call("session_snapshot", json::object());
  ASSERT_EQ(snapshot.body.size(), 1u);
  EXPECT_EQ(snapshot.body[0]["state"]["link"]["link"], "ready");

  // A null udid closes what is open, just as leaving the argument out does further down.
  auto closed = rig_->call("session_close", {{"udid", nullptr}});
  EXPECT_EQ(closed.body, json::parse(R"([{"attached":false,"udid":")" + a + R"(","epoch":1,"state":null}])"));
  // Answered once the session has shut down; its link goes with its task.
  EXPECT_TRUE(eventually([&] { return fleet_.phone(a)->count("closed") == 1; }));
  // Once the session is gone, closing again is no error: it answers an empty list, with or without
  // a udid.
  EXPECT_TRUE(rig_->call("session_snapshot", json::object()).body.empty());
  EXPECT_TRUE(rig_->call("session_close", {{"udid", a}}).body.empty());
  EXPECT_TRUE(rig_->call("session_close", json::object()).body.empty());
}

TEST_F(SessionCommandsTest, OpenFailuresAndReopening) {
  auto unknown = rig_->call("session_open", {{"udid", "not-attached"}});
  EXPECT_EQ(unknown.error_kind(), "device_gone");
  // The whole log is compared, so the failure is reported exactly once and no other hook has
  // spoken.
  EXPECT_EQ(log_.get(), std::vector<std::string>{"provider_failed session_open not-attached DeviceGone"});
  EXPECT_TRUE(rig_->call("session_snapshot", json::object()).body.empty());
  // A missing argument is answered in plain text that names it, not with an error object that has
  // a kind.
  EXPECT_NE(rig_->call("session_open", json::object()).text.find("udid"), std::string::npos);

  const auto& a = udids_[0];
  EXPECT_EQ(open(a)["epoch"], 1);
  ASSERT_TRUE(ready(a));
  EXPECT_EQ(open(a)["epoch"], 2);
  // The first session was shut down before the second opened.
  EXPECT_EQ(fleet_.phone(a)->count("walk"), 2u);
  EXPECT_EQ(rig_->call("session_snapshot", json::object()).body.size(), 1u);

  // Re-opening a phone that has gone: the old session is ended and the page
  // hears its closing envelope.
  ASSERT_TRUE(ready(a));
  // No device watch runs in this test, so the session stays open after the unplug until the page
  // asks to open the phone again.
  ASSERT_EQ(sim_->command({{"cmd", "detach"}, {"udid", a}})["ok"], true);
  // Earlier events are dropped so that the closing envelope awaited below has to come from the
  // failed re-opening.
  rig_->host().clear();
  EXPECT_EQ(rig_->call("session_open", {{"udid", a}}).error_kind(), "device_gone");
  EXPECT_TRUE(rig_->host().wait_event(
      "session://state",
      [&](const json& p) {
        // The envelope carries epoch 2, that of the session that ended; the failed attempt does
        // not show up as epoch 3.
        return p == json::parse(R"({"attached":false,"udid":")" + a + R"(","epoch":2,"state":null})");
      },
      1s));
  EXPECT_TRUE(rig_->call("session_snapshot", json::object()).body.empty());
}

TEST_F(SessionCommandsTest, NewSessionMirrorsAnotherSessionsFixedPoint) {
  const auto& a = udids_[0];
  const auto& b = udids_[1];
  open(a);
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(rig_->call("set_location", {{"at", {{"latitude", 48.5}, {"longitude", 2.25}}}}).ok());
  // Metrics are logged by their enum number, so reordering that enum changes the numbers expected
  // here. A set_location that succeeds counts metric 5 once.
  EXPECT_EQ(log_.count("count 5 1"), 1u);
  // The second phone joins after the point was set, so the push awaited below can only come from
  // the first session's fixed point.
  open(b);
  ASSERT_TRUE(ready(b));
  EXPECT_TRUE(eventually([&] { return fleet_.phone(b)->count("push 48.5,2.25") == 1; }));

  // A route playing is no fixed point: a re-opened phone gets nothing.
  ASSERT_TRUE(rig_->call("start_route", {{"plan", {{"points", {{0, 0}, {0, 0.001}}}, {"mode", "cycling"}}}}).ok());
  // Starting a route counts two metrics, 6 and 10. The route spans 0.001 degree from the origin,
  // about 111 m, so it is still playing when the second phone is opened again.
  EXPECT_EQ(log_.count("count 6 1"), 1u);
  EXPECT_EQ(log_.count("count 10 1"), 1u);
  rig_->call("session_close", {{"udid", b}});
  // The baseline is taken after closing, because the route may have pushed points to this phone
  // while it was open and the fake phone keeps its counts.
  const auto pushes = fleet_.phone(b)->count("push");
  open(b);
  ASSERT_TRUE(ready(b));
  // A push that must not happen cannot be awaited, so the test gives it 100 ms, a hundred session
  // ticks, to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fleet_.phone(b)->count("push"), pushes);
}

TEST_F(SessionCommandsTest, BroadcastCommandsAnswerAndCount) {
  // Without sessions: closed, but a bad point is refused first.
  EXPECT_EQ(rig_->call("set_location", {{"at", {{"latitude", 1}, {"longitude", 2}}}}).error_kind(), "session_closed");
  auto bad = rig_->call("set_location", {{"at", {{"latitude", 100}, {"longitude", 200}}}});
  // Both coordinates are out of range and the latitude is the one reported.
  EXPECT_EQ(bad.body["message"], "Latitude 100 is out of range: it must be between -90 and 90.");
  for (const char* name : {"suspend", "resume", "deactivate"}) {
    EXPECT_EQ(rig_->call(name, json::object()).error_kind(), "session_closed") << name;
  }
  // Two equal points make a route without length. That is refused before the missing session is
  // noticed, like the bad point above.
  EXPECT_EQ(rig_->call("start_route", {{"plan", {{"points", {{1, 1}, {1, 1}}}, {"mode", "walking"}}}}).error_kind(),
            "route_zero_length");
  EXPECT_NE(rig_->call("set_location", {{"at", "here"}}).text.find("struct CoordinateDto"), std::string::npos);
  // Nothing so far succeeded, so no metric of any number was counted.
  EXPECT_EQ(log_.count("count"), 0u);

  open(udids_[0]);
  open(udids_[1]);
  ASSERT_TRUE(ready(udids_[0]));
  ASSERT_TRUE(ready(udids_[1]));
  ASSERT_TRUE(rig_->call("set_location", {{"at", {{"latitude", 90}, {"longitude", -180}}}}).ok());
  // Latitude 90 and longitude -180 lie on the edge of the range and are accepted. The broadcast
  // reaches both phones once.
  for (const auto& u : udids_) EXPECT_EQ(fleet_.phone(u)->count("push 90,-180"), 1u);
  // One phone's failure answers its report; the other keeps its location.
  fleet_.phone(udids_[1])->script_push(Op::fail(MorvaneError::device_locked()));
  auto failed = rig_->call("set_location", {{"at", {{"latitude", 3}, {"longitude", 4}}}});
  EXPECT_EQ(failed.error_kind(), "device_locked");
  EXPECT_EQ(fleet_.phone(udids_[0])->count("push 3,4"), 1u);
  // Still 1, from the broadcast that reached both phones: a set_location that answers an error is
  // not counted, even though one phone took the point.
  EXPECT_EQ(log_.count("count 5 1"), 1u);
  EXPECT_TRUE(rig_->call("deactivate", json::object()).ok());
}

TEST_F(SessionCommandsTest, Reconnect) {
  // Without a session to reconnect, the failure is logged under the phase "closed", with the udid
  // when one was named.
  EXPECT_EQ(rig_->call("reconnect", {{"udid", "nobody"}}).error_kind(), "session_closed");
  EXPECT_EQ(log_.count("phone_error closed nobody"), 1u);
  EXPECT_EQ(rig_->call("reconnect", json::object()).error_kind(), "session_closed");
  EXPECT_EQ(log_.count("phone_error closed -"), 1u);

  // Two blocked phones, one ready: only the blocked ones walk again.
  fleet_.phone(udids_[0])->script_walk({.outcome = Op::fail(MorvaneError::device_locked())});
  fleet_.phone(udids_[1])->script_walk({.outcome = Op::ok()});
  open(udids_[0]);
  open(udids_[1]);
  // Both links must have settled before the broadcast: reconnect goes by the link's state, and a
  // phone still connecting would not test the choice.
  ASSERT_TRUE(rig_->host().wait_event("session://state", [&](const json& p) {
    return p["udid"] == udids_[0] && !p["state"].is_null() && p["state"]["link"]["link"] == "blocked";
  }));
  ASSERT_TRUE(ready(udids_[1]));
  EXPECT_TRUE(rig_->call("reconnect", json::object()).ok());
  EXPECT_TRUE(eventually([&] { return fleet_.phone(udids_[0])->count("walk") == 2; }));
  // Checked after the blocked phone's second walk, when the same broadcast has already had its
  // effect.
  EXPECT_EQ(fleet_.phone(udids_[1])->count("walk"), 1u);
  // Naming a phone makes it walk again even though its link is ready; the choice by state applies
  // when no udid is given.
  EXPECT_TRUE(rig_->call("reconnect", {{"udid", udids_[1]}}).ok());
  EXPECT_TRUE(eventually([&] { return fleet_.phone(udids_[1])->count("walk") == 2; }));
}

TEST_F(SessionCommandsTest, ResetChoosesTheWayToThePhone) {
  // With an open session: Reset to it, no temporary session.
  open(udids_[0]);
  ASSERT_TRUE(ready(udids_[0]));
  EXPECT_TRUE(rig_->call("reset", {{"udid", udids_[0]}}).ok());
  // The single entry is the session opened above, so the reset went through it.
  EXPECT_EQ(fleet_.spawned().size(), 1u);
  // Without a udid, with sessions: broadcast.
  EXPECT_TRUE(rig_->call("reset", json::object()).ok());
  EXPECT_EQ(fleet_.spawned().size(), 1u);
  // The sessions are closed so that the next reset finds none and has to look at the attached
  // phones instead.
  rig_->call("session_close", json::object());

  // Without a udid or sessions and two phones: nobody to choose.
  EXPECT_EQ(rig_->call("reset", json::object()).error_kind(), "no_device_selected");
  EXPECT_EQ(log_.count("phone_report command - reset no_device_selected"), 1u);

  // A phone without a session: a temporary session that clears on connect
  // and on quit whatever the settings say, and is shut down.
  ASSERT_TRUE(rig_->call("config_set", {{"config",
                                         {{"attempts_before_fault", 3},
                                          {"tick_ms", 1000},
                                          {"clear_on_connect", false},
                                          {"clear_on_quit", false}}}})
                  .ok());
  const auto phone = fleet_.phone(udids_[1]);
  EXPECT_TRUE(rig_->call("reset", {{"udid", udids_[1]}}).ok());
  // Entry 0 is the session opened at the start of the test and entry 1 the temporary one.
  ASSERT_EQ(fleet_.spawned().size(), 2u);
  EXPECT_TRUE(fleet_.spawned()[1].second.clear_on_connect);
  EXPECT_TRUE(fleet_.spawned()[1].second.clear_on_quit);
  EXPECT_TRUE(eventually([&] { return phone->count("closed") == 1; }));
  EXPECT_EQ(phone->count("release"), 2u);  // on ready, then Reset
  // The temporary session is not left among the open ones the page can see.
  EXPECT_TRUE(rig_->call("session_snapshot", json::object()).body.empty());

  EXPECT_EQ(rig_->call("reset", {{"udid", "gone"}}).error_kind(), "device_gone");
  EXPECT_EQ(log_.count("provider_failed reset gone"), 1u);
}

TEST_F(SessionCommandsTest, ColdResetDeadlineOnTheVirtualClock) {
  // The walk never ends: the temporary session stays Connecting.
  const auto phone = fleet_.phone(udids_[1]);
  phone->script_walk({.outcome = Op::hang()});
  // The command blocks until its deadline, so it runs on another thread while this one moves the
  // clock.
  auto pending = std::async(std::launch::async, [&] { return rig_->call("reset", {{"udid", udids_[1]}}); });
  // The command waits for the link until 120 s after the session began.
  ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() == 1; }));
  // sleeps() holds the points in time being waited for, so the current time is taken off to get
  // the length of the wait.
  EXPECT_EQ(clock_->sleeps()[0] - clock_->now(), 120s);
  EXPECT_EQ(phone->count("walk"), 1u);
  // One second short of the deadline. The 200 ms of real time below give a wrong early answer the
  // chance to appear; the last second then has to release the command.
  clock_->advance(119s);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  clock_->advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto answer = pending.get();
  EXPECT_EQ(answer.body,
            json::parse(R"({"kind":"connect_timeout","message":"The iPhone didn't finish connecting.",)"
                        R"("hint":"Unplug and reconnect the iPhone, then unlock it.","transient":false})"));
  EXPECT_EQ(log_.count("phone_report connect " + udids_[1] + " reset connect_timeout"), 1u);
  // Shut down: the walk was abandoned.
  EXPECT_TRUE(eventually([&] { return phone->count("walk cancelled") == 1; }));

  // Blocked answers its report at once, without the clock moving.
  phone->script_walk({.outcome = Op::fail(MorvaneError::developer_mode_disabled())});
  EXPECT_EQ(rig_->call("reset", {{"udid", udids_[1]}}).error_kind(), "devmode_disabled");
}

TEST_F(SessionCommandsTest, ShutdownWaitIsBounded) {
  // With an hour for the phone's answer, the hanging push cannot end by the session's own timeout,
  // which leaves the bound on the shutdown as the way out. Set before opening, since timings are
  // read at spawn.
  fleet_.timings.answer_timeout = std::chrono::hours(1);
  const auto phone = fleet_.phone(udids_[0]);
  open(udids_[0]);
  ASSERT_TRUE(ready(udids_[0]));
  phone->script_push(Op::hang());
  auto stuck = std::async(std::launch::async,
                          [&] { return rig_->call("set_location", {{"at", {{"latitude", 1}, {"longitude", 1}}}}); });
  // The push must have reached the phone before the close is sent; otherwise the session might
  // shut down without being stuck.
  ASSERT_TRUE(eventually([&] { return phone->count("push 1,1") == 1; }));
  auto closing = std::async(std::launch::async, [&] { return rig_->call("session_close", json::object()); });
  ASSERT_TRUE(eventually([&] { return clock_->sleeps().size() == 1; }));
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  // Moves the clock by the application's own constant, so the test follows if the wait is changed.
  clock_->advance(tuning::kShutdownWait);
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  // Running out of patience does not turn the close into an error: it still answers one envelope.
  EXPECT_EQ(closing.get().body.size(), 1u);
  // The aborted session dropped the stuck command unanswered.
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stuck.get().error_kind(), "session_closed");
}

TEST_F(SessionCommandsTest, Settings) {
  EXPECT_EQ(rig_->call("config_get", json::object()).body,
            json::parse(R"({"attempts_before_fault":3,"tick_ms":1000,"clear_on_connect":false,"clear_on_quit":true})"));
  struct Case {
    json given;
    json stored;
  };
  // The first two rows hit the limits: 0 attempts become 1, a tick of 50 becomes 200 and one of
  // 60000 becomes 10000. The third gives the values as an array, taken in the order attempts,
  // tick, connect, quit.
  const Case cases[] = {
      {{{"attempts_before_fault", 0}, {"tick_ms", 50}, {"clear_on_connect", true}, {"clear_on_quit", false}},
       {{"attempts_before_fault", 1}, {"tick_ms", 200}, {"clear_on_connect", true}, {"clear_on_quit", false}}},
      {{{"attempts_before_fault", 7}, {"tick_ms", 60000}, {"clear_on_connect", false}, {"clear_on_quit", true}},
       {{"attempts_before_fault", 7}, {"tick_ms", 10000}, {"clear_on_connect", false}, {"clear_on_quit", true}}},
      {json::array({2, 200, true, true}),
       {{"attempts_before_fault", 2}, {"tick_ms", 200}, {"clear_on_connect", true}, {"clear_on_quit", true}}},
  };
  // The page's settings do not include these folders. They are set here to show below that
  // config_set leaves them in place.
  rig_->state().update_config([](SessionConfig& c) { c.ddi_dirs = {"/ddi/one"}; });
  for (const auto& c : cases) {
    auto r = rig_->call("config_set", {{"config", c.given}});
    // Compared as text because JSON values count 200 and 200.0 as equal, while their text differs.
    EXPECT_EQ(r.body.dump(), c.stored.dump());
    EXPECT_EQ(rig_->call("config_get", json::object()).body.dump(), c.stored.dump());
  }
  EXPECT_EQ(rig_->state().config().ddi_dirs, std::vector<std::filesystem::path>{"/ddi/one"});
  auto missing = rig_->call("config_set",
                            {{"config", {{"attempts_before_fault", 1}, {"tick_ms", 300}, {"clear_on_connect", true}}}});
  EXPECT_NE(missing.text.find("clear_on_quit"), std::string::npos);
  // The refused call asked for 300; 200 is what the last case stored, so nothing of it was taken
  // over.
  EXPECT_EQ(rig_->call("config_get", json::object()).body["tick_ms"], 200);
  // Sessions opened afterwards take the stored settings.
  open(udids_[0]);
  EXPECT_EQ(fleet_.spawned().back().second.tick, 200ms);
}

TEST_F(SessionCommandsTest, PumpEndsWithTheSessionAndRecordsItsLength) {
  open(udids_[0]);
  ASSERT_TRUE(ready(udids_[0]));
  auto session = rig_->state().session_for(udids_[0]);
  ASSERT_TRUE(session);
  // The session ends by itself (not through a command that closes it).
  std::promise<void> sent;
  // Handle and promise are parameters, not captures: the lambda object is gone once this statement
  // ends, while parameters live in the coroutine's frame. The promise is passed by reference, so
  // the wait below keeps it alive long enough.
  rig_->app().spawn([](SessionHandle h, std::promise<void>& done) -> asio::awaitable<void> {
    (void)co_await h.send(Command::shutdown());
    done.set_value();
  }(session->second, sent));
  sent.get_future().wait();
  EXPECT_TRUE(rig_->host().wait_event("session://state", [&](const json& p) {
    return p == json::parse(R"({"attached":false,"udid":")" + udids_[0] + R"(","epoch":1,"state":null})");
  }));
  // The session's end also reaches the recording hook, exactly once, though no close command was
  // called.
  EXPECT_TRUE(eventually([&] { return log_.count("record_session " + udids_[0]) == 1; }));
}

class DeviceWatchTest : public SessionCommandsTest {
 protected:
  void SetUp() override {
    SessionCommandsTest::SetUp();
    // Replaces the clock the base fixture installed. The watch sleeps between its turns, and on
    // the virtual clock it would wait until a test advanced it.
    rig_->tuning().clock = tuning::steady_clock();
    rig_->tuning().watch_period = 50ms;
  }
  // Counts what the host has recorded since it was last cleared, so the numbers expected below
  // include the first listing.
  std::size_t changes() { return rig_->host().payloads("devices://changed").size(); }
};

TEST_F(DeviceWatchTest, StartTwiceStopAndList) {
  EXPECT_EQ(rig_->call("devices_watching", json::object()).body, false);
  auto listed = rig_->call("devices_list", json::object());
  ASSERT_EQ(listed.body["devices"].size(), 2u);
  EXPECT_TRUE(listed.body["error"].is_null());
  EXPECT_EQ(listed.body["devices"][0]["transport"], "usb");
  EXPECT_EQ(changes(), 0u);  // listing emits nothing
  // The listing also leaves its phones in the application's state, although it emits no event.
  EXPECT_EQ(rig_->state().devices().size(), 2u);

  EXPECT_TRUE(rig_->call("devices_watch_start", json::object()).ok());
  EXPECT_TRUE(eventually([&] { return changes() == 1; }));
  // Each start emits its first listing, even unchanged; one watch survives.
  EXPECT_TRUE(rig_->call("devices_watch_start", json::object()).ok());
  EXPECT_TRUE(eventually([&] { return changes() >= 2; }));
  // The same phones (a loaded machine may time out describing one, which
  // changes its details, or fail a listing, which the list then carries).
  const auto second = rig_->host().payloads("devices://changed")[1];
  if (second["error"].is_null()) {
    ASSERT_EQ(second["devices"].size(), 2u);
    EXPECT_EQ(second["devices"][0]["udid"], listed.body["devices"][0]["udid"]);
    EXPECT_EQ(second["devices"][1]["udid"], listed.body["devices"][1]["udid"]);
  } else {
    EXPECT_TRUE(second["devices"].empty());
  }
  // Later turns emit only when the list changed (a loaded machine may make
  // a phone's description time out, which is a change).
  std::this_thread::sleep_for(300ms);
  // The pause before this spans about six watch periods of 50 ms. Comparison starts at index 2
  // because events 0 and 1 may be equal, one from each start.
  const auto all = rig_->host().payloads("devices://changed");
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]);
  EXPECT_EQ(rig_->call("devices_watching", json::object()).body, true);
  EXPECT_TRUE(rig_->call("devices_watch_stop", json::object()).ok());
  // Stopping a watch that is already stopped is no error.
  EXPECT_TRUE(rig_->call("devices_watch_stop", json::object()).ok());
  EXPECT_EQ(rig_->call("devices_watching", json::object()).body, false);
}

TEST_F(DeviceWatchTest, UnplugEndsTheSessionAndPlugIsAnnounced) {
  open(udids_[0]);
  open(udids_[1]);
  ASSERT_TRUE(ready(udids_[0]));
  ASSERT_TRUE(rig_->call("devices_watch_start", json::object()).ok());
  // The first listing, with both phones in it, must be out before the unplug, so that the missing
  // phone shows as a change from it.
  ASSERT_TRUE(eventually([&] { return changes() == 1; }));
  ASSERT_EQ(sim_->command({{"cmd", "detach"}, {"udid", udids_[0]}})["ok"], true);
  EXPECT_TRUE(rig_->host().wait_event("session://state", [&](const json& p) {
    return p == json::parse(R"({"attached":false,"udid":")" + udids_[0] + R"(","epoch":1,"state":null})");
  }));
  EXPECT_TRUE(eventually([&] { return changes() == 2; }));
  EXPECT_EQ(rig_->host().payloads("devices://changed")[1]["devices"].size(), 1u);
  // The other phone's session is left alone.
  ASSERT_EQ(rig_->call("session_snapshot", json::object()).body.size(), 1u);
  EXPECT_TRUE(eventually([&] { return fleet_.phone(udids_[0])->count("closed") == 1; }));  // shut down

  ASSERT_EQ(sim_->command({{"cmd", "attach"}, {"udid", udids_[0]}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return changes() == 3; }));
  EXPECT_EQ(rig_->host().payloads("devices://changed")[2]["devices"].size(), 2u);

  // A phone listed only over the network counts as gone.
  ASSERT_EQ(sim_->command({{"cmd", "update"}, {"udid", udids_[1]}, {"set", {{"connection", "Network"}}}})["ok"], true);
  EXPECT_TRUE(rig_->host().wait_event("session://state",
                                      [&](const json& p) { return p["udid"] == udids_[1] && p["attached"] == false; }));

  // While the multiplexer cannot be reached, sessions stay open.
  open(udids_[0]);
  // Earlier listings are forgotten so that the error awaited next comes from the stopped
  // simulator.
  rig_->host().clear();
  sim_.reset();
  EXPECT_TRUE(rig_->host().wait_event("devices://changed", [](const json& p) {
    return p["error"].is_object() && p["error"]["kind"] == "muxd_unavailable";
  }));
  // About four more turns of the watch, enough for a wrongly closed session to show.
  std::this_thread::sleep_for(200ms);
  // The one session left is the phone opened again above; the other ended when it was listed over
  // the network.
  EXPECT_EQ(rig_->state().sessions().size(), 1u);
  // The list of devices does empty on a failed listing, unlike the sessions.
  EXPECT_TRUE(rig_->state().devices().empty());
}

}  // namespace
}  // namespace morvane_app::testing

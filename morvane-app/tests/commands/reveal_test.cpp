// "developer_mode_reveal" against the simulated phone's developer-mode
// service: the reply's "success" key alone decides, each failure answers its
// report and is recorded once with the step it failed in.
#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_rig.hpp"
#include "morvane_app/hooks/hooks.hpp"
#include "sim_process.hpp"

namespace morvane_app::testing {
namespace {

using morvane_core::error::MorvaneError;

// One row of the table. The two rule sets script the simulated phone's replies, and the remaining
// fields say what the command must answer. An empty rule set leaves the simulated phone to its
// ordinary replies. The last three fields are read for failing rows alone.
struct Case {
  const char* name;
  json amfi_rules;      // the service's "on" rules
  json lockdown_rules;  // lockdown's "on" rules
  bool ok;
  const char* kind;     // of the report
  const char* message;  // a part of the report's message
  const char* step;     // recorded step
};

TEST(RevealTest, RepliesAndFailures) {
  const Case cases[] = {
      {"revealed", json::object(), json::object(), true, "", "", ""},
      {"success_false_is_success", {{"reveal", {{"reply", {{"success", false}}}}}}, json::object(), true, "", "", ""},
      {"no_success_key",
       {{"reveal", {{"reply", {{"status", "ok"}}}}}},
       json::object(),
       false,
       "device_error",
       "missing success key in reveal developer mode response",
       "developer_mode"},
      {"no_port",
       json::object(),
       {{"StartService", {{"reply", {{"Request", "StartService"}, {"Service", "com.apple.amfi.lockdown"}}}}}},
       false,
       "device_error",
       "missing Port in StartService response",
       "developer_mode"},
      {"locked_phone",
       json::object(),
       {{"StartSession", {{"reply", {{"Error", "PasswordProtected"}}}}}},
       false,
       "device_locked",
       "",
       "developer_mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json amfi = {{"kind", "amfi"}, {"ssl", true}, {"on", c.amfi_rules}};
    json phone = {{"services", {{"com.apple.amfi.lockdown", amfi}}}, {"lockdown", {{"on", c.lockdown_rules}}}};
    auto sim = tovsim::SimProcess::start({{"key_type", "ec"}, {"phones", json::array({phone})}});
    // A fatal check, because the next statements dereference the simulator. A failed start ends
    // the whole test, not just this row.
    ASSERT_TRUE(sim) << sim.error();
    ::setenv("USBMUXD_SOCKET_ADDRESS", sim->socket_path().c_str(), 1);
    std::vector<std::string> recorded;
    std::mutex mutex;
    hooks::Hooks h;
    // The hook holds references to the vector and the mutex. Both are declared outside the rig's
    // block, and the empty install at the end of the row drops the hook before they go out of
    // scope.
    h.phone_error = [&](hooks::Udid, std::string_view phase, hooks::Label step, hooks::Label label, const MorvaneError&,
                        const morvane_core::observe::Shelf&) {
      std::lock_guard lock(mutex);
      recorded.push_back(fmt::format("{} {} {}", phase, step.value_or("-"), label.value_or("-")));
    };
    hooks::install(std::move(h));
    const auto udid = sim->ready()["phones"][0]["udid"].get<std::string>();
    {
      // The rig is created after the socket address is set and the hook is installed, so that both
      // are in place for its calls. The block ends its life before the hook is removed.
      AppRig rig;
      auto r = rig.call("developer_mode_reveal", {{"udid", udid}});
      EXPECT_EQ(r.ok(), c.ok) << r.body.dump();
      if (c.ok) {
        EXPECT_TRUE(r.body.is_null());
        EXPECT_TRUE(recorded.empty());
        // Without rules the phone itself must report the event, which proves that the command
        // reached it. The other successful row scripts its reply, so there the answer alone is
        // checked.
        if (std::string(c.name) == "revealed") {
          EXPECT_TRUE(sim->wait_for_record([](const json& rec) { return rec.value("event", "") == "revealed"; }));
        }
      } else {
        EXPECT_EQ(r.error_kind(), c.kind);
        EXPECT_NE(r.body.value("message", "").find(c.message), std::string::npos) << r.body.dump();
        // Comparing the whole vector proves one record and no more, for example "command
        // developer_mode developer_mode_reveal": phase, step, label.
        EXPECT_EQ(recorded, std::vector<std::string>{fmt::format("command {} developer_mode_reveal", c.step)});
      }
      // Emptied so that the next comparison sees the second call's record alone. That call names
      // the step "provider", since it fails before any service is started.
      recorded.clear();
      // A phone the multiplexer does not list: no lockdown connection at all.
      auto gone = rig.call("developer_mode_reveal", {{"udid", "not-listed"}});
      EXPECT_EQ(gone.error_kind(), "device_gone");
      EXPECT_EQ(recorded, std::vector<std::string>{"command provider developer_mode_reveal"});
    }
    hooks::install({});
  }
}

}  // namespace
}  // namespace morvane_app::testing

// How the commands read their structured arguments, through the real
// dispatcher: a required record or list that is absent is missing, while
// null or a value of another type is refused as the wrong type, naming what
// was expected; and an enumeration name is read from a string or from the
// equivalent single-key object.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch_call.hpp"
#include "graphs_support.hpp"
#include "morvane_app/graphs/app.hpp"
#include "morvane_app/state/app_state.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using graphs_test::ScopedEnv;
using platform::shell::Outcome;

// mkdtemp overwrites the X characters in place, so the string afterwards holds the real folder
// name. A failure gives an empty path, which SetUp checks, because a member initializer cannot end
// a test with an assertion.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "argument-forms-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// An application with the session state and the routing state over an empty
// packs folder of the test's own; no catalogue, so nothing is downloaded.
class ArgumentForms : public ::testing::Test {
 protected:
  // The folder is checked before anything is built on it, and the runtime is started before its
  // executor goes to the application. Only the first part of what make_app returns is kept.
  void SetUp() override {
    ASSERT_FALSE(temp_.empty());
    rt_.start();
    tov_test::AppOptions options;
    options.data_dir = temp_ / "data";
    app_.emplace(tov_test::make_app(rt_.executor(), options).first);
    app_->manage(std::make_shared<morvane_app::state::AppState>());
    app_->manage(morvane_app::graphs::make(*app_));
  }
  // GoogleTest runs this even after a fatal failure in SetUp. The runtime is stopped before its
  // files are deleted, and the error code overload keeps a failed removal from throwing.
  void TearDown() override {
    rt_.stop();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  // Takes the arguments as raw JSON text, so a test can send exactly the form it means, such as an
  // absent key as opposed to null.
  Outcome call(const std::string& name, const std::string& args) { return tov_test::dispatch_call(*app_, name, args); }

  // Member order matters from here on. The packs variable is built from this path, and the
  // environment overrides are in place before the runtime and the application exist; destruction
  // runs in reverse, so they also outlast both.
  fs::path temp_ = make_temp_dir();
  ScopedEnv packs_env_{"MORVANE_PACKS_DIR", (temp_ / "packs").string()};
  ScopedEnv pack_env_{morvane_app::graphs::kRoadPackVariable, std::nullopt};
  ScopedEnv catalogue_env_{morvane_app::graphs::kCatalogueVariable, " "};
  platform::runtime::Runtime rt_;
  // Optional because the handle needs the executor of a started runtime, which exists only once
  // SetUp has run. Declared after the runtime, it is destroyed before it.
  std::optional<platform::shell::AppHandle> app_;
};

// Each row is sent in three forms: key absent, key null and key true. The first is refused as
// missing, the other two with one and the same wrong-type text, so null does not count as absent
// for a required argument.
TEST_F(ArgumentForms, RequiredRecordsAndListsAbsentNullOrMistyped) {
  struct Argument {
    const char* command;
    const char* key;
    const char* others;    // the command's other arguments, well formed
    const char* expected;  // what the wrong type is refused for
  };
  const Argument arguments[] = {
      {"set_location", "at", "", "struct CoordinateDto"},
      {"places_reverse", "at", "", "struct CoordinateDto"},
      {"snap_waypoint", "coordinate", R"("mode": "walking")", "struct CoordinateDto"},
      {"start_route", "plan", "", "struct RoutePlanDto"},
      {"config_set", "config", "", "struct ConfigDto"},
      {"plan_route", "waypoints", R"("mode": "walking")", "a sequence"},
  };
  for (const auto& a : arguments) {
    // For set_location this gives "invalid args `at` for command `set_location`: ", and the absent
    // form then continues with "command set_location missing required key at".
    const std::string prefix = std::string("invalid args `") + a.key + "` for command `" + a.command + "`: ";
    // Without this test a row with no other arguments would produce `{, "at": null}`, which is not
    // valid JSON.
    const std::string sep = *a.others ? ", " : "";
    const std::string mistyped = prefix + "invalid type at " + a.key + ", expected " + a.expected;
    const struct {
      std::string args;
      std::string text;
    } forms[] = {
        {std::string("{") + a.others + "}", prefix + "command " + a.command + " missing required key " + a.key},
        {std::string("{") + a.others + sep + "\"" + a.key + "\": null}", mistyped},
        {std::string("{") + a.others + sep + "\"" + a.key + "\": true}", mistyped},
    };
    for (const auto& f : forms) {
      const auto o = call(a.command, f.args);
      // Refusals arrive as shell text, not as an error object. The checks are not fatal, so one
      // wrong row does not hide the rest.
      EXPECT_EQ(o.kind, Outcome::Kind::text) << a.command << " " << f.args << " -> " << o.body;
      EXPECT_EQ(o.body, f.text) << a.command << " " << f.args;
    }
  }
}

// For an optional record, null and an absent key are both accepted, but a value of another type is
// still refused, in the same words as for a required one.
TEST_F(ArgumentForms, OptionalRecordsTakeNullAsNone) {
  struct Case {
    const char* command;
    const char* args;
    Outcome::Kind kind;
    const char* text;  // the shell's text, for a refusal
  };
  // A coordinate typed as the query is answered without the geocoder.
  const Case cases[] = {
      {"places_search", R"({"query": "48.8584, 2.2945", "bias": null})", Outcome::Kind::value, ""},
      {"places_search", R"({"query": "48.8584, 2.2945"})", Outcome::Kind::value, ""},
      {"places_search", R"({"query": "48.8584, 2.2945", "bias": true})", Outcome::Kind::text,
       "invalid args `bias` for command `places_search`: invalid type at bias, expected struct CoordinateDto"},
      {"copy_support_details", R"({"kind": "k", "message": "m", "device": null})", Outcome::Kind::value, ""},
      {"copy_support_details", R"({"kind": "k", "message": "m"})", Outcome::Kind::value, ""},
      {"copy_support_details", R"({"kind": "k", "message": "m", "device": true})", Outcome::Kind::text,
       "invalid args `device` for command `copy_support_details`: invalid type at device, expected struct DeviceDto"},
  };
  for (const auto& c : cases) {
    const auto o = call(c.command, c.args);
    EXPECT_EQ(o.kind, c.kind) << c.args << " -> " << o.body;
    // For accepted calls only the kind is compared; the body of the answer is not examined here.
    if (c.kind == Outcome::Kind::text) EXPECT_EQ(o.body, c.text);
  }
}

// A name may come as "walking" or as {"walking": null}. The object must have exactly one key, so
// {} and a two-key object get the same refusal; the key is case-sensitive, and its value must be
// null, not {} or a repeated name. Any other JSON type, such as an array or a number, is told that
// a string was expected.
TEST_F(ArgumentForms, EnumerationNamesAsTextOrSingleKeyObject) {
  // The complete answer for a route without waypoints, compared as text, so key order and the form
  // 0.0 count too.
  const std::string empty_path = R"({"points":[],"legs":[],"length_m":0.0,"pack":null,"attribution":null,"damaged_packs":[]})";
  const std::string mode_prefix = "invalid args `mode` for command `plan_route`: ";
  const std::string plan_prefix = "invalid args `plan` for command `start_route`: ";
  // Left open after "mode": each row supplies the mode and the closing braces. Adding {}}} makes
  // the mode {}, then closes the plan and the argument object. The two points are well formed, so
  // the refusal comes from the mode or the completion.
  const std::string plan_head = R"({"plan": {"points": [[45, 10], [45, 10.01]], "mode": )";
  struct Case {
    const char* command;
    std::string args;
    Outcome::Kind kind;
    std::string body;  // the value, the report's kind, or the shell's text
  };
  const Case cases[] = {
      {"plan_route", R"({"waypoints": [], "mode": "walking"})", Outcome::Kind::value, empty_path},
      {"plan_route", R"({"waypoints": [], "mode": {"walking": null}})", Outcome::Kind::value, empty_path},
      {"plan_route", R"({"waypoints": [], "mode": {"driving": null}})", Outcome::Kind::value, empty_path},
      {"snap_waypoint", R"({"coordinate": [45, 10], "mode": {"cycling": null}})", Outcome::Kind::value, "null"},
      // Past decoding, the plan reaches the sessions: there are none.
      {"start_route", plan_head + R"({"cycling": null}, "completion": {"loop": null}}})", Outcome::Kind::error_object,
       "session_closed"},
      {"start_route", plan_head + R"("driving", "completion": {"ping_pong": null}}})", Outcome::Kind::error_object,
       "session_closed"},
      {"start_route", plan_head + R"([ "walking" ]}})", Outcome::Kind::text,
       plan_prefix + "invalid type at plan.mode, expected a string"},
      {"start_route", plan_head + R"({"walking": null}, "completion": {"bounce": null}}})", Outcome::Kind::text,
       plan_prefix + "invalid value at plan.completion, expected stay_at_end, reset_location, ping_pong or loop"},
      {"start_route", plan_head + R"({"walking": null}, "completion": {"loop": 1}}})", Outcome::Kind::text,
       plan_prefix + "invalid type at plan.completion.loop, expected null"},
      {"start_route", plan_head + R"({}}})", Outcome::Kind::text,
       plan_prefix + "invalid value at plan.mode, expected an object with a single key"},
      {"plan_route", R"({"waypoints": [], "mode": {}})", Outcome::Kind::text,
       mode_prefix + "invalid value at mode, expected an object with a single key"},
      {"plan_route", R"({"waypoints": [], "mode": {"walking": null, "driving": null}})", Outcome::Kind::text,
       mode_prefix + "invalid value at mode, expected an object with a single key"},
      {"plan_route", R"({"waypoints": [], "mode": {"flying": null}})", Outcome::Kind::text,
       mode_prefix + "unknown variant, expected one of `walking`, `cycling`, `driving`"},
      {"plan_route", R"({"waypoints": [], "mode": {"Walking": null}})", Outcome::Kind::text,
       mode_prefix + "unknown variant, expected one of `walking`, `cycling`, `driving`"},
      {"plan_route", R"({"waypoints": [], "mode": {"walking": {}}})", Outcome::Kind::text,
       mode_prefix + "invalid type at mode.walking, expected null"},
      {"plan_route", R"({"waypoints": [], "mode": {"walking": "walking"}})", Outcome::Kind::text,
       mode_prefix + "invalid type at mode.walking, expected null"},
      {"plan_route", R"({"waypoints": [], "mode": ["walking"]})", Outcome::Kind::text,
       mode_prefix + "invalid type at mode, expected a string"},
      {"plan_route", R"({"waypoints": [], "mode": 0})", Outcome::Kind::text,
       mode_prefix + "invalid type at mode, expected a string"},
  };
  for (const auto& c : cases) {
    const auto o = call(c.command, c.args);
    EXPECT_EQ(o.kind, c.kind) << c.args << " -> " << o.body;
    // For an error object only the kind is compared, so its other fields may change without
    // breaking this test.
    if (c.kind == Outcome::Kind::error_object) {
      // Parsing without exceptions turns a malformed body into a value that is not an object. The
      // kind then reads as empty and the row fails as an ordinary mismatch with its arguments
      // shown.
      const auto report = nlohmann::json::parse(o.body, nullptr, /*allow_exceptions=*/false);
      EXPECT_EQ(report.is_object() ? report.value("kind", "") : "", c.body) << c.args << " -> " << o.body;
    } else {
      EXPECT_EQ(o.body, c.body) << c.args;
    }
  }
}

}  // namespace

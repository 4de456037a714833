// The shell's pieces that need no display: managed state, argument texts,
// responders, the permission table, the data directory and where the window
// buttons go.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app.hpp"
#include "platform/shell/invoke.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/scheme.hpp"
#include "platform/shell/state.hpp"
#include "platform/shell/window_buttons.hpp"

namespace platform::shell {
namespace {

struct Counter {
  int value = 0;
};
// Never registered, so asking for it shows that a lookup goes by type and does not hand out
// whatever the registry holds.
struct Other {};

TEST(StateRegistry, OneStatePerTypeFirstKept) {
  StateRegistry registry;
  EXPECT_EQ(registry.get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>(Counter{2})));
  // Comparing pointers, not values, shows that the refused second call left the very first object
  // in place.
  EXPECT_EQ(registry.get<Counter>(), first);
  EXPECT_EQ(registry.get<Other>(), nullptr);
}

// Eight threads race to register the same type, and the sum of their results must be 1 whichever
// of them gets there first.
TEST(StateRegistry, RegisteredFromManyThreadsEachTypeOnce) {
  StateRegistry registry;
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the registry and
    // the counter are shared by reference.
    threads.emplace_back([&, i] { won += registry.manage(std::make_shared<Counter>(Counter{i})) ? 1 : 0; });
  }
  // Joining first makes the count final and keeps the locals alive for as long as a thread refers
  // to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  // Which value won depends on scheduling, so only its presence can be checked.
  EXPECT_NE(registry.get<Counter>(), nullptr);
}

// Each case reads one argument from the same object and reports the rejection, or nothing when
// decoding worked. The expected texts are compared whole, so a change of wording in the argument
// reader fails here.
TEST(Args, RejectionTextsNameTheArgumentAndTheCommand) {
  auto parsed = json::parse(R"({"udid":"abc","enabled":"true","count":-1,"nothing":null})");
  ASSERT_TRUE(parsed);
  const Args args("some_command", *parsed);
  const struct {
    const char* name;
    std::optional<std::string> text;  // none: decodes
    // Gives reads of different types one signature, so that they fit in one table.
    std::function<std::optional<Rejection>()> read;
  } cases[] = {
      {"present text", std::nullopt, [&]() -> std::optional<Rejection> {
         auto v = args.required<std::string>("udid");
         if (!v) return v.error();
         EXPECT_EQ(*v, "abc");
         return std::nullopt;
       }},
      {"missing", "invalid args `kind` for command `some_command`: command some_command missing required key kind",
       [&]() -> std::optional<Rejection> {
         auto v = args.required<std::string>("kind");
         return v ? std::nullopt : std::optional(v.error());
       }},
      {"null counts as missing",
       "invalid args `nothing` for command `some_command`: command some_command missing required key nothing",
       [&]() -> std::optional<Rejection> {
         auto v = args.required<bool>("nothing");
         return v ? std::nullopt : std::optional(v.error());
       }},
      {"key differs in case",
       "invalid args `UDID` for command `some_command`: command some_command missing required key UDID",
       [&]() -> std::optional<Rejection> {
         // The object does hold "udid", so this fails only because keys are matched with their
         // case.
         auto v = args.required<std::string>("UDID");
         return v ? std::nullopt : std::optional(v.error());
       }},
      {"text given for a bool",
       "invalid args `enabled` for command `some_command`: invalid type at enabled, expected a boolean",
       [&]() -> std::optional<Rejection> {
         // The value is the text "true", which is not converted to a boolean.
         auto v = args.required<bool>("enabled");
         return v ? std::nullopt : std::optional(v.error());
       }},
      {"negative for unsigned", "invalid args `count` for command `some_command`: invalid value at count, expected u32",
       [&]() -> std::optional<Rejection> {
         // Optional excuses an absent key, not a bad value: -1 is present and does not fit, so it
         // is still rejected.
         auto v = args.optional<std::uint32_t>("count");
         return v ? std::nullopt : std::optional(v.error());
       }},
      {"optional absent", std::nullopt, [&]() -> std::optional<Rejection> {
         // Two layers are checked here: the outer one says that decoding succeeded, the inner one
         // that there was no value.
         auto v = args.optional<std::string>("absent");
         if (!v) return v.error();
         EXPECT_FALSE(v->has_value());
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    if (!c.text) {
      EXPECT_FALSE(got.has_value()) << got->text;
    } else {
      // Must stop the test on failure, since the next line dereferences `got`.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->text, *c.text);
    }
  }
  EXPECT_EQ(command_not_found("App_Version").text, "Command App_Version not found");
  EXPECT_EQ(not_allowed_by_acl("plugin:dialog|save").text, "Command plugin:dialog|save not allowed by ACL");
}

// Each responder lives in its own block, so its destructor has run before the checks and the
// outcomes arrive in block order.
TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<Outcome> seen;
  auto sink = [&seen](Outcome o) { seen.push_back(std::move(o)); };
  {
    Responder r("cmd", sink);
    r.resolve(nlohmann::ordered_json{{"b", 1}, {"a", std::nan("")}});
    r.reject(Rejection{"late"});  // ignored: already answered
  }
  { Responder dropped("dropped_cmd", sink); }
  {
    Responder moved_from("moved", sink);
    // Both objects end at the same brace. If the moved-from one still owed an answer, it would
    // report a drop and add a fourth outcome.
    Responder target = std::move(moved_from);
    target.reject(nlohmann::ordered_json{{"kind", "k"}});
  }
  // Three blocks give three outcomes, so neither the late reject nor the moved-from responder
  // added one. Stopping here also guards the indexing below.
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].kind, Outcome::Kind::value);
  EXPECT_EQ(seen[0].body, R"({"b":1,"a":null})");  // key order kept, NaN as null
  EXPECT_EQ(seen[1].kind, Outcome::Kind::text);
  EXPECT_EQ(seen[1].body, "command `dropped_cmd` ended without an answer");
  EXPECT_EQ(seen[2].kind, Outcome::Kind::error_object);
}

TEST(SchemeResponder, DroppedUnansweredIsAServerError) {
  std::optional<SchemeResponse> got;
  { SchemeResponder r([&got](SchemeResponse resp) { got = std::move(resp); }); }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  SchemeRequest req{.method = "GET", .uri = "pack://localhost/a", .path = "/a", .headers = {{"Range", "bytes=0-1"}}};
  // The header was stored as "Range", so names are matched without regard to case.
  EXPECT_EQ(req.header("range"), "bytes=0-1");
  EXPECT_EQ(req.header("origin"), std::nullopt);
}

// A grant is the combination of window label, plugin and operation. The refused rows include
// another window, a capital in the plugin name, a missing "plugin:" prefix, an extra "|x" and an
// empty plugin name.
TEST(Permissions, OnlyGrantedOperationsOfTheGrantedWindow) {
  Permissions p;
  p.allow_all("main", "window", {"start_dragging", "internal_toggle_maximize"});
  p.allow("main", "dialog", "open");
  const struct {
    const char* label;
    const char* command;
    bool allowed;
  } cases[] = {
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:dialog|save", false},
      {"main", "plugin:window|set_title", false},
      {"main", "plugin:clipboard-manager|write_text", false},
      {"other", "plugin:dialog|open", false},
      {"main", "plugin:Window|start_dragging", false},
      {"main", "window|start_dragging", false},
      {"main", "plugin:window|start_dragging|x", false},
      {"main", "plugin:|open", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.command);
    EXPECT_EQ(p.allows(c.label, c.command), c.allowed);
  }
}

// An absolute XDG_DATA_HOME wins; a relative, empty or unset one falls back to .local/share under
// HOME. With no absolute path in either there is no directory at all.
TEST(DataDir, FromTheEnvironment) {
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied before the loop because setenv and unsetenv may invalidate what getenv returned.
  // Afterwards the raw pointers serve only to tell whether the variable was set.
  const std::string keep_xdg = saved_xdg ? saved_xdg : "";
  const std::string keep_home = saved_home ? saved_home : "";
  const struct {
    const char* xdg;
    const char* home;
    std::optional<std::string> dir;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/app.id"},
      {"relative/data", "/home/u", "/home/u/.local/share/app.id"},
      {"", "/home/u", "/home/u/.local/share/app.id"},
      {nullptr, "/home/u", "/home/u/.local/share/app.id"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null entry unsets the variable, which is a different case from setting it to an empty
    // text.
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto dir = data_dir_from_env("app.id");
    // A fatal assertion here would return before the variables are restored and leak the last case
    // into later tests.
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.dir);
  }
  saved_xdg ? ::setenv("XDG_DATA_HOME", keep_xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  saved_home ? ::setenv("HOME", keep_home.c_str(), 1) : ::unsetenv("HOME");
}

// In the row with spaces, "icon" is dropped and the blanks are trimmed, leaving "minimize,close"
// on the left. "menu" leaves the right empty, yet no close button is added there because the left
// side has buttons.
TEST(WindowButtons, FollowTheDesktopsLayout) {
  const struct {
    std::string_view layout;
    WindowButtonSides sides;
  } cases[] = {
      {"menu:minimize,maximize,close", {"", "minimize,maximize,close"}},  // GNOME-like: right
      {"close,minimize,maximize:", {"close,minimize,maximize", ""}},      // macOS-like: left
      {"close:maximize", {"close", "maximize"}},                          // split
      {"icon, minimize , close:menu", {"minimize,close", ""}},            // spaces, no-page items
      {"minimize,close", {"minimize,close", ""}},                         // no colon: all left
      {"menu:close", {"", "close"}},                                      // GTK's default
      {"", {"", "close"}},                                                // none named: close
      {"menu:appmenu", {"", "close"}},
  };
  for (const auto& c : cases) {
    // Compares both sides at once, so a button on the wrong side fails too; the layout is printed
    // to identify the row.
    EXPECT_EQ(window_button_sides(c.layout), c.sides) << c.layout;
  }
}

}  // namespace
}  // namespace platform::shell

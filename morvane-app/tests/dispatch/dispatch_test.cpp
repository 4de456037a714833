// The dispatcher's table and routing, the application-information commands,
// the packs directory and the setup step that creates it.
#include "morvane_app/dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

#include "morvane_app/commands/app.hpp"
#include "morvane_app/mapsource/packs_dir.hpp"
#include "morvane_app/setup/setup.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "test_app.hpp"

namespace morvane_app::dispatch {
namespace {

using platform::shell::Outcome;
using namespace std::chrono_literals;

// Runs commands through the real dispatcher on a small runtime and compares the outcome the page
// would receive, then checks the setup step that makes the packs directory. The fixture's call()
// builds an app, wraps the command in an invocation and waits for the answer; an empty result
// means the dispatcher did not take the command. Temporary folders and environment variables are
// handled by two small guard classes, so that one test's state does not reach the next.
class Temp {
 public:
  Temp() {
    // mkdtemp writes the chosen name over the X letters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/tov-dispatch-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~Temp() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    // The value is copied, since a later setenv may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  // A variable that was not set before is removed again, not set to an empty text.
  ~EnvVar() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }
  // A null value unsets the variable, which lets the tables below express "not set" as nullptr.
  void set(const char* value) const { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  // The threads are told to stop and then waited for, so none of them still runs when the fixture
  // is destroyed.
  void TearDown() override {
    runtime_.stop();
    runtime_.join();
  }

  // Calls `command` through the dispatcher: none when it was not handled,
  // else the outcome the page would get.
  std::optional<Outcome> call(const std::string& command, platform::json::Value args = platform::json::Value::object(),
                              tov_test::AppOptions options = {}) {
    auto [app, host] = tov_test::make_app(runtime_.executor(), std::move(options));
    // Shared with the responder, so an answer that comes after the wait below gave up still finds
    // a living promise. A promise also cannot be copied, which would make the lambda move-only.
    auto promise = std::make_shared<std::promise<Outcome>>();
    platform::shell::Invocation inv{app, platform::shell::Args(command, std::move(args)),
                                    platform::shell::Responder(command, [promise](Outcome o) { promise->set_value(o); })};
    if (!dispatch(inv)) {
      (void)inv.responder;  // still ours: the shell would reject it
      inv.responder = platform::shell::Responder();
      return std::nullopt;
    }
    // Taking the future after dispatch is fine: a synchronous command has answered by then, and
    // the promise keeps the value.
    auto answer = promise->get_future();
    // The limit keeps a command that never answers from hanging the whole run. The empty result
    // then looks like "not handled", but the failure is already recorded.
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return std::nullopt;
    }
    return answer.get();
  }

  platform::runtime::Runtime runtime_{platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
};

// Pins the table as a whole, so adding, renaming or moving a command between the two kinds has to
// be matched here.
TEST(Table, FortySixNamesSevenOfThemSynchronous) {
  std::set<std::string_view> names;
  std::set<std::string_view> sync;
  std::set<std::size_t> lengths;
  for (const auto& e : table()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    if (e.runs == Runs::sync) sync.insert(e.name);
    lengths.insert(e.name.size());
    // A handler of the wrong kind would never run.
    EXPECT_TRUE(e.runs == Runs::sync ? e.async == nullptr : e.sync == nullptr) << e.name;
  }
  EXPECT_EQ(names.size(), 46U);
  EXPECT_EQ(sync, (std::set<std::string_view>{"host_platform", "packs_dir", "diagnostics_set_enabled",
                                              "diagnostics_status", "diagnostics_notice_seen", "diagnostics_note",
                                              "diagnostics_surface"}));
  // Pins which name lengths occur: between 5 and 23, none has 15, 17 or 22 characters. A new name
  // can therefore fail here as well as in the count above.
  EXPECT_EQ(lengths, (std::set<std::size_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 18, 19, 20, 21, 23}));
}

TEST_F(DispatchTest, NamesMatchExactlyOrGoUnhandled) {
  // Near misses on purpose: a blank at either end, other letter case, one character too few or too
  // many.
  for (const char* name : {"app_version ", "App_Version", "APP_VERSION", "app_versio", "app_version2", "", " host_platform",
                           "plugin:app|version"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name).has_value());
  }
  for (const auto& e : table()) {
    // A listed name without a handler must be reported as unhandled, not accepted and left without
    // an answer.
    if (e.sync == nullptr && e.async == nullptr) {
      SCOPED_TRACE(e.name);
      EXPECT_FALSE(call(std::string(e.name)).has_value());
    }
  }
}

TEST_F(DispatchTest, ApplicationFacts) {
  auto platform = call("host_platform");
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->kind, Outcome::Kind::value);
  // The body is JSON text, so the quotes belong to it. The expected value ties this test to a
  // Linux build.
  EXPECT_EQ(platform->body, R"("linux")");
  auto version = call("app_version", platform::json::Value::object(), {.data_dir = {}, .resource_dir = {}, .version = "1.2.3-rc.1+b7"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, R"("1.2.3-rc.1+b7")");
}

TEST_F(DispatchTest, LicenceNotice) {
  Temp dir;
  auto write = [&](const char* name, std::string_view bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  };
  // One error body serves three causes: no resource folder, no file, and a file that is not valid
  // UTF-8. An empty file is no error and gives an empty text.
  const std::string unavailable =
      R"({"kind":"licenses_unavailable","message":"The license notice is missing from this copy of the app.",)"
      R"("hint":"Reinstall Tovrelanda, or read the same list at tovrelanda.app/licenses.","transient":false})";
  const struct {
    const char* name;
    std::optional<std::string_view> content;  // none: no file
    bool resource_dir;
    Outcome::Kind kind;
    std::string body;
  } cases[] = {
      {"no resource folder", std::nullopt, false, Outcome::Kind::error_object, unavailable},
      {"no file", std::nullopt, true, Outcome::Kind::error_object, unavailable},
      {"empty file", "", true, Outcome::Kind::value, R"("")"},
      {"text", "# Open source licenses\n| asio | BSL-1.0 |\n", true, Outcome::Kind::value,
       R"("# Open source licenses\n| asio | BSL-1.0 |\n")"},
      {"not UTF-8", "caf\xe9", true, Outcome::Kind::error_object, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case. Removing a file that is not there is not an error.
    std::filesystem::remove(dir.path() / commands::app::kLicenseFile);
    if (c.content) write(commands::app::kLicenseFile, *c.content);
    tov_test::AppOptions options;
    if (c.resource_dir) options.resource_dir = dir.path();
    auto got = call("licenses_text", platform::json::Value::object(), options);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST_F(DispatchTest, PacksDirectory) {
  EnvVar packs("MORVANE_PACKS_DIR");
  // A usable override wins and is passed on untouched, without checking that it exists. Invalid
  // UTF-8 is treated differently by source: in the override it makes the data directory be used,
  // while in the data directory the bad byte is replaced by U+FFFD, the bytes ef bf bd.
  const struct {
    const char* name;
    const char* env;
    std::optional<std::string> data_dir;
    std::string body;
  } cases[] = {
      {"override verbatim", "/srv/packs that/do not exist", "/d", R"("/srv/packs that/do not exist")"},
      {"leading blank kept", " packs", "/d", R"(" packs")"},
      {"empty override ignored", "", "/d", R"("/d/packs")"},
      {"unset", nullptr, "/d", R"("/d/packs")"},
      {"not UTF-8 override ignored", "/x\xff", "/d", R"("/d/packs")"},
      {"no data directory", nullptr, std::nullopt, "null"},
      {"data directory not UTF-8", nullptr, "/d\xff", "\"/d\xef\xbf\xbd/packs\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packs.set(c.env);
    tov_test::AppOptions options;
    if (c.data_dir) options.data_dir = *c.data_dir;
    auto got = call("packs_dir", platform::json::Value::object(), options);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, Outcome::Kind::value);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST_F(DispatchTest, SetupCreatesThePacksDirectoryOrWarns) {
  EnvVar packs("MORVANE_PACKS_DIR");
  // With an override in the environment, the data directories passed below would not decide the
  // path.
  packs.set(nullptr);
  Temp dir;
  // A runtime of the test's own, gone (blocking pool included) before the
  // folder: setup starts tasks that write in it.
  platform::runtime::Runtime rt(platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
  rt.start();
  std::vector<std::string> lines;
  std::mutex mutex;
  // The log is shared by the whole process, so whatever an earlier test installed is removed
  // first.
  platform::log::reset_for_tests();
  // Setup also starts diagnostics and usage analytics, which speak of their
  // own files; only the packs directory's lines count here.
  ASSERT_TRUE(platform::log::install(platform::log::Filter::parse("morvane_app=info").value(),
                                     {.color = false, .sink = [&](std::string_view line) {
                                        if (line.find("packs dir") == std::string_view::npos) return;
                                        std::lock_guard lock(mutex);
                                        lines.emplace_back(line);
                                      }}));
  auto setup_with = [&](std::optional<std::filesystem::path> data) {
    auto [app, host] = tov_test::make_app(rt.executor(), {.data_dir = std::move(data), .resource_dir = {}});
    // Setup must succeed in every case here, including the one where the folder cannot be made:
    // that costs a warning, not the start.
    EXPECT_TRUE(setup::run_setup(app));
  };
  // Neither "a" nor "b" exists yet, so the parents have to be created too.
  setup_with(dir.path() / "a" / "b");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b" / "packs"));
  setup_with(dir.path() / "a" / "b");  // already there: nothing said
  setup_with(std::nullopt);            // no directory at all: nothing said
  EXPECT_TRUE(lines.empty());
  std::ofstream(dir.path() / "file") << "x";
  setup_with(dir.path() / "file");  // under a file: cannot be made
  // Stopping and joining comes before the lines are counted, so no task can still be adding one.
  rt.stop();
  rt.join();
  // The sink refers to the local lines and mutex, so it must be gone before they are.
  platform::log::reset_for_tests();
  ASSERT_EQ(lines.size(), 1U);
  // The match ends at "error=" because the text after it comes from the system.
  EXPECT_NE(lines[0].find("WARN morvane_app: could not create packs dir path=" + (dir.path() / "file" / "packs").string() +
                          " error="),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace morvane_app::dispatch

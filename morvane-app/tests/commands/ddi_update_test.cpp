// The disk-image and update commands through their handlers, with a
// recording window host: import into the cache and the settings, where a
// new session would find its image, the update status and a restart with
// nothing staged.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "block_on.hpp"
#include "ddi_support.hpp"
#include "morvane_app/commands/ddi.hpp"
#include "morvane_app/commands/update.hpp"
#include "morvane_app/ddi_download/app.hpp"
#include "morvane_app/state/app_state.hpp"
#include "morvane_app/updates/status.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using morvane_core::ddi::testing::make_ddi;
using morvane_core::ddi::testing::TempDir;

// Runs the command handlers directly, with no dispatcher between, against an app handle put
// together in SetUp. The fixture's call blocks the test thread until a handler's coroutine has
// finished on the runtime, and state_ and updates_ are the same objects the app manages, so a test
// can prepare and inspect what the handlers use. Recorder stands in for the window: it keeps
// emitted events under a mutex, since runtime threads may emit while a test reads, and only notes
// a restart. The runtime has to be started before the first call and joined before the members go.
class Recorder final : public platform::shell::Host {
 public:
  void emit(std::string event, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(event), std::move(payload));
  }
  // Runs the work at once on the caller's thread, as there is no window loop here to hand it to.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void clipboard_write_text(std::string) override {}
  void open_url(std::string) override {}
  void exit(int) override {}
  void restart() override { restarted = true; }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  bool restarted = false;
};

class DdiUpdateCommands : public ::testing::Test {
 protected:
  // The variable is removed first because a value inherited from the environment would win over
  // the cached folder in ddi_path.
  void SetUp() override {
    ::unsetenv("TOVRELANDA_DDI");
    rt_.start();
    auto parts = std::make_shared<platform::shell::AppParts>();
    parts->package = {"Tovrelanda", "0.3.5", "app.tovrelanda.test"};
    parts->executor = rt_.executor();
    parts->host = host_;
    // Only named here, not created: the import test checks that refused imports leave this folder
    // absent.
    parts->data_dir = tmp_.path() / "data";
    app_.emplace(parts);
    app_->manage(state_);
    app_->manage(updates_);
  }
  void TearDown() override {
    // The members are destroyed in reverse order, the recorder and the states before rt_, so the
    // threads are joined here while everything they may use still exists.
    rt_.stop();
    rt_.join();
  }
  // The coroutine refers to the locals of this method, which is sound only because block_on
  // returns after it has finished. The answer is held in an optional because it exists only from
  // then on.
  morvane_app::invoke::Answer call(morvane_app::invoke::AsyncHandler handler, const std::string& command,
                                   nlohmann::json args = nlohmann::json::object()) {
    std::optional<morvane_app::invoke::Answer> out;
    morvane_app::invoke::Call c{*app_, platform::shell::Args(command, std::move(args))};
    tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { out = co_await handler(c); });
    return std::move(*out);
  }
  // Reduces an answer to one word for comparison: "ok" for a value, the report's kind for an
  // ErrorReport, and "rejected" for the other form of error, such as the text for a missing
  // argument.
  static std::string kind_of(const morvane_app::invoke::Answer& a) {
    if (a) return "ok";
    if (const auto* r = std::get_if<morvane_app::invoke::ErrorReport>(&a.error())) return std::string(r->kind);
    return "rejected";
  }

  TempDir tmp_;
  platform::runtime::Runtime rt_{{.io_threads = 2}};
  std::shared_ptr<Recorder> host_ = std::make_shared<Recorder>();
  std::shared_ptr<morvane_app::state::AppState> state_ = std::make_shared<morvane_app::state::AppState>();
  std::shared_ptr<morvane_app::updates::UpdateState> updates_ = std::make_shared<morvane_app::updates::UpdateState>();
  // Optional because the handle needs the parts that SetUp fills in.
  std::optional<platform::shell::AppHandle> app_;
};

TEST_F(DdiUpdateCommands, ImportFillsTheCacheAndTheSettings) {
  namespace ddi = morvane_app::commands::ddi;
  // Set before the imports so that the check further down can tell an import that adds a folder
  // from one that replaces the whole settings.
  state_->update_config([](auto& c) { c.attempts_before_fault = 7; });
  // An empty or relative path is refused for its form, while an absolute path to nothing gets as
  // far as being read and fails there with another kind.
  EXPECT_EQ(kind_of(call(&ddi::ddi_import, "ddi_import", {{"path", ""}})), "ddi_import_invalid");
  EXPECT_EQ(kind_of(call(&ddi::ddi_import, "ddi_import", {{"path", "relative/dir"}})), "ddi_import_invalid");
  EXPECT_EQ(kind_of(call(&ddi::ddi_import, "ddi_import", {})), "rejected");  // the shell's argument text
  EXPECT_EQ(kind_of(call(&ddi::ddi_import, "ddi_import", {{"path", (tmp_.path() / "none").string()}})),
            "ddi_unreadable");
  EXPECT_TRUE(state_->config().ddi_dirs.empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));

  // Finding no image is a normal answer, not an error: the path is null and the reason says why.
  auto none = call(&ddi::ddi_path, "ddi_path");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["path"].is_null());
  EXPECT_EQ((*none)["reason"]["kind"], "ddi_not_found");

  make_ddi(tmp_.path() / "xcode");
  auto first = call(&ddi::ddi_import, "ddi_import", {{"path", (tmp_.path() / "xcode").string()}});
  // Importing the same folder again must give the same answer and, as the check of ddi_dirs below
  // shows, no second entry in the settings.
  auto second = call(&ddi::ddi_import, "ddi_import", {{"path", (tmp_.path() / "xcode").string()}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE((*first)["reason"].is_null());
  EXPECT_EQ((*first)["build"], "21E219");  // the manifest's build, for the page's words
  const fs::path cached = (*first)["path"].get<std::string>();
  // The answer names the cached folder under data/ddi, not the folder that was imported.
  EXPECT_EQ(cached.parent_path(), tmp_.path() / "data" / "ddi");
  EXPECT_EQ(state_->config().ddi_dirs, std::vector<fs::path>{cached});
  EXPECT_EQ(state_->config().attempts_before_fault, 7u);  // the rest of the settings kept

  auto found = call(&ddi::ddi_path, "ddi_path");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["path"], cached.string());
  // The variable's folder wins.
  ::setenv("TOVRELANDA_DDI", (tmp_.path() / "xcode").c_str(), 1);
  // The cached folder is still in the settings at this point, so this shows which of the two is
  // preferred. The variable is unset before the check, so a failure does not leave it behind.
  auto env = call(&ddi::ddi_path, "ddi_path");
  ::unsetenv("TOVRELANDA_DDI");
  EXPECT_EQ((*env)["path"], (tmp_.path() / "xcode").string());
}

TEST_F(DdiUpdateCommands, StatusAndRestartWithNothingStaged) {
  namespace up = morvane_app::commands::update;
  auto status = call(&up::update_status, "update_status");
  ASSERT_TRUE(status);
  // Compared as text, so the order of the fields and the presence of the null ones count as well.
  EXPECT_EQ(status->dump(),
            R"({"state":"idle","trigger":"background","version":null,"notes":null,"downloaded":0,"total":null,)"
            R"("checked_at":null,"reason":null})");
  auto restart = call(&up::update_restart, "update_restart");
  ASSERT_FALSE(restart);
  // std::get throws if the error is the shell's plain text, so this also demands a full report
  // with kind, message and hint.
  const auto& report = std::get<morvane_app::invoke::ErrorReport>(restart.error());
  EXPECT_EQ(report.kind, "update_not_staged");
  EXPECT_EQ(report.message, "There's no update waiting to install.");
  EXPECT_EQ(report.hint, "Check for an update first.");
  // The refusal has to come before the host is asked to restart.
  EXPECT_FALSE(host_->restarted);
}

TEST_F(DdiUpdateCommands, SetupInstallsTheDownloaderWhichServesTheCacheAndReportsNull) {
  namespace ddi = morvane_app::commands::ddi;
  make_ddi(tmp_.path() / "xcode");
  auto imported = call(&ddi::ddi_import, "ddi_import", {{"path", (tmp_.path() / "xcode").string()}});
  ASSERT_TRUE(imported);
  // Empties the list but leaves the cached folder on disk, so a folder that appears in the
  // settings later can only come from the installation below.
  state_->update_config([](auto& c) { c.ddi_dirs.clear(); });
  ASSERT_TRUE(morvane_app::ddi_download::install_source(*app_));
  auto source = state_->config().ddi_source;
  ASSERT_TRUE(source);
  EXPECT_EQ(source->debug(), R"(Download { index: "https://downloads.tovrelanda.app/ddi/index.json", .. })");
  // The cached folders reach the settings from a task of their own.
  for (int i = 0; i < 200 && state_->config().ddi_dirs.empty(); ++i) {
    // At most 200 rounds of 10 ms, about 2 s; the loop ends as soon as a folder appears, and the
    // check after it reports a time-out as an empty list.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state_->config().ddi_dirs, std::vector<fs::path>{(*imported)["path"].get<std::string>()});

  // Two layers: the optional tells whether the coroutine delivered anything, the expected inside
  // it whether the fetch succeeded.
  std::optional<std::expected<fs::path, morvane_core::error::MorvaneError>> got;
  tovtest::block_on(rt_, [&]() -> asio::awaitable<void> { got = co_await source->fetch(); });
  ASSERT_TRUE(got && *got);
  // The very folder imported above comes back, so the source found it in the cache.
  EXPECT_EQ(got->value().string(), (*imported)["path"].get<std::string>());
  // Taken because the runtime's threads are still running and may emit until TearDown.
  std::lock_guard lock(host_->mutex);
  ASSERT_FALSE(host_->events.empty());
  // The last progress event carries the JSON text null, which tells the page that nothing is in
  // progress any more.
  EXPECT_EQ(host_->events.back(), (std::pair<std::string, std::string>{"ddi://progress", "null"}));
}

}  // namespace

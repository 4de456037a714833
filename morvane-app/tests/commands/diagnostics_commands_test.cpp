// The diagnostics commands through the application's own dispatcher, as
// the page calls them: the surface, notes the page alone saw, the switch,
// the notice and the status, and what they answer before diagnostics are
// set up.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app_rig.hpp"
#include "morvane_app/diagnostics/diagnostics.hpp"
#include "morvane_app/diagnostics/ledger.hpp"

namespace {

namespace fs = std::filesystem;
namespace diag = morvane_app::diagnostics;
using morvane_app::testing::AppRig;
using morvane_app::testing::json;

// Drives the diagnostics commands through AppRig and checks what they do to a Diagnostics object
// shared between the fixture and the app. APP, ENABLED and SURFACE belong to the whole process and
// outlive a test, so SetUp and TearDown put them back to known values. A counted note lands in the
// ledger under its day, then its surface, then its kind, and the fixed clock makes that day a
// known key. read_file gives a file's bytes unchanged, or an empty string when it cannot be
// opened.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::Diagnostics::Options o;
    o.data_dir = rig_.data_dir();
    o.version = "0.3.5";
    // Nothing here is sent: the sender is not started.
    o.service = {.origin = "http://127.0.0.1:1", .allow_http = true};
    // The value is 20156 days and 43200 s after the epoch, so it falls at noon, and errors() can
    // look up that one date.
    o.wall = [] { return std::int64_t{1'741'521'600}; };  // 2025-03-09 12:00:00 UTC
    d_ = diag::Diagnostics::load(std::move(o));
    rig_.app().manage(d_);
    // Cleared before it is set, in case an earlier test in the same process left another app
    // there.
    diag::reset_app_for_testing();
    diag::APP.set(rig_.app());
    diag::set_surface(diag::kSurfaceLaunch);
  }
  void TearDown() override {
    diag::reset_app_for_testing();
    // Reports may have been switched off by the test, and the flag would carry over to the next
    // one.
    diag::ENABLED.store(true);
    diag::set_surface(diag::kSurfaceLaunch);
  }

  // A missing day, surface or kind all count as 0, so a zero alone does not tell which level was
  // absent. The days are kept in a local because the iterators point into it.
  [[nodiscard]] std::uint64_t errors(const std::string& surface, const std::string& kind) const {
    const auto days = d_->ledger.days();
    auto day = days.find("2025-03-09");
    if (day == days.end()) return 0;
    auto s = day->second.errors.find(surface);
    if (s == day->second.errors.end()) return 0;
    auto k = s->second.find(kind);
    return k == s->second.end() ? 0 : k->second;
  }

  AppRig rig_;
  std::shared_ptr<diag::Diagnostics> d_;
};

TEST_F(DiagnosticsCommands, TheSurfaceIsStoredByItsExactName) {
  // Only the exact lower-case names are recognised; "APP", "settings" and the empty string fall
  // back to 0, the launch surface, and are not reported as errors.
  const struct {
    const char* name;
    std::uint8_t stored;
  } rows[] = {{"onboarding", 1}, {"app", 2}, {"launch", 0}, {"", 0}, {"APP", 0}, {"settings", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No row expects 7, so the rows that expect 0 prove that the command wrote the value.
    diag::SURFACE.store(7);
    const auto r = rig_.call("diagnostics_surface", {{"surface", row.name}});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.body.is_null());
    EXPECT_EQ(diag::SURFACE.load(), row.stored);
  }
  // A missing or mistyped argument is the shell's error, and nothing changes.
  diag::SURFACE.store(2);
  EXPECT_FALSE(rig_.call("diagnostics_surface", json::object()).ok());
  EXPECT_FALSE(rig_.call("diagnostics_surface", {{"surface", 1}}).ok());
  EXPECT_EQ(diag::SURFACE.load(), 2);
}

TEST_F(DiagnosticsCommands, ANoteCountsOnlyAPageKindWhileReportsAreOn) {
  ASSERT_TRUE(rig_.call("diagnostics_surface", {{"surface", "onboarding"}}).ok());
  // Every note answers ok with null, whether it was counted or not, so only the ledger shows which
  // kinds were accepted.
  for (const char* kind : {"webview_error", "Webview_error", "1route", "x", "kind-with-dash", "kind with blank",
                           "tunnel_failed", "ddi_not_found"}) {
    const auto r = rig_.call("diagnostics_note", {{"kind", kind}});
    ASSERT_TRUE(r.ok()) << kind;
    EXPECT_TRUE(r.body.is_null());
  }
  // The two sides of the length limit: 48 characters are counted, 49 are dropped.
  const std::string longest(48, 'a');
  const std::string too_long(49, 'a');
  ASSERT_TRUE(rig_.call("diagnostics_note", {{"kind", longest}}).ok());
  ASSERT_TRUE(rig_.call("diagnostics_note", {{"kind", too_long}}).ok());
  EXPECT_EQ(errors("onboarding", "webview_error"), 1u);
  EXPECT_EQ(errors("onboarding", longest), 1u);
  EXPECT_EQ(errors("onboarding", too_long), 0u);
  // Well formed like "webview_error", yet not counted: a kind must also be one that the page may
  // report for itself.
  EXPECT_EQ(errors("onboarding", "tunnel_failed"), 0u);
  EXPECT_EQ(errors("onboarding", "ddi_not_found"), 0u);
  EXPECT_EQ(errors("onboarding", "x"), 0u);

  ASSERT_TRUE(rig_.call("diagnostics_set_enabled", {{"enabled", false}}).ok());
  ASSERT_TRUE(rig_.call("diagnostics_note", {{"kind", "webview_error"}}).ok());
  // Switching reports off clears the counts made above as well as ignoring the new note.
  EXPECT_TRUE(d_->ledger.days().empty());
}

TEST_F(DiagnosticsCommands, TurningReportsOffAnswersAnEmptyQueue) {
  // Pushed straight into the queue, which gives one pending report without having to produce a
  // real one.
  diag::queue::Entry e{.report_id = "0123456789abcdef0123456789abcdef", .body = "{}", .crash = false,
                       .queued_at = 1, .tries = 0, .next_try = 0};
  (void)d_->queue.push(e);
  auto status = rig_.call("diagnostics_status", json::object());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.body["pending"], 1);
  EXPECT_EQ(status.body["enabled"], true);

  const auto off = rig_.call("diagnostics_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off.body["enabled"], false);
  EXPECT_EQ(off.body["pending"], 0);
  status = rig_.call("diagnostics_status", json::object());
  // The switch answers with the same status object that diagnostics_status gives, so the page
  // needs no second call.
  EXPECT_EQ(status.body, off.body);
  // The number of fields is fixed here; a field added to the status has to be counted in.
  EXPECT_EQ(status.body.size(), 7u);
  EXPECT_FALSE(rig_.call("diagnostics_set_enabled", {{"enabled", "no"}}).ok());
}

TEST_F(DiagnosticsCommands, TheNoticeIsSavedOnce) {
  const fs::path settings = rig_.data_dir() / "diagnostics" / "settings.json";
  auto first = rig_.call("diagnostics_notice_seen", json::object());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.body["notice_seen"], true);
  ASSERT_TRUE(fs::exists(settings));
  // Compared after decoding, so the layout of the file's text is free to change.
  EXPECT_EQ(diag::Settings::decode(read_file(settings)),
            (diag::Settings{1, true, true}));
  // A second call writes nothing: the file removed stays removed.
  fs::remove(settings);
  auto second = rig_.call("diagnostics_notice_seen", json::object());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.body["notice_seen"], true);
  EXPECT_FALSE(fs::exists(settings));
}

// Uses a rig of its own with no Diagnostics managed, so the commands that need one fail. The
// surface is only a process-wide value and can be stored before that.
TEST(DiagnosticsCommandsBeforeSetUp, TheStateCommandsFailAndTheSurfaceStillWorks) {
  AppRig rig;
  diag::reset_app_for_testing();
  for (const char* name : {"diagnostics_status", "diagnostics_notice_seen"}) {
    EXPECT_FALSE(rig.call(name, json::object()).ok()) << name;
  }
  EXPECT_FALSE(rig.call("diagnostics_set_enabled", {{"enabled", true}}).ok());
  EXPECT_FALSE(rig.call("diagnostics_note", {{"kind", "webview_error"}}).ok());
  EXPECT_TRUE(rig.call("diagnostics_surface", {{"surface", "app"}}).ok());
  EXPECT_EQ(diag::SURFACE.load(), diag::kSurfaceApp);
  // No fixture cleans up after this test, so it puts the surface back itself.
  diag::set_surface(diag::kSurfaceLaunch);
}

}  // namespace

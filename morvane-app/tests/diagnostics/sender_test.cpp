// The report pipeline against a stand-in for the maker's service: a failure
// becomes a count, a queued report with its written key order and redacted
// texts, and one POST; every reply rule has its effect on the queue, the
// ledger and "last-sent.json"; nothing leaves before the notice is seen;
// completed days go out in order and a 429 stops the rest; the budgets; crash
// files become reports; and the switch.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics_rig.hpp"
#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/listing.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_app/diagnostics/send.hpp"
#include "morvane_app/diagnostics/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace diag = morvane_app::diagnostics;
using diagnostics_test::eventually;
using diagnostics_test::kDay;
using diagnostics_test::kNoon;
using diagnostics_test::read_all;
using diagnostics_test::Rig;
using morvane_core::error::MorvaneError;

// ordered_json keeps keys in the order they were parsed, so a comparison with this list checks the
// written key order as well as which keys are there. A plain json object would sort them and hide
// a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Walks day, surface and kind in turn and gives 0 as soon as one level is absent, so a zero here
// can mean "no such day" as well as "nothing counted". It works on its own copy of the ledger's
// days, so the iterators stay valid while other tasks count.
std::uint64_t error_count(Rig& rig, const std::string& day, const std::string& surface, const std::string& kind) {
  const auto days = rig.d().ledger.days();
  auto d = days.find(day);
  if (d == days.end()) return 0;
  auto s = d->second.errors.find(surface);
  if (s == d->second.errors.end()) return 0;
  auto k = s->second.find(kind);
  return k == s->second.end() ? 0 : k->second;
}

// An entry that is due at once: next_try 0 lies before the test clocks in use. The id goes into
// the body text unescaped, so it must hold no quote or backslash.
diag::queue::Entry entry(std::string id, std::uint64_t queued_at, bool crash = false) {
  return {.report_id = id, .body = R"({"schema":1,"report_id":")" + id + R"("})", .crash = crash,
          .queued_at = queued_at, .tries = 0, .next_try = 0};
}

// Follows one failure the whole way: the watcher counts and queues it, then a sender pass posts
// it, empties the queue and records what was sent.
TEST(Sender, AFailureIsCountedQueuedRedactedAndPostedOnce) {
  Rig rig;
  ASSERT_TRUE(rig.service().ok());
  const auto watcher = diag::observer("00008110-000A1B2C3D4E5F6A");
  // The walk has to start before the failure is reported: it is where the report's trigger "open"
  // and attempt 1 come from.
  watcher->walk_started(morvane_core::observe::Trigger::Open);
  morvane_core::observe::Shelf shelf;
  shelf.passed = {morvane_core::observe::Step::Provider, morvane_core::observe::Step::DeveloperMode};
  shelf.step = morvane_core::observe::Step::ImageLoad;
  // Both this cause and the error below carry a path under a home folder, and the error also an
  // e-mail address, so the redaction checks further down have something to catch.
  shelf.cause = "Io(NotFound) at /home/alice/Library/x.plist";
  const auto error = MorvaneError::ddi_unreadable("/home/alice/Xcode/DDI", "mail alice@example.com about it");
  watcher->failed({morvane_core::observe::Phase::connect(), shelf, error, "fault"});

  // Queueing happens in a task of its own, so the test polls for it. It must stop here on failure,
  // since at(0) below would throw on an empty queue.
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 1; }));
  EXPECT_EQ(error_count(rig, "2025-03-09", "app", "ddi_unreadable"), 1u);
  const auto queued = rig.d().queue.entries().at(0);
  EXPECT_FALSE(queued.crash);
  auto body = nlohmann::ordered_json::parse(queued.body);
  // Parts that don't apply are still written, with null as their value: "apple_service" and
  // "crash" are in this list although both are null for a phone failure.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"schema", "report_id", "source", "surface", "app", "computer",
                                                     "apple_service", "phone", "failure", "crash"}));
  EXPECT_EQ(body["report_id"], queued.report_id);
  EXPECT_EQ(body["source"], "phone");
  EXPECT_EQ(body["surface"], "app");
  EXPECT_EQ(body["app"], (nlohmann::ordered_json{{"version", "0.3.5"}, {"build", "release"}}));
  EXPECT_EQ(keys_of(body["computer"]), (std::vector<std::string>{"platform", "os_version", "arch", "webview"}));
  EXPECT_EQ(body["computer"]["webview"], "2.50.1");
  EXPECT_TRUE(body["apple_service"].is_null());
  EXPECT_TRUE(body["crash"].is_null());
  const auto& failure = body["failure"];
  EXPECT_EQ(keys_of(failure),
            (std::vector<std::string>{"phase", "step", "command", "kind", "tier", "message", "detail", "raw", "attempt",
                                      "trigger", "seconds_since_plug_in", "seen_at_first_poll", "locked_waits",
                                      "steps_ok"}));
  EXPECT_EQ(failure["phase"], "connect");
  EXPECT_EQ(failure["step"], "image_load");
  EXPECT_EQ(failure["kind"], "ddi_unreadable");
  EXPECT_EQ(failure["tier"], "fault");
  EXPECT_EQ(failure["trigger"], "open");
  EXPECT_EQ(failure["attempt"], 1);
  // The steps passed before the failure, in the order they were given. The failing step,
  // image_load, stands under "step" and is not repeated here.
  EXPECT_EQ(failure["steps_ok"], (nlohmann::ordered_json{"provider", "developer_mode"}));
  const std::string message = failure["message"];
  // Redaction replaces only the home folder and keeps the rest of the path:
  // "/home/alice/Xcode/DDI" becomes "~/Xcode/DDI", so a reader can still tell which folder was
  // meant.
  EXPECT_EQ(message.find("/home/alice"), std::string::npos) << message;
  EXPECT_EQ(message.find("alice@example.com"), std::string::npos) << message;
  EXPECT_NE(message.find("~/Xcode/DDI"), std::string::npos) << message;
  EXPECT_EQ(std::string(failure["raw"]).find("/home/alice"), std::string::npos);

  rig.run([&] { return diag::sender_pass(rig.app()); });
  const auto seen = rig.service().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/diagnostics/reports");
  // The posted text equals the queued text byte for byte. The key order and redaction checked
  // above therefore hold for what goes over the wire too.
  EXPECT_EQ(seen[0]["body"], queued.body);
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], "Tovrelanda/0.3.5");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(rig.d().queue.len(), 0u);
  // The record keeps the exact body and the time from the rig's clock, not the real time, which is
  // why it can be compared with noon.
  const auto sent = diag::LastSent::decode(read_all(rig.dir() / "last-sent.json"));
  EXPECT_EQ(sent.report, queued.body);
  EXPECT_EQ(sent.report_at, static_cast<std::uint64_t>(kNoon));
}

// One scripted reply and the state expected after it. When queued_after is 0 no entry remains, so
// tries and next_try_after are not looked at and stand at 0.
struct ReplyRow {
  const char* name;
  std::string reply;               // the scripted reply, a JSON object
  std::size_t queued_after;        // entries left
  std::uint32_t tries;             // of the entry left
  std::int64_t next_try_after;     // seconds after now
  std::uint64_t dropped;           // today's reports_dropped
  bool last_sent;                  // "last-sent.json" names the report
};

// The replies fall into three groups. Stored, not stored and refused (400, 413, 415) all take the
// report off the queue, but only a stored one is written to "last-sent.json" and only a refused
// one is counted as dropped. Everything else keeps the entry with one more try and a later time.
TEST(Sender, EveryReplyRuleHasItsEffect) {
  // A wait that can't be read as a whole number of seconds falls back to 60: "1.5", "-5", a date
  // and 18446744073709551616, which is one more than 64 bits hold. " +30 " is read as 30. In the
  // tab row the body doesn't match the "stored": false pattern, so the 200 counts as sent. The
  // time-out row answers 200, but 2.5 seconds late, and is expected to end like a 500.
  const std::vector<ReplyRow> rows = {
      {"200", R"({"status":200,"body":"{\"stored\":true}"})", 0, 0, 0, 0, true},
      {"201 without a body", R"({"status":201,"body":""})", 0, 0, 0, 0, true},
      {"200 not stored", R"({"status":200,"body":"{\"stored\": false}"})", 0, 0, 0, 0, false},
      {"200 not stored, tab", R"({"status":200,"body":"{\"stored\":\tfalse}"})", 0, 0, 0, 0, true},
      {"400", R"({"status":400})", 0, 0, 0, 1, false},
      {"413", R"({"status":413})", 0, 0, 0, 1, false},
      {"415", R"({"status":415})", 0, 0, 0, 1, false},
      {"429 120", R"({"status":429,"headers":{"Retry-After":"120"}})", 1, 1, 120, 0, false},
      {"429 +30", R"({"status":429,"headers":{"Retry-After":" +30 "}})", 1, 1, 30, 0, false},
      {"429 0", R"({"status":429,"headers":{"Retry-After":"0"}})", 1, 1, 0, 0, false},
      {"429 -5", R"({"status":429,"headers":{"Retry-After":"-5"}})", 1, 1, 60, 0, false},
      {"429 1.5", R"({"status":429,"headers":{"Retry-After":"1.5"}})", 1, 1, 60, 0, false},
      {"429 date", R"({"status":429,"headers":{"Retry-After":"Wed, 21 Oct 2015 07:28:00 GMT"}})", 1, 1, 60, 0, false},
      {"429 too big", R"({"status":429,"headers":{"Retry-After":"18446744073709551616"}})", 1, 1, 60, 0, false},
      {"429 none", R"({"status":429})", 1, 1, 60, 0, false},
      {"404", R"({"status":404})", 1, 1, 60, 0, false},
      {"500", R"({"status":500})", 1, 1, 60, 0, false},
      {"time-out", R"({"status":200,"delay_ms":2500})", 1, 1, 60, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so that no dropped count, queue entry or "last-sent.json" from an
    // earlier row can satisfy a later one.
    Rig rig;
    ASSERT_TRUE(rig.service().ok());
    (void)rig.d().queue.push(entry("r1", kNoon - 10));
    // The script is a JSON array with one reply for each request in turn, so the row's single
    // object is put in brackets.
    rig.service().script("[" + row.reply + "]");
    rig.run([&] { return diag::send_reports(rig.shared()); });
    const auto left = rig.d().queue.entries();
    ASSERT_EQ(left.size(), row.queued_after);
    if (!left.empty()) {
      EXPECT_EQ(left[0].tries, row.tries);
      // For example, Retry-After 120 gives noon plus 120 seconds, while a 500 gives noon plus 60.
      EXPECT_EQ(left[0].next_try, static_cast<std::uint64_t>(kNoon + row.next_try_after));
    }
    const auto days = rig.d().ledger.days();
    // A day on which nothing was counted has no entry at all, and at() would throw for it.
    const std::uint64_t dropped = days.contains("2025-03-09") ? days.at("2025-03-09").reports_dropped : 0;
    EXPECT_EQ(dropped, row.dropped);
    EXPECT_EQ(fs::exists(rig.dir() / "last-sent.json"), row.last_sent);
    // One request in every row, also for "429 0": there the entry is due again at this very
    // second, yet the same call must not send it a second time.
    EXPECT_EQ(rig.service().requests().size(), 1u);
  }
}

// Both reports are due, but the 500 for the first ends the report loop, so the second is not tried
// and both stay queued. The pass then goes on to the counts, which don't depend on how the reports
// fared.
TEST(Sender, ALaterReportEndsTheReportsButTheCountsStillGo) {
  Rig rig;
  ASSERT_TRUE(rig.service().ok());
  // The ledger files an error under the clock's current day. Set back by one day, it lands on
  // 2025-03-08, which is a completed day once the clock returns to noon of the 9th.
  rig.set_clock(kNoon - kDay);
  rig.d().ledger.error("app", "route_too_few_points");
  rig.set_clock(kNoon);
  (void)rig.d().queue.push(entry("r1", kNoon));
  (void)rig.d().queue.push(entry("r2", kNoon));
  rig.service().script(R"([{"status":500}])");
  rig.run([&] { return diag::sender_pass(rig.app()); });
  const auto seen = rig.service().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/diagnostics/reports");
  EXPECT_EQ(seen[1]["path"], "/diagnostics/counts");
  EXPECT_EQ(rig.d().queue.len(), 2u);
  // The day leaves the ledger once its counts were accepted, even though the report before it
  // failed.
  EXPECT_FALSE(rig.d().ledger.days().contains("2025-03-08"));
}

TEST(Sender, CompletedDaysGoOutInOrderAndA429StopsTheRest) {
  Rig rig;
  ASSERT_TRUE(rig.service().ok());
  // Gives the days 2025-03-06, 07 and 08, filled from the oldest to the newest.
  for (int back : {3, 2, 1}) {
    rig.set_clock(kNoon - back * kDay);
    rig.d().ledger.error("app", "webview_error");
  }
  rig.set_clock(kNoon);
  // Today is still being counted. No request for it may appear below, or later errors of the same
  // day would be missing from what was sent.
  rig.d().ledger.error("app", "today_only");
  // The third reply must stay unused. If the loop went on after the 429, it would be consumed and
  // three requests would be seen.
  rig.service().script(R"([{"status":200},{"status":429,"headers":{"Retry-After":"5"}},{"status":200}])");
  rig.run([&] { return diag::send_counts(rig.shared()); });
  const auto seen = rig.service().requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto first = nlohmann::ordered_json::parse(std::string(seen[0]["body"]));
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"schema", "receipt_id", "day", "app_version", "platform",
                                                      "errors", "attempts", "crashes", "unclean_exits",
                                                      "reports_dropped"}));
  EXPECT_EQ(first["day"], "2025-03-06");
  EXPECT_EQ(nlohmann::ordered_json::parse(std::string(seen[1]["body"]))["day"], "2025-03-07");
  const auto days = rig.d().ledger.days();
  // Only the accepted day is gone. The 7th got the 429 and the 8th was not tried, so both stay for
  // a later pass.
  EXPECT_FALSE(days.contains("2025-03-06"));
  EXPECT_TRUE(days.contains("2025-03-07"));
  EXPECT_TRUE(days.contains("2025-03-08"));
  const auto sent = diag::LastSent::decode(read_all(rig.dir() / "last-sent.json"));
  // The record holds the accepted first body. The second, refused by the 429, must not overwrite
  // it.
  EXPECT_EQ(sent.counts, std::string(seen[0]["body"]));
  EXPECT_EQ(sent.counts_at, static_cast<std::uint64_t>(kNoon));
  // Reports and counts are recorded side by side. Sending counts alone leaves the report part
  // empty.
  EXPECT_FALSE(sent.report);
}

// Neither reply stops the loop, unlike a 429: after the 413 for the older day the second day is
// still sent. Both days are then dropped from the ledger, and since nothing was stored no
// "last-sent.json" is written.
TEST(Sender, RefusedAndNotStoredDaysAreForgotten) {
  Rig rig;
  ASSERT_TRUE(rig.service().ok());
  for (int back : {2, 1}) {
    rig.set_clock(kNoon - back * kDay);
    rig.d().ledger.error("app", "webview_error");
  }
  rig.set_clock(kNoon);
  rig.service().script(R"([{"status":413},{"status":200,"body":"{\"stored\":false}"}])");
  rig.run([&] { return diag::send_counts(rig.shared()); });
  EXPECT_EQ(rig.service().requests().size(), 2u);
  EXPECT_TRUE(rig.d().ledger.days().empty());
  EXPECT_FALSE(fs::exists(rig.dir() / "last-sent.json"));
}

TEST(Sender, NothingLeavesBeforeTheNoticeIsSeenOrWhileReportsAreOff) {
  // Each case has exactly one of the two conditions met, so either one alone is shown to hold
  // everything back.
  for (const auto& [enabled, seen] : {std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(enabled ? "notice not seen" : "reports off");
    Rig rig({.enabled = enabled, .notice_seen = seen});
    ASSERT_TRUE(rig.service().ok());
    (void)rig.d().queue.push(entry("r1", kNoon));
    // Gives the ledger a completed day, which a pass would send if it were allowed to. With the
    // queued report and the crash file, all three kinds of sending are put to the test.
    rig.set_clock(kNoon - kDay);
    rig.d().ledger.error("app", "webview_error");
    rig.set_clock(kNoon);
    fs::create_directories(rig.dir() / "crashes");
    diagnostics_test::write_all(rig.dir() / "crashes" / "1-00000000.json", "{}");
    rig.run([&] { return diag::sender_pass(rig.app()); });
    EXPECT_TRUE(rig.service().requests().empty());
    EXPECT_EQ(rig.d().queue.len(), 1u);
    // The crash file must survive as well: turning it into a report would delete it before the
    // user has seen the notice.
    EXPECT_TRUE(fs::exists(rig.dir() / "crashes" / "1-00000000.json"));
    // The changed ledger is still written.
    EXPECT_TRUE(fs::exists(rig.dir() / "counts.json"));
  }
}

TEST(Sender, The21stReportOfOnePlugInIsRefusedAndEveryFailureIsCounted) {
  Rig rig({.with_service = false});
  const std::string udid = "00008110-000A1B2C3D4E5F6A";
  (void)diag::begin(udid, diag::Trigger::open);
  // The texts differ by a letter, 'a' to 'u', and not by a number, because a signature ignores
  // digits. "failure number 1" and "failure number 2" would count as the same failure and be
  // refused as repeats before the limit of 20 was reached.
  for (int i = 0; i < 21; ++i) {
    diag::phone_report(udid, "command", std::nullopt, "set_location",
                       {"device_error", "failure number " + std::string(1, static_cast<char>('a' + i)), "", true});
  }
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 20; }));
  // That a 21st report does not come can't be polled for, so the test gives a late task time to
  // show up and then looks again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.d().queue.len(), 20u);
  // Counting comes before the budget: 20 failures were reported and one was refused, and all 21
  // are in the ledger.
  EXPECT_EQ(error_count(rig, "2025-03-09", "app", "device_error"), 21u);
  // The same failure again in the same episode: counted, not reported.
  diag::phone_report(udid, "command", std::nullopt, "set_location", {"device_error", "failure number a", "", true});
  EXPECT_EQ(error_count(rig, "2025-03-09", "app", "device_error"), 22u);
}

TEST(Sender, WaitingCrashFilesBecomeReportsUnderTheDailyBudget) {
  Rig rig;
  ASSERT_TRUE(rig.service().ok());
  fs::create_directories(rig.dir() / "crashes");
  // Every file gets the same at_unix, so the time inside it can't decide which files are kept. The
  // names and messages tell them apart.
  const auto write_crash = [&](const std::string& name, const std::string& message) {
    diag::crash::CrashFile f;
    f.at_unix = 100;
    f.surface = "onboarding";
    f.crash.message = message;
    f.crash.thread = "main";
    f.crash.backtrace = {"crash_here()", "main"};
    diagnostics_test::write_all(rig.dir() / "crashes" / name, f.encode());
  };
  // Writes 1001-00000001.json to 1007-00000007.json, two more than the five crash reports a day
  // allows.
  for (int i = 1; i <= 7; ++i) write_crash(std::to_string(1000 + i) + "-0000000" + std::to_string(i) + ".json", "crash " + std::to_string(i));
  // The name is matched with its case, so ".JSON" is not taken for a crash file and must be
  // neither read nor deleted.
  diagnostics_test::write_all(rig.dir() / "crashes" / "1009-00000009.JSON", "{}");

  rig.run([&] { return diag::send_crashes(rig.app()); });
  auto queued = rig.d().queue.entries();
  ASSERT_EQ(queued.size(), 5u);
  std::vector<std::string> messages;
  for (const auto& e : queued) {
    EXPECT_TRUE(e.crash);
    const auto body = nlohmann::ordered_json::parse(e.body);
    EXPECT_EQ(body["source"], "crash");
    EXPECT_TRUE(body["failure"].is_null());
    messages.push_back(body["crash"]["message"]);
  }
  // Sorted because the order in which the crash reports are queued is not what this test fixes.
  std::sort(messages.begin(), messages.end());
  // The five highest-numbered files win. Crash 1 and crash 2 are deleted without a report, and the
  // ledger's 5 below shows that they are not counted either.
  EXPECT_EQ(messages, (std::vector<std::string>{"crash 3", "crash 4", "crash 5", "crash 6", "crash 7"}));
  // Only the capitalised name is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rig.dir() / "crashes")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"1009-00000009.JSON"}));
  EXPECT_EQ(rig.d().ledger.days().at("2025-03-09").crashes, 5u);

  // The day's budget is spent: more files are counted and deleted unsent.
  write_crash("2000-00000001.json", "late");
  rig.run([&] { return diag::send_crashes(rig.app()); });
  EXPECT_EQ(rig.d().queue.len(), 5u);
  EXPECT_FALSE(fs::exists(rig.dir() / "crashes" / "2000-00000001.json"));
  // Unlike the two surplus files of the first pass, this one is counted: it was among the files
  // taken up and only the daily budget refused it.
  EXPECT_EQ(rig.d().ledger.days().at("2025-03-09").crashes, 6u);
}

TEST(Switch, TurningReportsOffEmptiesTheQueueAndLedgerAndDeletesCrashFiles) {
  Rig rig({.with_service = false});
  fs::create_directories(rig.dir() / "crashes");
  for (const char* name : {"1-00000001.json", "2-00000002.json", "3-00000003.json"}) {
    diagnostics_test::write_all(rig.dir() / "crashes" / name, "{}");
  }
  (void)rig.d().queue.push(entry("r1", kNoon));
  rig.d().ledger.error("app", "webview_error");
  // Puts "counts.json" on disk first, so that its absence below shows a deletion and not merely
  // that it was never written.
  rig.d().ledger.write_if_dirty();
  const auto s = diag::diagnostics_set_enabled(rig.d(), false);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_TRUE(fs::is_empty(rig.dir() / "crashes"));
  EXPECT_FALSE(fs::exists(rig.dir() / "queue.json"));
  EXPECT_FALSE(fs::exists(rig.dir() / "counts.json"));
  EXPECT_TRUE(rig.d().ledger.days().empty());
  // Only the enabled flag has changed. The version and the notice already seen are kept, so
  // turning reports on again doesn't bring the notice back.
  EXPECT_EQ(diag::Settings::decode(read_all(rig.dir() / "settings.json")), (diag::Settings{1, false, true}));
  // Nothing is counted or queued while off.
  diag::phone_report(std::nullopt, "service", std::nullopt, "install_apple_devices",
                     {"apple_devices_wrong_platform", "x", "", false});
  // A report is queued by a task, so an empty queue means something only after that task had time
  // to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.d().queue.len(), 0u);
  EXPECT_TRUE(rig.d().ledger.days().empty());
}

// A report task may have passed its check of the switch just before it flips. Whatever the timing,
// turning reports off must win, and nothing may be left in the queue or the ledger.
TEST(Switch, AReportOnItsWayWhenReportsAreTurnedOffIsNotKept) {
  Rig rig({.with_service = false});
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    diag::diagnostics_set_enabled(rig.d(), true);
    // Each report task is started and the switch flips while it runs.
    diag::phone_report(std::nullopt, "service", std::nullopt, "open_apple_devices",
                       {"apple_devices_wrong_platform", "round " + std::to_string(round), "", false});
    // Even rounds flip the switch at once. Odd ones wait 0 to 1,200 microseconds, for example 600
    // in round 3 and 1,200 in round 13, so that the flip falls at different points of the task.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
    diag::diagnostics_set_enabled(rig.d(), false);
    // Lets a task that was overtaken by the switch finish, so that a late push would be seen in
    // this round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.d().queue.len(), 0u);
    EXPECT_TRUE(rig.d().ledger.days().empty());
  }
  // A queue file may have been rewritten empty; it never holds a report.
  if (fs::exists(rig.dir() / "queue.json")) EXPECT_EQ(read_all(rig.dir() / "queue.json"), R"({"entries":[]})");
}

TEST(Switch, SettingTheSameValueRewritesTheFileAndWakesTheSender) {
  Rig rig({.with_service = false});
  // With the file removed, finding it again proves a write even though the value did not change.
  fs::remove(rig.dir() / "settings.json");
  (void)diag::diagnostics_set_enabled(rig.d(), true);
  EXPECT_TRUE(fs::exists(rig.dir() / "settings.json"));
  bool woke = false;
  // The wait starts only after the switch was set, so the wake must be remembered until someone
  // waits for it. A signal that reached only current waiters would be lost here.
  rig.run([&]() -> asio::awaitable<void> {
    co_await rig.d().wake.wait();
    woke = true;
  });
  EXPECT_TRUE(woke);
}

TEST(Switch, TheNoticeIsMarkedSeenOnce) {
  Rig rig({.notice_seen = false, .with_service = false});
  fs::remove(rig.dir() / "settings.json");
  auto s = diag::diagnostics_notice_seen(rig.d());
  EXPECT_TRUE(s.notice_seen);
  EXPECT_TRUE(fs::exists(rig.dir() / "settings.json"));
  // Removed again to show that the second call, with the notice already seen, writes nothing. This
  // differs from the switch, which rewrites the file for an unchanged value.
  fs::remove(rig.dir() / "settings.json");
  s = diag::diagnostics_notice_seen(rig.d());
  EXPECT_TRUE(s.notice_seen);
  EXPECT_FALSE(fs::exists(rig.dir() / "settings.json"));
}

// marker and crash_file say what the previous run left behind, and counted is the number of
// unclean exits expected for today.
struct MarkerRow {
  const char* name;
  bool marker;
  bool crash_file;
  bool enabled;
  std::uint64_t counted;
};

TEST(Start, AnUncleanExitIsCountedOnlyWithoutACrashFileAndWithReportsOn) {
  const std::vector<MarkerRow> rows = {
      {"marker, no crashes folder", true, false, true, 1},
      {"marker and a crash file", true, true, true, 0},
      {"marker, reports off", true, false, false, 0},
      {"no marker", false, false, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig({.enabled = row.enabled, .with_service = false});
    // A "running" file found at the start means that the last run did not get as far as on_exit,
    // which deletes it.
    if (row.marker) diagnostics_test::write_all(rig.dir() / "running", "");
    if (row.crash_file) {
      fs::create_directories(rig.dir() / "crashes");
      diagnostics_test::write_all(rig.dir() / "crashes" / "1-00000001.json", "{}");
    }
    // The ledger is read right after this with no wait, so the old marker has to be dealt with
    // before spawn returns. A crash file already accounts for the exit, so counting it here as
    // well would count it twice.
    auto sender = diag::spawn(rig.app());
    const auto days = rig.d().ledger.days();
    const std::uint64_t counted = days.contains("2025-03-09") ? days.at("2025-03-09").unclean_exits : 0;
    EXPECT_EQ(counted, row.counted);
    // The new run's own marker is there in every row, also with reports off and when none was left
    // behind.
    EXPECT_TRUE(fs::exists(rig.dir() / "running"));
    sender.abort();
    diag::on_exit(rig.app());
    EXPECT_FALSE(fs::exists(rig.dir() / "running"));
  }
}

TEST(Status, LastSentIsShownReindentedAndAnUnreadableBodyIsNull) {
  Rig rig({.with_service = false});
  // The four values are the report with its time and the counts with theirs. "b" is put before "a"
  // to show that indenting the text again doesn't sort its keys.
  rig.d().last_sent.set({R"({"b":1,"a":[2]})", 7, "not json", 9});
  const auto j = diag::status(rig.d()).to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"enabled", "notice_seen", "pending", "last_report", "last_report_at",
                                                  "last_counts", "last_counts_at"}));
  EXPECT_EQ(j["last_report"], "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");
  EXPECT_EQ(j["last_report_at"], 7);
  // A text that isn't JSON is shown as null without failing the whole status, and its time, 9, is
  // still given.
  EXPECT_TRUE(j["last_counts"].is_null());
  EXPECT_EQ(j["last_counts_at"], 9);
}

TEST(Settings, ReadStrictlyAsAWhole) {
  // One bad part turns the whole text into the defaults, and the valid parts are not kept: a
  // missing or repeated key, a wrong type, a version of 300. Unknown keys are ignored. The array
  // form lists version, enabled and notice_seen in that order and must have exactly three
  // elements.
  const std::vector<std::pair<std::string, diag::Settings>> rows = {
      {R"({"v":1,"enabled":false,"notice_seen":true})", {1, false, true}},
      {R"({"v":7,"enabled":false,"notice_seen":false,"extra":1})", {7, false, false}},
      {R"([3,false,true])", {3, false, true}},
      {R"({"v":1,"enabled":false})", {}},
      {R"({"v":1,"enabled":false,"enabled":false,"notice_seen":true})", {}},
      {R"({"v":1,"enabled":"no","notice_seen":true})", {}},
      {R"({"v":300,"enabled":false,"notice_seen":true})", {}},
      {R"([1,false,true,4])", {}},
      {"", {}},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(diag::Settings::decode(text), want) << text;
  EXPECT_EQ((diag::Settings{7, false, true}).encode(), R"({"v":7,"enabled":false,"notice_seen":true})");
}

TEST(Settings, AVersionIsKeptThroughTheSwitch) {
  Rig rig({.with_service = false});
  diagnostics_test::write_all(rig.dir() / "settings.json", R"({"v":7,"enabled":true,"notice_seen":true})");
  // A second instance is made because it has to read the file just written; the rig's own was set
  // up before that.
  auto next = rig.make_diagnostics();
  EXPECT_EQ(next->settings(), (diag::Settings{7, true, true}));
  (void)diag::diagnostics_set_enabled(*next, false);
  // The version read, 7, is written back as it was and not replaced by 1, so the switch doesn't
  // relabel settings that carry another version.
  EXPECT_EQ(read_all(rig.dir() / "settings.json"), R"({"v":7,"enabled":false,"notice_seen":true})");
}

TEST(SendRules, RetryAfterAndTheReplyText) {
  // Spaces and tabs around the number and one leading plus are accepted. The largest value is
  // 18446744073709551615, the top of 64 bits; one more is refused and does not wrap round to 0.
  EXPECT_EQ(diag::send::retry_after("120"), 120u);
  EXPECT_EQ(diag::send::retry_after(" \t+30 "), 30u);
  EXPECT_EQ(diag::send::retry_after("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-5", "1.5", "18446744073709551616", "Wed, 21 Oct 2015 07:28:00 GMT", "12\x01",
                          "1 2", "\xc3\xa9"}) {
    EXPECT_FALSE(diag::send::retry_after(bad)) << bad;
  }
  using diag::send::Reply;
  // Any status from 200 to 299 counts as success, and the body can only turn it into "not stored".
  // Plain spaces around the parts are accepted, but with a line break the text no longer matches
  // and the reply counts as sent.
  EXPECT_EQ(diag::send::classify(299, R"({ "stored" : false })", std::nullopt), Reply::not_stored());
  EXPECT_EQ(diag::send::classify(200, "{\"stored\":\nfalse}", std::nullopt), Reply::sent());
  EXPECT_EQ(diag::send::classify(204, std::nullopt, std::nullopt), Reply::sent());
  // 300 is the first status past the success range. It gives a "later" without a time, while the
  // 429 below carries its 7 seconds along.
  EXPECT_EQ(diag::send::classify(300, std::nullopt, std::nullopt), Reply::later());
  EXPECT_EQ(diag::send::classify(429, std::nullopt, "7"), Reply::later(7));
}

}  // namespace

// The daily counts ledger: its file byte for byte, strict reading, the day
// keys against `date -u`, the limits, the pruning of old days, the retry of
// a failed write and the counts upload.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_app/diagnostics/ledger.hpp"
#include "morvane_app/diagnostics/payload.hpp"
#include "temp_dir.hpp"

namespace {

using namespace morvane_app::diagnostics::ledger;
using diagnostics_test::read_all;
using diagnostics_test::TempDir;
using diagnostics_test::write_all;
using morvane_app::diagnostics::payload::Counts;

// Shared test time: at noon, 43,200 seconds from either midnight, adding whole days moves the key
// by exactly that many days, from 2025-03-09 to 2025-03-10 and so on.
constexpr std::int64_t kMarch9Noon = 1'741'521'600;  // 2025-03-09T12:00:00Z
constexpr std::int64_t kDay = 86'400;

// Only kind and model can vary, so two calls with equal arguments give rows that agree in every
// descriptive field and merge in the ledger. Each row starts with a count of 1.
AttemptRow row(std::string kind, std::string model = "iPhone 15") {
  return AttemptRow{"connect", "failed", "image_mount", std::move(kind), "17.4", std::move(model), "system", "app", 1};
}

// The function from wall() holds a pointer to this object, so the Clock must outlive the ledger
// and stay where it is. The tests declare it before the ledger for that reason. A change to now is
// seen the next time the ledger asks for the time.
struct Clock {
  std::int64_t now = kMarch9Noon;
  WallClock wall() {
    return [this] { return now; };
  }
};

TEST(Ledger, FileIsWrittenByteForByte) {
  TempDir dir;
  Clock clock;
  const auto path = dir / "diagnostics" / "counts.json";  // the folder is created on write
  auto ledger = Ledger::load(path, clock.wall());
  ledger.error("app", "tunnel_failed");
  ledger.error("app", "tunnel_failed");
  ledger.error("app", "Zeta");  // byte order: upper case before lower case
  ledger.error("app", "\xC3\xA9t\xC3\xA9");  // and non-ASCII after both
  ledger.error("launch", "no_device");
  ledger.attempt(row("ddi_mount_failed"));
  ledger.total(Total::crashes);
  // The counts before this line stay under 2025-03-09; the two totals after it open a second day,
  // 2025-03-10, with a receipt id of its own.
  clock.now += kDay;
  ledger.total(Total::unclean_exits);
  ledger.total(Total::reports_dropped);
  ledger.write_if_dirty();
  EXPECT_FALSE(ledger.dirty());

  const Days days = ledger.days();
  ASSERT_EQ(days.size(), 2u);
  // Receipt ids are generated, so no fixed text can hold them. They are taken from memory and
  // spliced into the expected file.
  const std::string id9 = days.at("2025-03-09").receipt_id;
  const std::string id10 = days.at("2025-03-10").receipt_id;
  const std::string expected =
      R"({"days":{"2025-03-09":{"receipt_id":")" + id9 +
      R"(","errors":{"app":{"Zeta":1,"tunnel_failed":2,"été":1},"launch":{"no_device":1}},)"
      R"("attempts":[{"attempt":"connect","outcome":"failed","step":"image_mount","kind":"ddi_mount_failed",)"
      R"("ios":"17.4","model":"iPhone 15","service":"system","surface":"app","n":1}],)"
      R"("crashes":1,"unclean_exits":0,"reports_dropped":0},)"
      R"("2025-03-10":{"receipt_id":")" + id10 +
      R"(","errors":{},"attempts":[],"crashes":0,"unclean_exits":1,"reports_dropped":1}}})";
  EXPECT_EQ(read_all(path), expected);

  // And it reads back as the same days.
  auto again = Ledger::load(path, clock.wall());
  // Compares whole days, receipt ids included, so a field lost or changed on the way through the
  // file would show here.
  EXPECT_EQ(again.days(), days);
}

// Without a path the ledger lives in memory only. The id is made by the first count of a day and
// must survive later counts on that day, while the next day must get another.
TEST(Ledger, ReceiptIdsAreFreshPerDayAndKept) {
  Clock clock;
  auto ledger = Ledger::load(std::nullopt, clock.wall());
  ledger.error("app", "a");
  const std::string first = ledger.days().at("2025-03-09").receipt_id;
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  ledger.error("app", "b");
  EXPECT_EQ(ledger.days().at("2025-03-09").receipt_id, first);
  clock.now += kDay;
  ledger.error("app", "a");
  EXPECT_NE(ledger.days().at("2025-03-10").receipt_id, first);
}

// Reading is all or nothing: one bad member, repeated key or stray byte gives an empty ledger
// instead of the days that could still be read. Unknown members and white space at the end are
// accepted, and a day needs no more than its receipt id.
TEST(Ledger, DamagedFilesLoadEmpty) {
  const std::string good =
      R"({"days":{"2025-03-09":{"receipt_id":"0123456789abcdef0123456789abcdef","errors":{"app":{"x":2}},)"
      R"("attempts":[{"attempt":"connect","outcome":"ok","step":"ready","kind":"none","ios":"17.4",)"
      R"("model":"iPhone 15","service":"system","surface":"app","n":3}],"crashes":1,"unclean_exits":0,)"
      R"("reports_dropped":0}}})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t days;  // how many days load
  };
  const std::vector<Case> cases = {
      {"the good file", good, 1},
      {"white space after", good + " \n", 1},
      {"an extra member of another name", R"({"days":{"2025-03-09":{"receipt_id":"x","extra":[1,2]}},"v":9})", 1},
      {"no days member", R"({"other":1})", 0},
      {"only the receipt id", R"({"days":{"2025-03-09":{"receipt_id":"x"}}})", 1},
      {"truncated", good.substr(0, good.size() / 2), 0},
      {"truncated by one byte", good.substr(0, good.size() - 1), 0},
      {"trailing garbage", good + "x", 0},
      {"a second document", good + "{}", 0},
      {"repeated root key", R"({"days":{},"days":{}})", 0},
      {"repeated day", R"({"days":{"2025-03-09":{"receipt_id":"x"},"2025-03-09":{"receipt_id":"y"}}})", 0},
      {"repeated member of a day",
       R"({"days":{"2025-03-09":{"receipt_id":"x","crashes":1,"crashes":2}}})", 0},
      {"repeated code", R"({"days":{"d":{"receipt_id":"x","errors":{"app":{"a":1,"a":2}}}}})", 0},
      {"a day without receipt id", R"({"days":{"2025-03-09":{"crashes":1}}})", 0},
      {"a row without n",
       R"({"days":{"d":{"receipt_id":"x","attempts":[{"attempt":"a","outcome":"b","step":"c","kind":"d",)"
       R"("ios":"e","model":"f","service":"g","surface":"h"}]}}})",
       0},
      {"a negative count", R"({"days":{"d":{"receipt_id":"x","crashes":-1}}})", 0},
      {"a fractional count", R"({"days":{"d":{"receipt_id":"x","crashes":1.5}}})", 0},
      {"a string for a count", R"({"days":{"d":{"receipt_id":"x","crashes":"1"}}})", 0},
      {"invalid UTF-8", "{\"days\":{\"d\":{\"receipt_id\":\"\xff\"}}}", 0},
      {"empty file", "", 0},
      {"not an object", "[]", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "counts.json";
    write_all(path, c.text);
    auto ledger = Ledger::load(path);
    EXPECT_EQ(ledger.days().size(), c.days);
    // Loading alone never counts as a change, even when the text was rejected and the ledger came
    // up empty.
    EXPECT_FALSE(ledger.dirty());
  }
  // Nothing read is checked against the limits or the key form.
  write_all(dir / "counts.json", R"({"days":{"not a day":{"receipt_id":"x","crashes":99999999}}})");
  // The value is far above the 10,000 at which counting stops for crashes, and the key is no date,
  // yet both are kept as read. The limits apply while counting, not while loading.
  EXPECT_EQ(Ledger::load(dir / "counts.json").days().at("not a day").crashes, 99'999'999u);
}

// Asks the system's date program for the UTC day, as a reference that shares no code with the
// ledger. If the program can't be started the result is empty, which matches no day key and so
// fails the comparison. The trailing newline is stripped.
std::string date_u(std::int64_t seconds) {
  const std::string cmd = "date -u -d @" + std::to_string(seconds) + " +%Y-%m-%d";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Ledger, DayKeysMatchDateUtc) {
  // Most instants sit on a boundary, where a slip of one second or one leap day changes the key:
  // kDay - 1 is still 1970-01-01 and kDay is already 1970-01-02.
  const std::vector<std::int64_t> instants = {
      0,
      kDay - 1,
      kDay,
      68'212'800,         // 1972-02-29, the first leap day
      951'782'400,        // 2000-02-29: divisible by 400
      951'868'799,        // its last second
      951'868'800,        // 2000-03-01
      1'709'251'199,      // 2024-02-29 23:59:59
      kMarch9Noon,
      4'107'542'400,      // 2100-03-01: 2100 is no leap year
      4'107'542'400 - 1,  // 2100-02-28 23:59:59
      253'402'300'799,    // 9999-12-31
      253'402'300'800,    // 10000-01-01: five digits
  };
  for (std::int64_t t : instants) {
    SCOPED_TRACE(t);
    EXPECT_EQ(day_key(t), date_u(t));
    EXPECT_EQ(today(t), date_u(t));
  }
  // Before 1970 the clock counts as the epoch.
  for (std::int64_t t : {std::int64_t{-1}, -kDay, std::int64_t{-2'208'988'800}, INT64_MIN}) {
    SCOPED_TRACE(t);
    // Ties the literal used for the negative instants to what date prints for 0. INT64_MIN is in
    // the list because arithmetic done on it before clamping could overflow.
    EXPECT_EQ(date_u(0), "1970-01-01");
    EXPECT_EQ(day_key(t), "1970-01-01");
    EXPECT_EQ(day_offset(t), "1970-01-01");
  }
  // The offset is 34 days back: nine days from March 9 reach February 28, and 25 more reach
  // February 3. Results before the epoch stop at 1970-01-01, so day 10 and day 34 both give it,
  // and day 35 is the first to give 1970-01-02.
  EXPECT_EQ(day_offset(kMarch9Noon), "2025-02-03");
  EXPECT_EQ(day_offset(1'735'711'200), "2024-11-28");  // 2025-01-01
  EXPECT_EQ(day_offset(10 * kDay), "1970-01-01");
  EXPECT_EQ(day_offset(34 * kDay), "1970-01-01");
  EXPECT_EQ(day_offset(35 * kDay), "1970-01-02");
}

// The limit counts pairs of surface and code over the whole day, not per surface. That is why
// "launch", which has no codes yet, still gets "other" for its first one. Pairs already present go
// on counting under their own name.
TEST(Ledger, ErrorCodesBeyondSixtyOnePairsCountAsOther) {
  Clock clock;
  auto ledger = Ledger::load(std::nullopt, clock.wall());
  for (int i = 0; i < 61; ++i) ledger.error("app", "code" + std::to_string(i));
  ledger.error("app", "new_code");      // 61 pairs already: "other"
  ledger.error("app", "code0");         // present: counts normally
  ledger.error("launch", "new_code");   // a new surface gets "other" too
  ledger.error("launch", "new_code");
  const Day day = ledger.days().at("2025-03-09");
  // The 61 admitted codes plus "other", which is added although the limit has been reached.
  EXPECT_EQ(day.errors.at("app").size(), 62u);
  EXPECT_EQ(day.errors.at("app").at("other"), 1u);
  EXPECT_FALSE(day.errors.at("app").contains("new_code"));
  EXPECT_EQ(day.errors.at("app").at("code0"), 2u);
  EXPECT_EQ(day.errors.at("launch").size(), 1u);
  EXPECT_EQ(day.errors.at("launch").at("other"), 2u);

  // With 60 pairs a 61st is still admitted.
  auto small = Ledger::load(std::nullopt, clock.wall());
  // One pair fewer than above: the new pair under "onboarding" is the 61st and keeps its name.
  for (int i = 0; i < 60; ++i) small.error("app", "code" + std::to_string(i));
  small.error("onboarding", "fresh");
  EXPECT_EQ(small.days().at("2025-03-09").errors.at("onboarding").at("fresh"), 1u);
}

// Counts stop at their limit instead of growing or wrapping. Each loop goes one past it: 100,001
// errors stay at 100,000 and 10,001 crashes at 10,000.
TEST(Ledger, CountsSaturate) {
  Clock clock;
  auto ledger = Ledger::load(std::nullopt, clock.wall());
  for (int i = 0; i < 100'001; ++i) ledger.error("app", "x");
  for (int i = 0; i < 10'001; ++i) ledger.total(Total::crashes);
  AttemptRow big = row("k");
  // Starting one below the limit saves a long loop: the next merge reaches 100,000 and the one
  // after it must leave the count there.
  big.n = kMaxRowCount - 1;
  ledger.attempt(big);
  ledger.attempt(row("k"));
  ledger.attempt(row("k"));
  const Day day = ledger.days().at("2025-03-09");
  EXPECT_EQ(day.errors.at("app").at("x"), 100'000u);
  EXPECT_EQ(day.crashes, 10'000u);
  ASSERT_EQ(day.attempts.size(), 1u);
  EXPECT_EQ(day.attempts[0].n, 100'000u);
}

TEST(Ledger, AttemptRowsMergeAndStopAtTwoHundred) {
  Clock clock;
  auto ledger = Ledger::load(std::nullopt, clock.wall());
  ledger.attempt(row("a"));
  ledger.attempt(row("a"));
  Day day = ledger.days().at("2025-03-09");
  ASSERT_EQ(day.attempts.size(), 1u);
  EXPECT_EQ(day.attempts[0].n, 2u);
  // Adds k1 to k199 beside the existing row "a", which makes exactly 200 rows.
  for (int i = 1; i < 200; ++i) ledger.attempt(row("k" + std::to_string(i)));
  ledger.write_if_dirty();  // no path: only clears the flag
  EXPECT_FALSE(ledger.dirty());
  ledger.attempt(row("the 201st"));
  // The 201st row is dropped, yet the call still marks the ledger changed. The flag was cleared
  // just before so that this can be seen.
  EXPECT_TRUE(ledger.dirty());
  day = ledger.days().at("2025-03-09");
  EXPECT_EQ(day.attempts.size(), 200u);
  // The newest admitted row is still last, so the extra row neither replaced a row nor pushed an
  // older one out.
  EXPECT_EQ(day.attempts.back().kind, "k199");
  // An existing row still merges at the limit.
  ledger.attempt(row("a"));
  EXPECT_EQ(ledger.days().at("2025-03-09").attempts[0].n, 3u);
}

// Builds the least text that loads as a day. With empty set it has a receipt id and no counts,
// which is what pruning treats as an empty day.
std::string day_text(std::string_view key, bool empty) {
  return "\"" + std::string(key) + R"(":{"receipt_id":"id)" + std::string(key) + "\"" +
         (empty ? "" : R"(,"crashes":1)") + "}";
}

TEST(Ledger, SendableListsCompletedDaysAndPrunes) {
  TempDir dir;
  // One day for each rule, with today at 2025-03-09: February 2 is one day beyond the 34 that are
  // kept, February 3 is the oldest kept, March 5 is an ordinary past day, March 8 is past but
  // empty, and March 9 is today.
  const std::string text = "{\"days\":{" + day_text("2025-02-02", false) + "," + day_text("2025-02-03", false) +
                           "," + day_text("2025-03-05", false) + "," + day_text("2025-03-08", true) + "," +
                           day_text("2025-03-09", true) + "}}";
  write_all(dir / "counts.json", text);
  Clock clock;
  auto ledger = Ledger::load(dir / "counts.json", clock.wall());
  // This call also does the pruning, so it has to come before the look at days() below.
  const auto sendable = ledger.sendable();
  ASSERT_EQ(sendable.size(), 2u);
  EXPECT_EQ(sendable[0].first, "2025-02-03");
  EXPECT_EQ(sendable[1].first, "2025-03-05");
  EXPECT_EQ(sendable[1].second.crashes, 1u);
  std::vector<std::string> kept;
  for (const auto& [key, day] : ledger.days()) kept.push_back(key);
  // Too old and empty past days are gone; today stays although empty.
  EXPECT_EQ(kept, (std::vector<std::string>{"2025-02-03", "2025-03-05", "2025-03-09"}));
  // Pruning alone does not mark the ledger changed.
  EXPECT_FALSE(ledger.dirty());
}

// All 41 days lie after today and hold a crash, so neither age nor emptiness removes them and only
// the limit on the number of days can. It drops the earliest key. None is sendable, because none
// is completed.
TEST(Ledger, SendableKeepsAtMostFortyDays) {
  TempDir dir;
  std::string text = "{\"days\":{";
  for (int i = 0; i < 41; ++i) {
    if (i) text += ",";
    text += day_text(day_key(kMarch9Noon + (i + 1) * kDay), false);  // all after today
  }
  text += "}}";
  write_all(dir / "counts.json", text);
  Clock clock;
  auto ledger = Ledger::load(dir / "counts.json", clock.wall());
  EXPECT_TRUE(ledger.sendable().empty());
  const Days days = ledger.days();
  EXPECT_EQ(days.size(), 40u);
  EXPECT_FALSE(days.contains(day_key(kMarch9Noon + kDay)));
  EXPECT_TRUE(days.contains(day_key(kMarch9Noon + 2 * kDay)));
}

// The change flag is set without looking whether the day existed, so the next write creates the
// file even for an empty ledger.
TEST(Ledger, ForgetMarksChangedEvenForAnAbsentDay) {
  TempDir dir;
  Clock clock;
  auto ledger = Ledger::load(dir / "counts.json", clock.wall());
  ledger.forget("2001-01-01");
  EXPECT_TRUE(ledger.dirty());
  ledger.write_if_dirty();
  EXPECT_EQ(read_all(dir / "counts.json"), R"({"days":{}})");
}

TEST(Ledger, FailedWriteIsRetriedByTheNextCall) {
  TempDir dir;
  Clock clock;
  // A file where the diagnostics folder should be: no folder, no write.
  write_all(dir / "diagnostics", "in the way");
  const auto path = dir / "diagnostics" / "counts.json";
  auto ledger = Ledger::load(path, clock.wall());
  ledger.error("app", "x");
  ledger.write_if_dirty();
  // A failed write must leave the flag set. If it were cleared, the count would stay in memory and
  // the next call would have nothing to write.
  EXPECT_TRUE(ledger.dirty());
  std::filesystem::remove(dir / "diagnostics");
  ledger.write_if_dirty();  // nothing else changed
  EXPECT_FALSE(ledger.dirty());
  EXPECT_EQ(Ledger::load(path).days().at("2025-03-09").errors.at("app").at("x"), 1u);
}

TEST(Ledger, ClearDeletesTheFile) {
  TempDir dir;
  Clock clock;
  auto ledger = Ledger::load(dir / "counts.json", clock.wall());
  ledger.error("app", "x");
  ledger.write_if_dirty();
  ASSERT_TRUE(std::filesystem::exists(dir / "counts.json"));
  ledger.clear();
  EXPECT_FALSE(std::filesystem::exists(dir / "counts.json"));
  EXPECT_TRUE(ledger.days().empty());
  EXPECT_FALSE(ledger.dirty());
  EXPECT_TRUE(Ledger::load(dir / "counts.json").days().empty());
}

// Rows go in as b/15, a/16, a/15 and must come out as a/15, a/16, b/15: sorted by kind first, then
// by model.
TEST(Ledger, CountsUploadSortsRowsAndKeepsTheLedgerOrder) {
  Clock clock;
  auto ledger = Ledger::load(std::nullopt, clock.wall());
  ledger.attempt(row("b", "iPhone 15"));
  ledger.attempt(row("a", "iPhone 16"));
  ledger.attempt(row("a", "iPhone 15"));
  ledger.error("app", "x");
  const Day day = ledger.days().at("2025-03-09");
  const Counts counts("2025-03-09", day, "0.3.5");
  ASSERT_EQ(counts.attempts.size(), 3u);
  EXPECT_EQ(counts.attempts[0].kind, "a");
  EXPECT_EQ(counts.attempts[0].model, "iPhone 15");
  EXPECT_EQ(counts.attempts[1].model, "iPhone 16");
  EXPECT_EQ(counts.attempts[2].kind, "b");
  // The sort belongs to the upload alone; the ledger still holds its rows in the order they were
  // first counted.
  EXPECT_EQ(ledger.days().at("2025-03-09").attempts[0].kind, "b");
  const auto row_text = [](std::string_view kind, std::string_view model) {
    return R"({"attempt":"connect","outcome":"failed","step":"image_mount","kind":")" + std::string(kind) +
           R"(","ios":"17.4","model":")" + std::string(model) + R"(","service":"system","surface":"app","n":1})";
  };
  // The whole body is compared as text, so a change in the order of members or in the schema
  // number fails here.
  EXPECT_EQ(counts.body(), R"({"schema":1,"receipt_id":")" + day.receipt_id +
                               R"(","day":"2025-03-09","app_version":"0.3.5","platform":"linux",)"
                               R"("errors":{"app":{"x":1}},"attempts":[)" +
                               row_text("a", "iPhone 15") + "," + row_text("a", "iPhone 16") + "," +
                               row_text("b", "iPhone 15") + R"(],"crashes":0,"unclean_exits":0,"reports_dropped":0})");
}

}  // namespace

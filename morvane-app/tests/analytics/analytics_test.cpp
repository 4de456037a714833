// Usage analytics: the ledger's counting and file, the session watch's
// table of snapshots, and the upload against a stand-in for the maker's
// service (sessions counted at start, completed days in order, a 500 ends
// the pass, a 413 drops the day).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "morvane_app/analytics/analytics.hpp"
#include "platform/runtime/runtime.hpp"
#include "service_stand_in.hpp"
#include "test_app.hpp"

namespace {

namespace fs = std::filesystem;
using morvane_app::analytics::Analytics;
using morvane_app::analytics::Day;
using morvane_app::analytics::Metric;
using morvane_app::analytics::SessionKind;
using morvane_app::analytics::SessionWatch;
using morvane_core::session::LiveState;
using morvane_core::session::Link;
using morvane_core::session::RouteState;
using morvane_core::session::SessionState;
using Clock = std::chrono::steady_clock;

// Starting at noon keeps shifts by whole days well away from the change of date.
constexpr std::int64_t kNoon = 1'741'521'600;  // 2025-03-09 12:00:00 UTC
constexpr std::int64_t kDay = 86'400;

// Gives each test a directory of its own and removes it with its contents. Errors during removal
// are ignored, because a destructor must not throw.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tov-analytics-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern holds the real name
    // only after the call. On failure path_ stays empty.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that can't be opened reads as an empty string, so callers notice it when decoding or
// comparing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An Analytics object with its own directory and a wall clock that the test sets by hand. The
// directory is declared first and so destroyed last, after the ledger has let go of its reference
// to the analytics.
struct Ledger {
  TempDir tmp;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kNoon);
  std::shared_ptr<Analytics> analytics;

  explicit Ledger(std::string origin = "http://127.0.0.1:1") {
    Analytics::Options o;
    o.data_dir = tmp.path();
    o.version = "0.3.5";
    o.service = {.origin = std::move(origin), .allow_http = true};
    o.timing = {.period = std::chrono::hours(1), .connect_timeout = std::chrono::milliseconds(2'000),
                .total_timeout = std::chrono::milliseconds(2'000)};
    // The callback shares ownership of the clock, so it stays valid even if the analytics outlives
    // this struct.
    o.wall = [c = clock] { return c->load(); };
    analytics = Analytics::load(std::move(o));
  }
  // A missing day and a missing metric both read as 0, so a check for 0 doesn't prove that an
  // entry exists.
  [[nodiscard]] std::uint64_t metric(const std::string& day, const std::string& name) const {
    const auto days = analytics->days();
    auto d = days.find(day);
    if (d == days.end()) return 0;
    auto m = d->second.metrics.find(name);
    return m == d->second.metrics.end() ? 0 : m->second;
  }
};

// Only the link is set; the other fields keep their defaults, so a snapshot made this way has no
// route, quick position or suspended route unless the test adds one.
SessionState with_link(Link link) {
  SessionState s;
  s.link = std::move(link);
  return s;
}

morvane_core::error::ErrorReport reason() {
  return {"tunnel_failed", "The connection to your iPhone dropped.", "Reconnect.", true};
}

RouteState route(double elapsed, bool finished = false) {
  RouteState r;
  r.elapsed_secs = elapsed;
  r.finished = finished;
  return r;
}

TEST(AnalyticsLedger, CountsSaturateAndNothingIsMadeOfAZeroAmount) {
  Ledger l;
  // A zero amount must not create the day either, or the ledger would become dirty and have an
  // empty entry to write.
  l.analytics->count(Metric::route_starts, 0);
  EXPECT_TRUE(l.analytics->days().empty());
  EXPECT_FALSE(l.analytics->dirty());
  // One below the maximum plus 5 would wrap around to 3; the ledger has to stop at the maximum
  // instead.
  l.analytics->count(Metric::route_starts, std::numeric_limits<std::uint64_t>::max() - 1);
  l.analytics->count(Metric::route_starts, 5);
  EXPECT_EQ(l.metric("2025-03-09", "route_starts"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(l.analytics->dirty());
  const auto day = l.analytics->days().at("2025-03-09");
  EXPECT_EQ(day.receipt_id.size(), 32u);
}

// Two walks and one drive must give three route starts, split 2 and 1 between the travel metrics.
TEST(AnalyticsLedger, TravelModesAndTheBodysKeyOrder) {
  Ledger l;
  using morvane_core::route::TravelMode;
  for (TravelMode m : {TravelMode::walking, TravelMode::walking, TravelMode::driving}) {
    l.analytics->count(Metric::route_starts, 1);
    l.analytics->count(morvane_app::analytics::travel_metric(m), 1);
  }
  l.analytics->count(Metric::app_sessions, 2);
  const auto day = l.analytics->days().at("2025-03-09");
  EXPECT_EQ(day.metrics, (morvane_app::analytics::Counts{{"app_sessions", 2}, {"route_starts", 3},
                                                         {"travel_drive_starts", 1}, {"travel_walk_starts", 2}}));
  const std::string body = morvane_app::analytics::upload_body("2025-03-09", day, "0.3.5");
  // The body is compared as text, not as parsed JSON, so the order of the keys and the empty
  // histograms object are part of the check.
  EXPECT_EQ(body, R"({"schema":1,"receipt_id":")" + day.receipt_id +
                      R"(","day":"2025-03-09","app_version":"0.3.5","platform":"linux","metrics":{"app_sessions":2,)"
                      R"("route_starts":3,"travel_drive_starts":1,"travel_walk_starts":2},"histograms":{}})");
}

TEST(AnalyticsLedger, SessionLengthsLandInTheirBuckets) {
  Ledger l;
  // The values lie on both sides of each limit, and a limit belongs to the bucket above it: 59 is
  // under_1m, while 60 and 299 are 1_to_5m. Only 14'400 reaches over_4h.
  for (std::uint64_t s : {59u, 60u, 299u, 300u, 899u, 900u, 3'599u, 3'600u, 14'399u, 14'400u}) {
    l.analytics->record_session(SessionKind::phone, s);
  }
  const auto day = l.analytics->days().at("2025-03-09");
  EXPECT_EQ(day.histograms.at("device_connected"),
            (morvane_app::analytics::Counts{{"15_to_60m", 2}, {"1_to_4h", 2}, {"1_to_5m", 2}, {"5_to_15m", 2},
                                            {"over_4h", 1}, {"under_1m", 1}}));
  EXPECT_EQ(l.metric("2025-03-09", "device_sessions"), 10u);
  EXPECT_EQ(l.metric("2025-03-09", "device_connected_seconds"), 59u + 60 + 299 + 300 + 899 + 900 + 3'599 + 3'600 + 14'399 + 14'400);
}

// Writing clears the dirty flag, and decoding followed by encoding must reproduce the file byte
// for byte.
TEST(AnalyticsLedger, TheFileIsReadStrictlyAndWrittenSorted) {
  Ledger l;
  l.analytics->count(Metric::errors, 1);
  l.analytics->record_session(SessionKind::application, 5);
  l.analytics->write();
  EXPECT_FALSE(l.analytics->dirty());
  const std::string text = read_all(l.tmp.path() / "analytics.json");
  auto back = morvane_app::analytics::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l.analytics->days());
  EXPECT_EQ(morvane_app::analytics::encode(*back), text);
  EXPECT_LT(text.find("app_runtime_seconds"), text.find("app_sessions"));
  // In turn: no days, a day without histograms, a repeated key, a negative count, and text after
  // the end of the object.
  for (const char* bad : {R"({})", R"({"days":{"2025-03-09":{"receipt_id":"x","metrics":{}}}})",
                          R"({"days":{},"days":{}})", R"({"days":{"d":{"receipt_id":"x","metrics":{"a":-1},"histograms":{}}}})",
                          R"({"days":{}} x)"}) {
    EXPECT_FALSE(morvane_app::analytics::decode(bad)) << bad;
  }
  // Unknown keys are accepted on both levels, so a file with additional fields can still be read.
  // The day's name isn't checked as a date.
  EXPECT_TRUE(morvane_app::analytics::decode(R"({"days":{"d":{"receipt_id":"x","metrics":{},"histograms":{},"more":1}},"v":2})"));
}

TEST(AnalyticsLedger, SendablePrunesAndNeverOffersToday) {
  Ledger l;
  // An old day, an empty past day, a past day with only a histogram, and
  // today.
  l.clock->store(kNoon - 40 * kDay);
  l.analytics->count(Metric::errors, 1);
  l.clock->store(kNoon - 2 * kDay);
  l.analytics->count(Metric::errors, 1);
  l.clock->store(kNoon - kDay);
  l.analytics->record_runtime();  // 0 s: no metric, but the day exists only with a count
  l.analytics->count(Metric::suspends, 1);
  l.clock->store(kNoon);
  l.analytics->count(Metric::errors, 1);
  const auto sendable = l.analytics->sendable();
  std::vector<std::string> keys;
  for (const auto& [k, v] : sendable) keys.push_back(k);
  // Today is left out because it can still grow. The keys come back oldest first.
  EXPECT_EQ(keys, (std::vector<std::string>{"2025-03-07", "2025-03-08"}));
  // The day 40 back is gone from the ledger itself, not merely left out of the list, so asking for
  // the sendable days also prunes.
  EXPECT_FALSE(l.analytics->days().contains("2025-01-28"));

  // A day whose metrics are all zero still has something to send if a histogram has a count; with
  // no histogram it counts as empty.
  Day only_histogram;
  only_histogram.metrics = {{"errors", 0}};
  only_histogram.histograms = {{"app_runtime", {{"under_1m", 1}}}};
  EXPECT_FALSE(only_histogram.is_empty());
  Day zeros;
  zeros.metrics = {{"errors", 0}};
  EXPECT_TRUE(zeros.is_empty());
}

// The numbers are running totals for the day, not the change made by one snapshot. Metrics that a
// row doesn't name are not checked there.
struct Snapshot {
  SessionState state;
  std::vector<std::pair<std::string, std::uint64_t>> counted;  // metrics after this snapshot
};

// Feeds one watch a sequence of snapshots. Events are counted on a change, so rows repeated
// without one must leave the totals as they were.
TEST(SessionWatch, TheTableOfSnapshots) {
  Ledger l;
  SessionWatch w;
  const auto t0 = Clock::now();
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  const auto ready = with_link(Link::ready());
  const auto retrying = with_link(Link::retrying(1, 3, reason()));
  const auto fault = with_link(Link::fault(reason()));
  auto quick = ready;
  quick.live = LiveState::quick({48.85, 2.35});
  // Built from the ready state, so that route rows can't add reconnects or errors.
  auto routed = [&](double e, bool finished = false, bool suspended = false) {
    SessionState s = ready;
    s.live = LiveState::playing(route(e, finished));
    if (suspended) s.suspended = route(1);
    return s;
  };
  auto idle_with_suspended = ready;
  idle_with_suspended.suspended = route(3);

  // Each row depends on the ones before it, so rows can't be reordered or removed alone. A retry
  // or a fault followed by ready makes one reconnect each. Route time counts whole seconds: 0.9
  // gives 0 and 1.3 gives 1. When the elapsed time falls from 3.5 to 0.5, the total stays at 3. A
  // suspended route counts when it appears, and again only after a snapshot without one.
  const std::vector<Snapshot> table = {
      {with_link(Link::connecting(morvane_core::session::Stage::Tunnel)), {}},
      {ready, {}},
      {retrying, {}},
      {ready, {{"reconnects", 1}}},
      {fault, {{"reconnects", 1}, {"errors", 1}}},
      {fault, {{"errors", 1}}},
      {ready, {{"reconnects", 2}}},
      {quick, {{"quick_activations", 1}}},
      {quick, {{"quick_activations", 1}}},
      {routed(0.4), {{"route_active_seconds", 0}}},
      {routed(0.9), {{"route_active_seconds", 0}}},
      {routed(1.3), {{"route_active_seconds", 1}}},
      {routed(2.8), {{"route_active_seconds", 2}}},
      {routed(3.5, true), {{"route_active_seconds", 3}, {"route_completions", 1}}},
      {routed(3.5, true), {{"route_completions", 1}}},
      // A new route: progress starts again from its own start.
      {routed(0.5), {{"route_active_seconds", 3}}},
      {routed(2.0, true), {{"route_active_seconds", 4}, {"route_completions", 2}}},
      {routed(2.0, false, true), {{"suspends", 1}}},
      {idle_with_suspended, {{"suspends", 1}}},
      {ready, {{"suspends", 1}}},
      {idle_with_suspended, {{"suspends", 2}}},
  };
  // Row i is seen at second 10 + i, so the first ready link, in row 1, falls on second 11.
  int second = 10;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    w.observe(*l.analytics, table[i].state, at(second++));
    for (const auto& [name, value] : table[i].counted) EXPECT_EQ(l.metric("2025-03-09", name), value) << name;
  }
  // connected_since keeps the first ready link's time.
  EXPECT_EQ(w.connected_since(), at(11));
  // Ending 75 seconds after the first ready link must record 75 connected seconds, in the bucket
  // from one to five minutes. The retry and the faults in between don't restart the count.
  w.end(*l.analytics, at(11 + 75));
  EXPECT_EQ(l.metric("2025-03-09", "device_sessions"), 1u);
  EXPECT_EQ(l.metric("2025-03-09", "device_connected_seconds"), 75u);
  EXPECT_EQ(l.analytics->days().at("2025-03-09").histograms.at("device_connected").at("1_to_5m"), 1u);
  // Recorded once.
  w.end(*l.analytics, at(500));
  EXPECT_EQ(l.metric("2025-03-09", "device_sessions"), 1u);
}

// A blocked link is neither a connection nor a counted error, so not even a day entry may appear.
TEST(SessionWatch, ASessionThatNeverBecameReadyRecordsNothing) {
  Ledger l;
  SessionWatch w;
  w.observe(*l.analytics, with_link(Link::blocked(reason())));
  w.end(*l.analytics);
  EXPECT_TRUE(l.analytics->days().empty());
}

// Runs the upload against a local test service with a real runtime. The service is declared before
// the runtime and so outlives it, which keeps it available to work still running on the runtime's
// threads.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    rt.start();
  }
  void TearDown() override {
    rt.stop();
    rt.join();
  }
  // Blocks the test until one whole pass has finished, so the checks after it see the final
  // ledger. The 30 seconds limit the wait.
  void flush(Ledger& l) {
    tovtest::block_on(rt, [&] { return morvane_app::analytics::flush(l.analytics); }, std::chrono::seconds(30));
  }
  tov_test::ServiceStandIn service;
  platform::runtime::Runtime rt{platform::runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
};

// Leaves four days in the ledger: March 6, 7 and 8 with 3, 2 and 1 changes, and today. The clock
// has to end at noon of March 9, or the last completed day would still count as today.
void three_days(Ledger& l) {
  for (int back : {3, 2, 1}) {
    l.clock->store(kNoon - back * kDay);
    l.analytics->count(Metric::location_changes, static_cast<std::uint64_t>(back));
  }
  l.clock->store(kNoon);
  l.analytics->count(Metric::location_changes, 9);  // today: never sent
}

// Lists the days in the order the requests arrived, and checks the path and headers of every
// request along the way.
std::vector<std::string> posted_days(tov_test::ServiceStandIn& service) {
  std::vector<std::string> out;
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r["path"], "/analytics/desktop");
    EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
    EXPECT_FALSE(r["headers"].contains("User-Agent"));
    out.push_back(nlohmann::json::parse(std::string(r["body"]))["day"]);
  }
  return out;
}

TEST_F(Upload, CompletedDaysGoInOrderAndA500EndsThePass) {
  Ledger l(service.origin());
  three_days(l);
  // Only the first two answers are used: 202 removes March 6, and 500 keeps March 7 and stops
  // before March 8 is sent.
  service.script(R"([{"status":202},{"status":500},{"status":200}])");
  flush(l);
  EXPECT_EQ(posted_days(service), (std::vector<std::string>{"2025-03-06", "2025-03-07"}));
  const auto days = l.analytics->days();
  EXPECT_FALSE(days.contains("2025-03-06"));
  EXPECT_TRUE(days.contains("2025-03-07"));
  EXPECT_TRUE(days.contains("2025-03-08"));
  EXPECT_TRUE(days.contains("2025-03-09"));
  // The file follows: the accepted day is gone from it too.
  const auto on_disk = morvane_app::analytics::decode(read_all(l.tmp.path() / "analytics.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->contains("2025-03-06"));
  // The next pass starts again from the oldest day left.
  service.reset();
  flush(l);
  EXPECT_EQ(posted_days(service), (std::vector<std::string>{"2025-03-07", "2025-03-08"}));
  // Only today is left, because both remaining days were accepted in the second pass.
  EXPECT_EQ(l.analytics->days().size(), 1u);
}

TEST_F(Upload, ARefusedDayIsDroppedAndThePassGoesOn) {
  Ledger l(service.origin());
  three_days(l);
  // A refusal with 413 or 400 drops the day, as sending it again wouldn't help, while 429 keeps it
  // for a later pass. As 429 answers the last day, this test doesn't show whether it also ends the
  // pass.
  service.script(R"([{"status":413},{"status":400},{"status":429}])");
  flush(l);
  EXPECT_EQ(posted_days(service), (std::vector<std::string>{"2025-03-06", "2025-03-07", "2025-03-08"}));
  const auto days = l.analytics->days();
  EXPECT_FALSE(days.contains("2025-03-06"));
  EXPECT_FALSE(days.contains("2025-03-07"));
  EXPECT_TRUE(days.contains("2025-03-08"));
}

TEST_F(Upload, NoAnswerKeepsEveryDay) {
  Ledger l("http://127.0.0.1:1");
  three_days(l);
  flush(l);
  // Three completed days and today: without an answer nothing may be dropped.
  EXPECT_EQ(l.analytics->days().size(), 4u);
}

// Starts from a file on disk, as a new launch would, and follows the data through loading, the
// first upload and the exit.
TEST_F(Upload, SpawnCountsTheSessionAndTheFirstPassRunsAtOnce) {
  TempDir data;
  auto [app, host] = tov_test::make_app(rt.executor(), {.data_dir = data.path(), .resource_dir = {}});
  // A day left unsent by an earlier run.
  morvane_app::analytics::Days earlier;
  earlier["2025-01-01"] = Day{"0123456789abcdef0123456789abcdef", {{"app_sessions", 1}}, {}};
  {
    // The inner block closes the stream, so the file is complete before load() reads it.
    std::ofstream out(data.path() / "analytics.json");
    out << morvane_app::analytics::encode(earlier);
  }
  Analytics::Options o;
  o.data_dir = data.path();
  o.version = "0.3.5";
  o.service = {.origin = service.origin(), .allow_http = true};
  o.wall = [] { return std::int64_t{1'736'000'000}; };  // 2025-01-04
  app.manage(Analytics::load(std::move(o)));
  auto task = morvane_app::analytics::spawn(app);
  // Polls for up to 20 seconds, 4000 times 5 ms, because the pass runs on the runtime's threads.
  for (int i = 0; i < 4000 && service.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The abort may come before the answer has been handled, so the test checks the request that was
  // sent and not whether January 1 has left the ledger.
  task.abort();
  EXPECT_EQ(posted_days(service), (std::vector<std::string>{"2025-01-01"}));
  auto analytics = app.state<Analytics>();
  EXPECT_EQ(analytics->days().at("2025-01-04").metrics.at("app_sessions"), 1u);
  // Reading the file back shows that on_exit() both records the runtime and writes the ledger,
  // with no further call.
  morvane_app::analytics::on_exit(app);
  const auto on_disk = morvane_app::analytics::decode(read_all(data.path() / "analytics.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->at("2025-01-04").histograms.at("app_runtime").at("under_1m"), 1u);
}

}  // namespace

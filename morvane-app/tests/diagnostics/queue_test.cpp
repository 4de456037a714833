// The report queue: eviction, expiry and retry tables, the file and its
// strict reading, and writes killed at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_app/diagnostics/ledger.hpp"
#include "morvane_app/diagnostics/queue.hpp"
#include "temp_dir.hpp"

namespace {

using namespace morvane_app::diagnostics::queue;
using diagnostics_test::read_all;
using diagnostics_test::TempDir;
using diagnostics_test::write_all;

// The queue is handed the time in next_due and later instead of reading a clock, so the tests can
// place every age and retry exactly around this value.
constexpr std::uint64_t kNow = 1'741'521'600;

// Tries and next_try start at 0, so an entry is due at once unless a test changes it. The body is
// filler: only its length matters, for the byte limit.
Entry entry(std::string id, bool crash = false, std::size_t body_bytes = 10, std::uint64_t queued_at = kNow) {
  return Entry{std::move(id), std::string(body_bytes, 'b'), crash, queued_at, 0, 0};
}

std::vector<std::string> ids(const Queue& q) {
  std::vector<std::string> out;
  for (const auto& e : q.entries()) out.push_back(e.report_id);
  return out;
}

// push returns how many entries it evicted, and the new entry counts among them when it is
// refused. Crash entries are spared while an older entry of the other kind can go.
TEST(Queue, Eviction) {
  struct Row {
    const char* name;
    std::vector<Entry> before;
    Entry pushed;
    std::size_t evicted;
    std::vector<std::string> after_first_ids;  // the first ids left, in order
    std::size_t size;
  };
  std::vector<Entry> fifty_mixed, fifty_crashes, crash_fits;
  // Even numbers are crashes, so m0 is the oldest entry but m1 is the oldest that is no crash.
  // Evicting m1 leaves m0, m2, m3 in front.
  for (int i = 0; i < 50; ++i) fifty_mixed.push_back(entry("m" + std::to_string(i), i % 2 == 0));
  for (int i = 0; i < 50; ++i) fifty_crashes.push_back(entry("c" + std::to_string(i), true));
  crash_fits = {entry("c0", true, 1'000), entry("c1", true, 1'000)};
  // The mixed sizes add up like this: 250,010 bytes are queued and the new body brings them to
  // 370,010. Dropping "a" leaves 270,010, still too much; "c" is passed over as a crash, and
  // dropping "b" leaves 170,010, which fits, so "d" stays.
  const std::vector<Row> rows = {
      {"a 51st evicts the oldest non-crash entry", fifty_mixed, entry("new"), 1, {"m0", "m2", "m3"}, 50},
      {"with 50 crashes a 51st crash evicts the oldest crash", fifty_crashes, entry("c50", true), 1, {"c1", "c2"}, 50},
      {"an oversized body evicts only itself", crash_fits, entry("big", false, kMaxBodyBytes + 1), 1, {"c0", "c1"}, 2},
      {"an oversized body into an empty queue", {}, entry("big", false, kMaxBodyBytes + 1), 1, {}, 0},
      {"older non-crash entries go one by one until the bodies fit",
       {entry("a", false, 100'000), entry("c", true, 50'000), entry("b", false, 100'000), entry("d", false, 10)},
       entry("new", false, 120'000),
       2,
       {"c", "d", "new"},
       3},
      {"exactly at the byte limit nothing goes",
       {entry("a", false, kMaxBodyBytes - 10)},
       entry("b", false, 10),
       0,
       {"a", "b"},
       2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto q = Queue::load(dir / "queue.json");
    // The entries put in first must all fit, so that the count checked next belongs to the last
    // push alone.
    for (const auto& e : r.before) ASSERT_EQ(q.push(e), 0u);
    EXPECT_EQ(q.push(r.pushed), r.evicted);
    const auto left = ids(q);
    EXPECT_EQ(left.size(), r.size);
    // Has to stop the test here: the slice below would run past the end of a shorter list.
    ASSERT_GE(left.size(), r.after_first_ids.size());
    EXPECT_EQ(std::vector<std::string>(left.begin(), left.begin() + static_cast<long>(r.after_first_ids.size())),
              r.after_first_ids);
    // The file follows every push.
    EXPECT_EQ(Queue::load(dir / "queue.json").entries(), q.entries());
  }
}

TEST(Queue, Expiry) {
  struct Row {
    const char* name;
    Entry e;
    bool expired;
  };
  auto tried = [](std::uint32_t tries) {
    Entry e = entry("t");
    e.tries = tries;
    return e;
  };
  // The age limit is inclusive, and crash entries get no longer life. The entry from the future
  // guards the unsigned subtraction: now minus a later time would wrap to a huge age and expire it
  // at once.
  const std::vector<Row> rows = {
      {"queued exactly 7 days ago", entry("a", false, 10, kNow - kMaxAgeSeconds), true},
      {"queued 1 s less than 7 days ago", entry("a", false, 10, kNow - kMaxAgeSeconds + 1), false},
      {"queued in the future", entry("a", false, 10, kNow + 10 * kMaxAgeSeconds), false},
      {"a crash ages alike", entry("a", true, 10, 0), true},
      {"19 tries", tried(19), false},
      {"20 tries", tried(20), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    auto q = Queue::load(dir / "queue.json");
    (void)q.push(r.e);
    // The file as push left it, to tell whether next_due wrote it again.
    const auto before = read_all(dir / "queue.json");
    const Due due = q.next_due(kNow);
    EXPECT_EQ(due.expired, r.expired ? 1u : 0u);
    EXPECT_EQ(due.entry.has_value(), !r.expired);
    EXPECT_EQ(q.len(), r.expired ? 0u : 1u);
    // Written only when something expired.
    EXPECT_EQ(read_all(dir / "queue.json") == before, !r.expired);
  }
}

TEST(Queue, NineteenTriesThenOneMoreFailureExpires) {
  auto q = Queue::load(std::nullopt);
  Entry e = entry("r");
  e.tries = 19;
  (void)q.push(e);
  ASSERT_TRUE(q.next_due(kNow).entry);
  q.later("r", kNow, std::nullopt);
  // The last failure only raises the count; the entry stays queued until next_due looks at it and
  // drops it.
  EXPECT_EQ(q.entries()[0].tries, 20u);
  const Due due = q.next_due(kNow + 1'000'000);
  EXPECT_EQ(due.expired, 1u);
  EXPECT_FALSE(due.entry);
}

TEST(Queue, RetryLater) {
  struct Row {
    const char* name;
    std::uint32_t tries_before;
    std::optional<std::uint64_t> service_delay;
    std::uint64_t now;
    std::uint64_t next_try;
  };
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Without a delay from the service the waits are 60, 300, 1,800, 7,200 and 21,600 seconds, and
  // the last one repeats from then on. A delay of 0 is not the same as none: it replaces the 7,200
  // seconds the fourth failure would get. In the last row the sum would wrap round to a small
  // time, so it is held at the maximum.
  const std::vector<Row> rows = {
      {"first failure", 0, std::nullopt, kNow, kNow + 60},
      {"second", 1, std::nullopt, kNow, kNow + 300},
      {"third", 2, std::nullopt, kNow, kNow + 1'800},
      {"fourth", 3, std::nullopt, kNow, kNow + 7'200},
      {"fifth", 4, std::nullopt, kNow, kNow + 21'600},
      {"tenth", 9, std::nullopt, kNow, kNow + 21'600},
      {"the service's delay", 0, 120, kNow, kNow + 120},
      {"a service delay of 0 is due at once", 3, 0, kNow, kNow},
      {"a huge delay saturates", 0, max - 5, kNow, max},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto q = Queue::load(std::nullopt);
    Entry e = entry("r");
    e.tries = r.tries_before;
    (void)q.push(e);
    q.later("r", r.now, r.service_delay);
    // A try is counted even when the service chose the delay.
    EXPECT_EQ(q.entries()[0].tries, r.tries_before + 1);
    EXPECT_EQ(q.entries()[0].next_try, r.next_try);
    if (r.next_try - r.now < kMaxAgeSeconds) {  // later than that it expires first
      EXPECT_TRUE(q.next_due(r.next_try).entry);
      if (r.next_try > r.now) EXPECT_FALSE(q.next_due(r.next_try - 1).entry);
    }
  }
}

// The order is that of queueing: "b" has been due for longer than "a", yet "a" comes first. An
// entry that isn't due is skipped without losing its place.
TEST(Queue, FirstQueuedIsOfferedFirstWhateverTheRetryTimes) {
  auto q = Queue::load(std::nullopt);
  Entry a = entry("a");
  a.next_try = kNow - 1;
  Entry b = entry("b");
  b.next_try = kNow - 1'000;
  Entry c = entry("c");
  c.next_try = kNow + 10;
  (void)q.push(a);
  (void)q.push(b);
  (void)q.push(c);
  EXPECT_EQ(q.next_due(kNow).entry->report_id, "a");
  q.done("a");
  EXPECT_EQ(q.next_due(kNow).entry->report_id, "b");
  q.later("b", kNow, std::nullopt);
  EXPECT_FALSE(q.next_due(kNow).entry);
  // By now "c" is due as well, since kNow + 10, but "b" was queued before it and kept its place
  // through the retry.
  EXPECT_EQ(q.next_due(kNow + 60).entry->report_id, "b");
}

TEST(Queue, UnknownIdsChangeNothingButStillRewrite) {
  TempDir dir;
  auto q = Queue::load(dir / "queue.json");
  (void)q.push(entry("a"));
  // Removing the file makes a rewrite visible: it can only exist again if the call below wrote it.
  std::filesystem::remove(dir / "queue.json");
  q.later("zzz", kNow, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "queue.json"));
  std::filesystem::remove(dir / "queue.json");
  q.done("zzz");
  EXPECT_TRUE(std::filesystem::exists(dir / "queue.json"));
  EXPECT_EQ(ids(q), std::vector<std::string>{"a"});
  EXPECT_EQ(q.entries()[0].tries, 0u);
}

TEST(Queue, FileFormat) {
  TempDir dir;
  auto q = Queue::load(dir / "sub" / "queue.json");  // the folder is created on write
  (void)q.push(Entry{"0123", R"({"schema":1,"x":"a\"b"})", true, 17, 0, 0});
  q.later("0123", 100, std::nullopt);
  // The body is stored as a JSON string inside the JSON file, so its quotes are escaped and its
  // own backslash is doubled. The retry came at 100 after a first failure, which gives 100 + 60 =
  // 160.
  EXPECT_EQ(read_all(dir / "sub" / "queue.json"),
            R"({"entries":[{"report_id":"0123","body":"{\"schema\":1,\"x\":\"a\\\"b\"}","crash":true,)"
            R"("queued_at":17,"tries":1,"next_try":160}]})");
  q.clear();
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "queue.json"));
  EXPECT_EQ(Queue::load(dir / "sub" / "queue.json").len(), 0u);
}

TEST(Queue, StrictReading) {
  const std::string one = R"({"report_id":"r","body":"b","crash":false,"queued_at":5})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
  };
  // As with the ledger, one bad entry empties the whole queue. The array form lists the fields in
  // the order of the struct, and 4294967296 is 2^32, the first value too large for the count of
  // tries.
  const std::vector<Case> cases = {
      {"tries and next_try may be missing", "{\"entries\":[" + one + "]}", 1},
      {"array form of an entry", R"({"entries":[["r","b",true,5,1,2]]})", 1},
      {"other keys are skipped", R"({"v":2,"entries":[{"x":1,"report_id":"r","body":"b","crash":false,"queued_at":5}]})", 1},
      {"no entries key", R"({})", 0},
      {"a repeated key", R"({"entries":[{"report_id":"r","report_id":"s","body":"b","crash":false,"queued_at":5}]})", 0},
      {"an entry without crash", R"({"entries":[{"report_id":"r","body":"b","queued_at":5}]})", 0},
      {"a string for a boolean", R"({"entries":[{"report_id":"r","body":"b","crash":"false","queued_at":5}]})", 0},
      {"a negative time", R"({"entries":[{"report_id":"r","body":"b","crash":false,"queued_at":-5}]})", 0},
      {"a fractional time", R"({"entries":[{"report_id":"r","body":"b","crash":false,"queued_at":5.5}]})", 0},
      {"tries beyond 32 bits",
       R"({"entries":[{"report_id":"r","body":"b","crash":false,"queued_at":5,"tries":4294967296}]})", 0},
      {"trailing garbage", "{\"entries\":[" + one + "]}x", 0},
      {"truncated", "{\"entries\":[" + one, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(dir / "queue.json", c.text);
    EXPECT_EQ(Queue::load(dir / "queue.json").len(), c.entries);
  }
  write_all(dir / "queue.json", "{\"entries\":[" + one + "]}");
  const auto e = Queue::load(dir / "queue.json").entries().at(0);
  // The two fields left out of the text are filled with 0, so such an entry is due at once.
  EXPECT_EQ(e, (Entry{"r", "b", false, 5, 0, 0}));
}

// Pushes and retries as fast as it can, with bodies of varied sizes so that
// writes take varied time, until it is killed. Runs in a forked child.
[[noreturn]] void write_forever(const std::filesystem::path& dir) {
  // Starts from the files the previous child left behind, so damage from one kill is also met by
  // the next round's reader.
  auto q = Queue::load(dir / "queue.json");
  auto ledger = morvane_app::diagnostics::ledger::Ledger::load(dir / "counts.json");
  // The sizes jump about instead of growing: i = 0 gives 1 byte, 1 gives 7,920, 2 gives 15,839 and
  // 3 gives 3,758.
  for (std::uint64_t i = 0;; ++i) {
    (void)q.push(Entry{"r" + std::to_string(i), std::string(1 + (i * 7919) % 20'000, 'x'), i % 5 == 0, i, 0, 0});
    // The entry may have been evicted long ago; an unknown id still rewrites the file, so this is
    // a second write either way.
    q.later("r" + std::to_string(i / 2), i, std::nullopt);
    ledger.error("app", "code" + std::to_string(i % 70));
    ledger.write_if_dirty();
  }
}

// Waits until the child is gone, so nothing writes while the files are read. A child that ended in
// any way but by this signal failed by itself, and that fails the test.
void kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Queue, WritesKilledAtRandomNeverLeaveAnUnreadableFile) {
  TempDir dir;
  const auto path = dir / "queue.json";
  {
    // First let one child get both files written, however slow the machine.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never comes back from this call, so it runs none of the parent's checks and never
    // deletes the shared folder.
    if (child == 0) write_forever(dir.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(std::filesystem::exists(path) && std::filesystem::exists(dir / "counts.json")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill_and_reap(child);
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  // A fixed seed gives the same list of delays on every run, though where in a write each kill
  // lands still depends on the machine.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(dir.path());
    // Each write flushes the file and its folder (milliseconds here), so
    // kills spread over 1 to 120 ms land in every phase of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(1'000 + rng() % 120'000));
    kill_and_reap(child);
    // A write replaces the file whole or not at all: it is never missing,
    // torn or mixed.
    ASSERT_TRUE(std::filesystem::exists(path)) << "round " << round;
    // Uses decode and not Queue::load, which turns an unreadable file into an empty queue and
    // would hide the very damage looked for here.
    const auto decoded = decode(read_all(path));
    ASSERT_TRUE(decoded) << "round " << round << ": " << decoded.error().describe();
    EXPECT_LE(decoded->size(), kMaxEntries);
    ASSERT_TRUE(morvane_app::diagnostics::ledger::decode(read_all(dir / "counts.json"))) << "round " << round;
  }
}

}  // namespace

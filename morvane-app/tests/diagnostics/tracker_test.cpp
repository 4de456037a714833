// Report budgets with an injected monotonic clock (the `now` of each call)
// and an injected wall clock (the UTC day).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_app/diagnostics/tracker.hpp"

namespace {

using namespace morvane_app::diagnostics::tracker;
using morvane_app::dto::DeviceDto;
using morvane_app::dto::unavailable_dto;
using morvane_core::device::Transport;
using morvane_core::device::Unavailable;
using std::chrono::seconds;

// Noon of 2025-03-09 in UTC: 20,156 whole days since the epoch plus 43,200 seconds.
constexpr std::int64_t kMarch9Noon = 1'741'521'600;

// Monotonic time starts far from zero so that "before" is representable.
const Instant kStart = Instant{} + std::chrono::hours(10'000);

// The tracker's wall clock reads this object's own field through the captured pointer, so setting
// wall takes effect at the next call. A copied fixture would still read the original's clock, so
// it is used in place.
struct Fixture {
  std::int64_t wall = kMarch9Noon;
  Tracker tracker{[this] { return wall; }};
};

// Phones made here differ only in udid and in why they are unavailable. Without a reason the phone
// counts as trusted and usable.
DeviceDto usb(std::string udid, std::optional<Unavailable> why = std::nullopt) {
  DeviceDto d;
  d.udid = std::move(udid);
  d.name = "Ann's iPhone";
  d.model = "iPhone 15";
  d.ios = "17.5";
  d.transport = Transport::Usb;
  d.supported = true;
  if (why) d.unavailable = unavailable_dto(*why);
  return d;
}

// Each signature is new, so the rule on repeats can't refuse any and only the daily budget is left
// to do so. The refusal holds with or without a phone.
TEST(Budgets, OneHundredReportsPerUtcDay) {
  Fixture f;
  for (std::uint64_t sig = 0; sig < 100; ++sig) ASSERT_TRUE(f.tracker.allow_phone(std::nullopt, sig, kStart));
  EXPECT_FALSE(f.tracker.allow_phone(std::nullopt, 1'000, kStart));    // a new signature too
  EXPECT_FALSE(f.tracker.allow_phone(std::string_view("u"), 7, kStart));
  f.wall += 86'400;
  // Monotonic time has not moved, so this also shows that the refused request for 1,000 above left
  // no trace. Had it been remembered, the thirty-minute rule would refuse it now.
  EXPECT_TRUE(f.tracker.allow_phone(std::nullopt, 1'000, kStart));
  EXPECT_EQ(f.tracker.reports_today(), 1u);
  EXPECT_EQ(f.tracker.day(), "2025-03-10");
}

// Both daily budgets hold from one UTC midnight to the next, across every
// hour boundary between, and start afresh only when the date changes.
TEST(Budgets, DailyBudgetsSpanTheWholeUtcDay) {
  constexpr std::int64_t kMarch9 = kMarch9Noon - 12 * 3'600;  // 00:00:00 UTC
  constexpr std::int64_t kHour = 3'600;
  constexpr std::int64_t kDay = 86'400;
  enum class Kind { report, crash };
  struct Row {
    const char* name;
    Kind kind;
    std::int64_t at;  // wall clock, seconds since the Unix epoch
    int asked;
    int allowed;
    const char* day;
  };
  // The rows build on each other. Reports on the 9th are granted as 40 + 40 + 20 = 100 and then
  // none; crashes as 3 + 2 = 5 and then none. On the 10th, 5 + 95 make up the 100 again.
  const std::vector<Row> rows = {
      {"first hour", Kind::report, kMarch9, 40, 40, "2025-03-09"},
      {"last second of the first hour", Kind::report, kMarch9 + kHour - 1, 40, 40, "2025-03-09"},
      {"a new hour, the same day", Kind::report, kMarch9 + kHour, 40, 20, "2025-03-09"},
      {"noon", Kind::report, kMarch9 + 12 * kHour, 5, 0, "2025-03-09"},
      {"crashes before eleven", Kind::crash, kMarch9 + 11 * kHour - 1, 3, 3, "2025-03-09"},
      {"crashes after eleven", Kind::crash, kMarch9 + 11 * kHour, 3, 2, "2025-03-09"},
      {"last second of the day", Kind::report, kMarch9 + kDay - 1, 5, 0, "2025-03-09"},
      {"last crash of the day", Kind::crash, kMarch9 + kDay - 1, 1, 0, "2025-03-09"},
      {"the next UTC day", Kind::report, kMarch9 + kDay, 5, 5, "2025-03-10"},
      {"the next day's crashes", Kind::crash, kMarch9 + kDay, 6, 5, "2025-03-10"},
      {"the rest of the next day", Kind::report, kMarch9 + 2 * kDay - 1, 100, 95, "2025-03-10"},
  };
  // Made once outside the loop, because the counters must carry over from row to row.
  Fixture f;
  std::uint64_t signature = 0;  // a new one for every decision: only the daily budget can refuse
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    f.wall = r.at;
    // The monotonic clock moves along with the wall clock, as it would in a real run.
    const Instant now = kStart + seconds(r.at - kMarch9);
    int allowed = 0;
    for (int i = 0; i < r.asked; ++i) {
      allowed +=
          r.kind == Kind::report ? f.tracker.allow_phone(std::nullopt, signature++, now) : f.tracker.allow_crash();
    }
    EXPECT_EQ(allowed, r.allowed);
    EXPECT_EQ(f.tracker.day(), r.day);
  }
}

TEST(Budgets, SameSignatureOncePerEpisodeOfAPhone) {
  Fixture f;
  const std::vector<DeviceDto> list = {usb("u")};
  (void)f.tracker.listed(list, kStart);  // first listing: the phone is known
  EXPECT_TRUE(f.tracker.allow_phone(std::string_view("u"), 42, kStart));
  // An hour later it is still refused: for a known phone a signature is tied to the episode, and
  // the thirty-minute rule doesn't apply.
  EXPECT_FALSE(f.tracker.allow_phone(std::string_view("u"), 42, kStart + seconds(3'600)));
  EXPECT_TRUE(f.tracker.allow_phone(std::string_view("u"), 43, kStart));
  // plugin returns a reference to the stored record, so this changes the tracker itself. Signature
  // 42 is then new again, once.
  f.tracker.plugin("u", kStart).episode += 1;  // the user started a new attempt
  EXPECT_TRUE(f.tracker.allow_phone(std::string_view("u"), 42, kStart));
  EXPECT_FALSE(f.tracker.allow_phone(std::string_view("u"), 42, kStart));
}

TEST(Budgets, TwentyReportsPerPlugIn) {
  Fixture f;
  const std::vector<DeviceDto> list = {usb("u")};
  (void)f.tracker.listed(list, kStart);
  // Twenty different signatures, so that only the limit per plug-in can refuse the next one.
  for (std::uint64_t sig = 0; sig < 20; ++sig) ASSERT_TRUE(f.tracker.allow_phone(std::string_view("u"), sig, kStart));
  EXPECT_FALSE(f.tracker.allow_phone(std::string_view("u"), 20, kStart));
  (void)f.tracker.listed({}, kStart);      // unplugged
  (void)f.tracker.listed(list, kStart);    // and back: a fresh budget
  // The same signatures as before are allowed again, so coming back clears the remembered
  // signatures as well as the count. The 40 reports together stay well under the daily 100.
  for (std::uint64_t sig = 0; sig < 20; ++sig) EXPECT_TRUE(f.tracker.allow_phone(std::string_view("u"), sig, kStart));
  EXPECT_FALSE(f.tracker.allow_phone(std::string_view("u"), 99, kStart));
}

TEST(Budgets, SignatureWithoutAKnownPhoneEveryThirtyMinutes) {
  Fixture f;
  struct Row {
    std::optional<std::string_view> udid;
    seconds at;
    bool allowed;
  };
  // The time runs from the last report allowed, not from the last one asked for: the refusal at
  // 1,799 does not put off the grant at 1,800. From there the next is due at 3,600, so 3,599 is
  // still refused.
  const std::vector<Row> rows = {
      {std::nullopt, seconds(0), true},
      {std::nullopt, seconds(1'799), false},
      {std::string_view("never listed"), seconds(1'799), false},  // no record: rationed alike
      {std::nullopt, seconds(1'800), true},
      {std::nullopt, seconds(1'801), false},
      {std::nullopt, seconds(3'599), false},
      {std::nullopt, seconds(3'600), true},
      {std::nullopt, seconds(-5), false},  // a stored time after now denies
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.at.count());
    EXPECT_EQ(f.tracker.allow_phone(r.udid, 9, kStart + r.at), r.allowed);
  }
  EXPECT_TRUE(f.tracker.phones().empty());  // rationing creates no record
}

TEST(Budgets, TrustWaitsEnd) {
  Fixture f;
  struct Row {
    const char* name;
    seconds waited;
    bool unplug;
    std::vector<TrustEnded> ended;
  };
  // An unplugged phone is reported only if it had waited at least 15 seconds, so 14 gives nothing.
  // A wait that ends in trust is reported however short it was, as here after 2 seconds.
  const std::vector<Row> rows = {
      {"unplugged after 14 s", seconds(14), true, {}},
      {"unplugged after 15 s", seconds(15), true, {{"iPhone 15", "17.5", TrustEnded::Outcome::unplugged}}},
      {"trusted after 2 s", seconds(2), false, {{"iPhone 15", "17.5", TrustEnded::Outcome::ok}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture g;
    const std::vector<DeviceDto> waiting = {usb("u", Unavailable::TrustPending)};
    // The listing that starts a wait reports nothing. The next one closes it, and the time between
    // the two is the wait.
    EXPECT_TRUE(g.tracker.listed(waiting, kStart).empty());
    const std::vector<DeviceDto> after = r.unplug ? std::vector<DeviceDto>{} : std::vector<DeviceDto>{usb("u")};
    EXPECT_EQ(g.tracker.listed(after, kStart + r.waited), r.ended);
  }
}

TEST(Budgets, UnpluggedEndsComeBeforeTrustedOnesInListOrder) {
  Fixture f;
  (void)f.tracker.listed(std::vector<DeviceDto>{usb("a", Unavailable::NotTrusted), usb("b", Unavailable::NotTrusted),
                                             usb("c", Unavailable::TrustPending)},
                         kStart);
  // "a" is missing and so counts as unplugged after 20 seconds. "c" is put before "b" to show that
  // the trusted ones follow the new list and not the order in which they first came.
  std::vector<DeviceDto> next = {usb("c"), usb("b")};
  // Sets "b" apart from "c" in the result, and shows that the model is taken from the listing that
  // ends the wait.
  next[1].model = "iPhone 16";
  const auto ended = f.tracker.listed(next, kStart + seconds(20));
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0].outcome, TrustEnded::Outcome::unplugged);
  EXPECT_EQ(ended[1], (TrustEnded{"iPhone 15", "17.5", TrustEnded::Outcome::ok}));
  EXPECT_EQ(ended[2], (TrustEnded{"iPhone 16", "17.5", TrustEnded::Outcome::ok}));
}

TEST(Budgets, SeenAtFirstPoll) {
  Fixture f;
  f.tracker.plugin("early attempt", kStart);  // named by an attempt before any listing
  (void)f.tracker.listed(std::vector<DeviceDto>{usb("already there"), usb("early attempt")}, kStart);
  (void)f.tracker.listed(std::vector<DeviceDto>{usb("already there"), usb("early attempt"), usb("later")}, kStart);
  // Only a phone whose record was made by the very first listing gets true. All calls use the same
  // time, so the order of the calls decides it: "early attempt" had its record before that
  // listing, and "later" came after it.
  EXPECT_EQ(f.tracker.context("already there", kStart).seen_at_first_poll, true);
  EXPECT_EQ(f.tracker.context("early attempt", kStart).seen_at_first_poll, false);
  EXPECT_EQ(f.tracker.context("later", kStart).seen_at_first_poll, false);
}

TEST(Budgets, NetworkPhonesCountAsUnplugged) {
  Fixture f;
  (void)f.tracker.listed(std::vector<DeviceDto>{usb("u")}, kStart);
  ASSERT_TRUE(f.tracker.phones().contains("u"));
  DeviceDto wifi = usb("u");
  // The same phone over the network is no longer on the cable, so its record and the budgets kept
  // in it end as they would after unplugging.
  wifi.transport = Transport::Network;
  (void)f.tracker.listed(std::vector<DeviceDto>{wifi}, kStart);
  EXPECT_FALSE(f.tracker.phones().contains("u"));
}

TEST(Budgets, Context) {
  Fixture f;
  EXPECT_EQ(f.tracker.context("never seen", kStart), PhoneContext{});
  PlugIn& p = f.tracker.plugin("u", kStart);
  // Whole seconds are cut off, not rounded: 90.999 gives 90. No attempt yet is shown as no value
  // and not as 0.
  EXPECT_EQ(f.tracker.context("u", kStart + seconds(90) + std::chrono::milliseconds(999)),
            (PhoneContext{90, std::nullopt, false}));
  p.attempts = 2;
  // A time before the plug-in gives 0 seconds, where an unsigned difference would come out as a
  // huge number.
  EXPECT_EQ(f.tracker.context("u", kStart - seconds(5)), (PhoneContext{0, 2, false}));  // clock before plug-in
}

TEST(Budgets, CrashReportsFivePerDaySeparateFromFailures) {
  Fixture f;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.tracker.allow_crash());
  EXPECT_FALSE(f.tracker.allow_crash());
  // All 100 failure reports still go through after the five crash reports, so neither kind uses up
  // the other's budget.
  for (std::uint64_t sig = 0; sig < 100; ++sig) ASSERT_TRUE(f.tracker.allow_phone(std::nullopt, sig, kStart));
  EXPECT_FALSE(f.tracker.allow_phone(std::nullopt, 100, kStart));
  // The first crash decision of a new day resets both counters.
  f.wall += 86'400;
  EXPECT_TRUE(f.tracker.allow_crash());
  EXPECT_EQ(f.tracker.reports_today(), 0u);
  EXPECT_EQ(f.tracker.crashes_today(), 1u);
  EXPECT_TRUE(f.tracker.allow_phone(std::nullopt, 100, kStart + seconds(1'800)));
}

}  // namespace

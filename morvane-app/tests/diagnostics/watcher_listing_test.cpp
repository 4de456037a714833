// The session watcher and the device listings: walks counted per plug-in
// with one attempt row each, the facts of a ready phone kept for crash
// files, failures recorded with the walk that made the connection; a
// failing listing reported once per change, trust waits ending in rows (and
// a report when the phone left), an unreadable phone reported once per
// signature and again after it was plugged in anew, and the phone names
// kept for redaction.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvex/core/errors.hpp"
#include "diagnostics_rig.hpp"
#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/listing.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_app/diagnostics/watcher.hpp"

namespace {

namespace diag = morvane_app::diagnostics;
namespace observe = morvane_core::observe;
using diagnostics_test::eventually;
using diagnostics_test::Rig;
using diagnostics_test::RigOptions;
using morvane_core::device::DeviceInfo;
using morvane_core::device::Listing;
using morvane_core::device::ReadFailure;
using morvane_core::device::Unavailable;
using morvane_core::error::MorvaneError;

// Drives the diagnostics layer through a test rig and checks what ends up in its daily ledger, its
// report queue and the phone facts it keeps. Most tests first feed a device listing, then take the
// observer of one phone and play connection walks and failures into it. The listing tests skip the
// observer and only change what is listed. Ledger rows and queued reports are read back through
// small helpers. Where a report is expected, the tests poll for it instead of reading the queue at
// once.
constexpr const char* kUdid = "00008110-000A1B2C3D4E5F6A";

// Builds a supported phone that nothing keeps from being used unless a reason is passed. The
// transport stays at the DeviceInfo default, which the link failure test counts as USB.
DeviceInfo phone(std::string udid, std::string name = "Alice's iPhone",
                 std::optional<Unavailable> unavailable = std::nullopt) {
  DeviceInfo d;
  d.udid = std::move(udid);
  d.name = std::move(name);
  d.model = "iPhone 15 Pro";
  // The full version goes in here, but ledger rows are expected to carry only "17.4", the default
  // of row() below.
  d.ios = *morvane_core::device::IosVersion::parse("17.4.1");
  d.supported = true;
  d.unavailable = unavailable;
  return d;
}

// Reads the one day these tests expect their rows under. A day without an entry gives an empty
// list, so a test that recorded nothing compares against no rows instead of failing on the lookup.
std::vector<diag::ledger::AttemptRow> rows(Rig& rig) {
  const auto days = rig.d().ledger.days();
  auto d = days.find("2025-03-09");
  return d == days.end() ? std::vector<diag::ledger::AttemptRow>{} : d->second.attempts;
}

// Builds an expected row with a count of 1. Note the order of the last two parameters: iOS comes
// before model, the reverse of diag::ended_with.
diag::ledger::AttemptRow row(std::string attempt, std::string outcome, std::string step, std::string kind,
                             std::string ios = "17.4", std::string model = "iPhone 15 Pro") {
  return {std::move(attempt), std::move(outcome), std::move(step), std::move(kind), std::move(ios),
          std::move(model), "system", "app", 1};
}

// The "failure" objects of the queued reports, oldest first.
std::vector<nlohmann::json> failures(Rig& rig) {
  std::vector<nlohmann::json> out;
  for (const auto& e : rig.d().queue.entries()) out.push_back(nlohmann::json::parse(e.body)["failure"]);
  return out;
}

// Sums one error kind over all surfaces of the day, so a test need not know which surface the
// error was counted under.
std::uint64_t error_count(Rig& rig, const std::string& kind) {
  const auto days = rig.d().ledger.days();
  auto d = days.find("2025-03-09");
  if (d == days.end()) return 0;
  std::uint64_t n = 0;
  for (const auto& [surface, kinds] : d->second.errors) {
    if (auto k = kinds.find(kind); k != kinds.end()) n += k->second;
  }
  return n;
}

// Prints rows as text for a failed comparison, one per line, with the service, surface and count
// that row() fills in by itself.
std::string describe(const std::vector<diag::ledger::AttemptRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.attempt + "/" + r.outcome + "/" + r.step + "/" + r.kind + "/" + r.ios + "/" + r.model + "/" + r.service +
           "/" + r.surface + "/" + std::to_string(r.n) + "\n";
  }
  return out;
}

// Feeds a listing that worked, which stands for everything plugged in at that moment. A phone seen
// earlier and left out here counts as gone, so list({}) unplugs them all.
void list(const std::vector<DeviceInfo>& devices, std::vector<ReadFailure> unreadable = {}) {
  diag::listed(Listing{devices, std::move(unreadable)}, nullptr);
}

TEST(Watcher, AFirstWalkThatConnectsCountsOneAttemptAndKeepsThePhonesFacts) {
  Rig rig({.with_service = false});
  // The phone kept for crash files is reached through free functions and not through the rig, so a
  // value left by an earlier test is cleared first.
  diag::crash::set_last_phone(std::nullopt);
  // The listing has to come before the walk: the row takes its model and iOS version from it, and
  // a phone that was never listed gets "unknown" for both.
  list({phone(kUdid)});
  const auto w = diag::observer(kUdid);
  w->walk_started(observe::Trigger::Open);
  observe::Shelf ready;
  ready.passed = {observe::Step::Provider, observe::Step::DeveloperMode};
  // This value comes from the walk and not from the listing, and is expected again in the facts
  // kept for crash files.
  ready.developer_mode = "on";
  w->walk_ready(ready);
  EXPECT_EQ(rows(rig), (std::vector{row("connect", "ok", "ready", "none")}));
  EXPECT_EQ(diag::context(kUdid).attempt, 1u);
  const auto kept = diag::crash::last_phone();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->model, "iPhone 15 Pro");
  EXPECT_EQ(kept->developer_mode, "on");
  EXPECT_EQ(rig.d().last_phone.get(), std::optional<std::string>(kUdid));
  // A walk that connects leaves a ledger row but queues no report.
  EXPECT_EQ(rig.d().queue.len(), 0u);

  // The phone leaves the list: the facts for crash files go with it.
  list({});
  EXPECT_FALSE(diag::crash::last_phone());
  EXPECT_FALSE(rig.d().last_phone.get());
}

TEST(Watcher, AFailureWhileDrivingCarriesTheWalkThatMadeTheConnection) {
  Rig rig({.with_service = false});
  list({phone(kUdid)});
  const auto w = diag::observer(kUdid);
  w->walk_started(observe::Trigger::Open);
  w->walk_ready({});
  // The second walk makes the connection in use when the failure comes, so the report must name
  // "reconnect" and attempt 2, not the first walk's "open" and 1.
  w->walk_started(observe::Trigger::Reconnect);
  w->walk_ready({});
  const auto error = MorvaneError::session_closed();
  // The shelf is empty because the failure happened outside a walk, which is why the step is null
  // in the report.
  w->failed({observe::Phase::drive(), {}, error, "retrying"});
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 1; }));
  const auto f = failures(rig).at(0);
  EXPECT_EQ(f["phase"], "drive");
  EXPECT_TRUE(f["step"].is_null());
  EXPECT_TRUE(f["command"].is_null());
  EXPECT_EQ(f["trigger"], "reconnect");
  EXPECT_EQ(f["attempt"], 2);
  EXPECT_EQ(f["tier"], "retrying");
  EXPECT_EQ(f["kind"], "session_closed");
  // Only connect walks write rows.
  EXPECT_EQ(rows(rig).size(), 1u);
  // Both walks ended alike, so they share one row: 1 for the open and 1 for the reconnect make n =
  // 2. The failure while driving added no row.
  EXPECT_EQ(rows(rig)[0].n, 2u);
}

TEST(Watcher, TriggersPhasesAndTheRowsOfWalksThatDidNotConnect) {
  Rig rig({.with_service = false});
  list({phone(kUdid)});
  const auto w = diag::observer(kUdid);
  // A walk given up before any step.
  w->walk_started(observe::Trigger::Retry);
  // With an empty shelf the abandoned walk is still given a step in its row, "developer_mode".
  w->walk_abandoned({});
  // A walk that failed at the image mount.
  w->walk_started(observe::Trigger::Failure);
  observe::Shelf at_mount;
  at_mount.step = observe::Step::ImageMount;
  const auto error = MorvaneError::ddi_not_found();
  w->failed({observe::Phase::connect(), at_mount, error, "fault"});
  // A command's failure.
  w->failed({observe::Phase::for_command("set_location"), {}, error, std::nullopt});

  EXPECT_EQ(rows(rig), (std::vector{row("connect", "abandoned", "developer_mode", "none"),
                                    row("connect", "failed", "image_mount", "ddi_not_found")}));
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 2; }));
  auto fs = failures(rig);
  // The two reports may be queued in either order. Sorting by phase fixes it: "command" comes
  // before "connect", since "m" sorts before "n" in the third letter.
  std::sort(fs.begin(), fs.end(), [](const auto& a, const auto& b) { return a["phase"] < b["phase"]; });
  EXPECT_EQ(fs[0]["phase"], "command");
  EXPECT_EQ(fs[0]["command"], "set_location");
  EXPECT_TRUE(fs[0]["step"].is_null());
  // Trigger::Failure is written as "rebuild". The command's report carries it too, because it
  // takes the trigger of the latest walk.
  EXPECT_EQ(fs[0]["trigger"], "rebuild");
  EXPECT_EQ(fs[1]["phase"], "connect");
  EXPECT_EQ(fs[1]["step"], "image_mount");
  EXPECT_EQ(fs[1]["trigger"], "rebuild");
  // The abandoned walk was attempt 1 and still uses up its number.
  EXPECT_EQ(fs[1]["attempt"], 2);
  EXPECT_EQ(fs[1]["tier"], "fault");
}

// A link that drops because the phone was unplugged is the user's doing:
// the device watch's next listing tells, and only a phone it still shows
// over USB had a failure worth counting and reporting.
TEST(Watcher, ALinkFailureIsReportedOnlyWhileItsPhoneIsStillListed) {
  using morvane_core::device::Transport;
  const auto over_network = [] {
    DeviceInfo d = phone(kUdid);
    d.transport = Transport::Network;
    return d;
  }();
  // The cases below hold pointers to these three errors, so they must be declared before the table
  // and outlive the loop.
  const auto tunnel = MorvaneError::tunnel_failed(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout));
  const auto gone = MorvaneError::device_gone(kUdid);
  const auto missing_image = MorvaneError::ddi_not_found();
  // One failure and what the device listing says afterwards. An absent then_listed means no
  // listing arrived, while an empty list means one arrived and showed no phones.
  struct Case {
    const char* name;
    const MorvaneError* error;
    observe::Phase phase;
    // The listing after the failure: none, a failed one, or these phones.
    std::optional<std::vector<DeviceInfo>> then_listed;
    bool listing_fails;
    bool reported;
  };
  // Only a successful listing without the phone on USB cancels a link failure. Another phone being
  // listed does not help, and neither does the same phone over the network. An error that
  // unplugging cannot cause is reported whatever the listing shows.
  const std::vector<Case> cases = {
      {"still listed over USB", &tunnel, observe::Phase::drive(), std::vector{phone(kUdid)}, false, true},
      {"unplugged while driving", &tunnel, observe::Phase::drive(), std::vector<DeviceInfo>{}, false, false},
      {"unplugged, the walk after it", &gone, observe::Phase::connect(), std::vector{phone("another")}, false, false},
      {"unplugged, a command meets it", &gone, observe::Phase::for_command("set_location"), std::vector<DeviceInfo>{},
       false, false},
      {"left for the network", &tunnel, observe::Phase::drive(), std::vector{over_network}, false, false},
      {"a failed listing decides nothing", &tunnel, observe::Phase::drive(), std::nullopt, true, true},
      {"no listing within the wait", &tunnel, observe::Phase::drive(), std::nullopt, false, true},
      {"not one an unplug causes", &missing_image, observe::Phase::connect(), std::vector<DeviceInfo>{}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts the ledger and the queue empty, so the expected counts are 0
    // or 1 and not running totals.
    Rig rig({.with_service = false});
    list({phone(kUdid)});
    const auto w = diag::observer(kUdid);
    w->walk_started(observe::Trigger::Open);
    w->walk_ready({});
    // The failure goes in before the listing that decides about it. The reverse order would test a
    // phone already known to be gone.
    w->failed({c.phase, {}, *c.error, "retrying"});
    if (c.then_listed) list(*c.then_listed);
    if (c.listing_fails) diag::listed(std::unexpected(MorvaneError::no_device()), nullptr);
    // The kind is copied into a string of its own because the ErrorReport it is taken from is a
    // temporary that ends with this statement.
    const std::string kind(morvane_core::error::ErrorReport::from(*c.error).kind);
    // Counts reports other than those with phase "service". In the case with a failed listing,
    // that listing queues a report of its own, which must not be taken for the phone's.
    const auto phone_failures = [&] {
      std::size_t n = 0;
      for (const auto& f : failures(rig)) n += f["phase"] != "service" ? 1 : 0;
      return n;
    };
    if (c.reported) {
      ASSERT_TRUE(eventually([&] { return phone_failures() == 1; }));
      EXPECT_EQ(error_count(rig, kind), 1u);
    } else {
      // Past the wait, when an undecided failure would have been recorded.
      std::this_thread::sleep_for(diagnostics_test::kUnplugWait * 3);
      EXPECT_EQ(phone_failures(), 0u);
      EXPECT_EQ(error_count(rig, kind), 0u);
    }
  }
}

TEST(Watcher, WithReportsOffNothingIsCountedOrReported) {
  Rig rig({.enabled = false, .with_service = false});
  list({phone(kUdid)});
  const auto w = diag::observer(kUdid);
  w->walk_started(observe::Trigger::Open);
  // A walk started while reports are off gets no attempt number at all, not even a first one.
  EXPECT_FALSE(diag::context(kUdid).attempt);
  const auto error = MorvaneError::ddi_not_found();
  w->failed({observe::Phase::connect(), {}, error, "fault"});
  w->walk_ready({});
  diag::provider_failed(kUdid, "session_open", error);
  // Checks for no day entry at all, which is stricter than no rows: error counts would create one
  // too.
  EXPECT_TRUE(rig.d().ledger.days().empty());
  EXPECT_EQ(rig.d().queue.len(), 0u);
}

TEST(Listing, AFailingListingIsReportedOncePerChangeOfItsKind) {
  Rig rig({.with_service = false});
  const auto error = MorvaneError::no_device();
  // When a report is passed along with the error, its kind is the one counted and sent. Here
  // no_device goes in, but muxd_unavailable is expected.
  const morvane_core::error::ErrorReport muxd{"muxd_unavailable", "The iPhone service isn't running.", "Restart it.",
                                              true};
  // Three equal failures in a row are one change, so they make one report and an error count of 1,
  // not 3.
  for (int i = 0; i < 3; ++i) diag::listed(std::unexpected(error), &muxd);
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 1; }));
  EXPECT_EQ(error_count(rig, "muxd_unavailable"), 1u);
  // A listing that works in between makes the next failure a change; the
  // budget of failures without a phone then allows the same report again
  // after half an hour.
  list({});
  // Half an hour is 1,800 seconds; one more puts the clock just past it.
  rig.advance_monotonic(std::chrono::seconds(1'801));
  diag::listed(std::unexpected(error), &muxd);
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 2; }));
  // Without a report of its own the error's kind counts; a new kind is a
  // change.
  diag::listed(std::unexpected(error), nullptr);
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 3; }));
  const auto fs = failures(rig);
  EXPECT_EQ(fs[0]["phase"], "service");
  EXPECT_EQ(fs[0]["step"], "service");
  EXPECT_EQ(fs[0]["kind"], "muxd_unavailable");
  EXPECT_EQ(fs[0]["message"], "The iPhone service isn't running.");
  EXPECT_EQ(fs[0]["trigger"], "none");
  EXPECT_EQ(fs[2]["kind"], "no_device");
}

TEST(Listing, TrustWaitsEndInRowsAndAPhoneUnpluggedWhileAskedInAReport) {
  Rig rig({.with_service = false});
  // Trusted while waiting: a row, no report.
  list({phone("a", "A", Unavailable::TrustPending)});
  list({phone("a", "A")});
  EXPECT_EQ(rows(rig), (std::vector{row("trust", "ok", "trust_answer", "none")}));
  // Unplugged after a wait long enough to count.
  list({phone("a", "A"), phone("b", "B", Unavailable::NotTrusted)});
  // The length of the wait is read from the rig's monotonic clock, so the test moves it by hand
  // instead of sleeping.
  rig.advance_monotonic(std::chrono::seconds(20));
  list({phone("a", "A")});
  EXPECT_EQ(rows(rig).size(), 2u);
  EXPECT_EQ(rows(rig)[0], row("trust", "ok", "trust_answer", "none"));
  // The row and the report's failure say "not_paired", while the report's phone section below says
  // "not_trusted" for the same state.
  EXPECT_EQ(rows(rig)[1], row("trust", "unplugged", "trust_answer", "not_paired"));
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 1; }));
  const auto body = nlohmann::json::parse(rig.d().queue.entries().at(0).body);
  EXPECT_EQ(body["failure"]["phase"], "trust");
  EXPECT_EQ(body["failure"]["kind"], "not_paired");
  EXPECT_EQ(body["failure"]["message"], std::string(diag::kUnpluggedMessage));
  EXPECT_EQ(body["failure"]["trigger"], "plug_in");
  // The phone is no longer listed when the report is made, so its model must come from the earlier
  // listing.
  EXPECT_EQ(body["phone"]["model"], "iPhone 15 Pro");
  EXPECT_EQ(body["phone"]["trust"], "not_trusted");
  EXPECT_EQ(body["phone"]["known_here"], false);
}

TEST(Listing, AnUnreadablePhoneIsReportedOncePerSignatureAndAgainAfterReplug) {
  Rig rig({.with_service = false});
  const auto unreadable = [](std::string detail) {
    ReadFailure f;
    f.udid = kUdid;
    f.message = "The iPhone's details couldn't be read.";
    f.detail = std::move(detail);
    f.kind = "device_error";
    // The step stored in the breadcrumbs becomes the step of the report, "lockdown".
    f.breadcrumbs.step = observe::Step::Lockdown;
    return f;
  };
  list({phone(kUdid)}, {unreadable("lockdown answered nothing on port 62078")});
  list({phone(kUdid)}, {unreadable("lockdown answered nothing on port 62078")});
  // Only digits changed: the same signature.
  list({phone(kUdid)}, {unreadable("lockdown answered nothing on port 49152")});
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 1; }));
  // Unplugged and plugged in again: reported anew.
  list({});
  list({phone(kUdid)}, {unreadable("lockdown answered nothing on port 62078")});
  ASSERT_TRUE(eventually([&] { return rig.d().queue.len() == 2; }));
  const auto f = failures(rig).at(0);
  EXPECT_EQ(f["phase"], "list");
  EXPECT_EQ(f["step"], "lockdown");
  EXPECT_EQ(f["kind"], "device_error");
  EXPECT_EQ(f["trigger"], "plug_in");
}

TEST(Listing, AtMostSixteenNamesAreKeptForRedaction) {
  Rig rig({.with_service = false});
  std::vector<DeviceInfo> many;
  // "A" to "Q" gives 17 different names. With the repeated "Handset A" added below, 18 phones are
  // listed.
  for (char c = 'A'; c <= 'Q'; ++c) many.push_back(phone(std::string("udid-") + c, std::string("Handset ") + c));
  many.push_back(phone("again", "Handset A"));
  list(many);
  const auto names = rig.d().names.get();
  // The first 16 names are kept in listing order, "A" to "P". "Handset Q" is the seventeenth and
  // is left out, and the repeated "Handset A" neither takes a place nor moves the first one.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "Handset A");
  EXPECT_EQ(names.back(), "Handset P");
  EXPECT_EQ(rig.d().clean("sent from Handset C", 100), "sent from <iphone name>");
  EXPECT_EQ(rig.d().clean("sent from Handset Q", 100).find("<iphone name>"), std::string::npos);
}

TEST(Listing, RowsOfPhonesNoListNamesAndOfAttemptsWithoutAStep) {
  Rig rig({.with_service = false});
  diag::attempt_ended("gone", "failed", observe::Step::Tunnel, "tunnel_failed");
  // Without a step the row falls back to "provider". Model comes before iOS in this call, while
  // row() below takes iOS first.
  diag::ended_with(rig.d(), "connect", "failed", std::nullopt, "device_error", "iPhone 15", "18");
  EXPECT_EQ(rows(rig), (std::vector{row("connect", "failed", "tunnel", "tunnel_failed", "unknown", "unknown"),
                                    row("connect", "failed", "provider", "device_error", "18", "iPhone 15")}))
      << describe(rows(rig));
}

}  // namespace

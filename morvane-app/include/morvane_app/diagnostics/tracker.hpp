// The report budgets: whether a recorded failure may also become a report,
// so that a misbehaving phone or a repeating fault cannot flood the report
// queue or the maker's web service; and a memory of each phone plugged in
// over USB (when it was first seen, the connection attempts since, whether
// it was already there at start-up, how long it waited for trust).
//
// Budgets: 100 failure reports per UTC day; per plug-in of a phone, 20
// reports and each signature once per episode; a signature without a known
// phone once every 1,800 s; 5 crash reports per UTC day.
//
// Nothing is stored on disk: every launch starts empty. The tracker has no
// lock of its own: its owner holds one mutex around every call, and no call
// waits or does input or output. Times are the monotonic clock's, passed in
// by the caller; the UTC day comes from the injected wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane_app/diagnostics/ledger.hpp"
#include "morvane_app/dto/device.hpp"

namespace morvane_app::diagnostics::tracker {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint32_t kReportsPerDay = 100;
inline constexpr std::uint32_t kReportsPerPhone = 20;
inline constexpr std::uint32_t kCrashReportsPerDay = 5;
inline constexpr std::chrono::seconds kRepeatWithoutPhone{1'800};
// A trust wait at least this long that ends by unplugging counts as given
// up ("unplugged"); a shorter one is a phone just passing through.
inline constexpr std::chrono::seconds kTrustWaitCounted{15};

// What the budgets know about the current plug-in of a phone; all absent for
// a phone without a record.
struct PhoneContext {
  std::optional<std::uint64_t> seconds_since_plug_in;
  std::optional<std::uint32_t> attempt;  // absent when no attempt began
  std::optional<bool> seen_at_first_poll;

  friend bool operator==(const PhoneContext&, const PhoneContext&) = default;
};

// The memory of one phone, from its first listing or connection attempt
// until the first listing that no longer shows it over USB.
struct PlugIn {
  std::string model;  // the last non-empty model text listed
  std::string ios;    // the last non-empty iOS version text listed
  Instant plugged_at;
  std::optional<Instant> untrusted_since;
  std::set<std::pair<std::uint32_t, std::uint64_t>> reported;  // (episode, signature) allowed
  std::uint32_t attempts = 0;  // connection attempts begun since plug-in
  std::uint32_t episode = 1;   // raised when the user starts a new attempt
  std::uint32_t reports = 0;   // reports allowed since plug-in
  bool seen_at_first_poll = false;
};

// The end of a wait for trust.
struct TrustEnded {
  enum class Outcome : std::uint8_t {
    unplugged,  // the phone left while it waited
    ok,         // the phone is still there and no longer waits
  };
  std::string model;
  std::string ios;
  Outcome outcome = Outcome::ok;

  // "unplugged" or "ok".
  [[nodiscard]] std::string_view outcome_label() const { return outcome == Outcome::ok ? "ok" : "unplugged"; }
  friend bool operator==(const TrustEnded&, const TrustEnded&) = default;
};

class Tracker {
 public:
  explicit Tracker(ledger::WallClock wall = ledger::system_seconds) : wall_(std::move(wall)) {}

  // Whether a failure with `signature` may be reported; spends the budget
  // when it answers true. A phone without a record is rationed by signature
  // alone (no record is created here).
  [[nodiscard]] bool allow_phone(std::optional<std::string_view> udid, std::uint64_t signature, Instant now);
  // Whether a crash file may become a report (5 per UTC day); spends the
  // budget when it answers true. A new day resets both daily counters.
  [[nodiscard]] bool allow_crash();

  // Feeds one device listing (in listing order). Phones no longer listed
  // over USB are forgotten; returns the trust waits that ended: the
  // "unplugged" ones first, then the "ok" ones in listing order.
  [[nodiscard]] std::vector<TrustEnded> listed(std::span<const dto::DeviceDto> devices, Instant now);
  // The phone's record, created (not seen at the first poll) when missing.
  PlugIn& plugin(std::string_view udid, Instant now);
  // The phone's context; all absent without a record.
  [[nodiscard]] PhoneContext context(std::string_view udid, Instant now) const;

  [[nodiscard]] const std::string& day() const { return day_; }
  [[nodiscard]] std::uint32_t reports_today() const { return reports_today_; }
  [[nodiscard]] std::uint32_t crashes_today() const { return crashes_today_; }
  [[nodiscard]] const std::map<std::string, PlugIn, std::less<>>& phones() const { return phones_; }

 private:
  // Moves to today's UTC day, resetting both daily counters on a change.
  void roll_day();
  PlugIn& record(std::string_view udid, Instant now, bool seen_at_first_poll);

  ledger::WallClock wall_;
  std::string day_;
  std::uint32_t reports_today_ = 0;
  std::uint32_t crashes_today_ = 0;
  std::map<std::string, PlugIn, std::less<>> phones_;
  std::map<std::uint64_t, Instant> recent_;
  bool first_poll_done_ = false;
};

}  // namespace morvane_app::diagnostics::tracker

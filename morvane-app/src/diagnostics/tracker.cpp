/*
 * Keeps one record per phone while it stays plugged in over USB, and decides from these records
 * and from daily counters whether a report may go out. listed() takes a device listing, drops the
 * records of phones that have gone, adds new ones and returns the trust waits that ended. plugin()
 * hands out the same records for change and context() reads them. allow_phone() and allow_crash()
 * roll the day first, then test and spend separate quotas.
 */
#include "morvane_app/diagnostics/tracker.hpp"

#include <algorithm>
#include <unordered_set>

namespace morvane_app::diagnostics::tracker {

namespace {

using morvane_core::device::Transport;

bool waits_for_trust(const dto::DeviceDto& d) {
  return d.unavailable && (d.unavailable->kind == "not_trusted" || d.unavailable->kind == "trust_pending");
}

// Whole seconds from `from` to `to`; 0 when `to` lies before `from`.
std::uint64_t whole_seconds(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

// A different day text, earlier or later, clears both counters; the per-phone counts and recent_
// stay.
void Tracker::roll_day() {
  std::string today = ledger::today(wall_());
  if (today != day_) {
    day_ = std::move(today);
    reports_today_ = 0;
    crashes_today_ = 0;
  }
}

bool Tracker::allow_phone(std::optional<std::string_view> udid, std::uint64_t signature, Instant now) {
  roll_day();
  if (reports_today_ >= kReportsPerDay) return false;
  if (udid) {
    if (auto it = phones_.find(*udid); it != phones_.end()) {
      PlugIn& phone = it->second;
      if (phone.reports >= kReportsPerPhone) return false;
      // The pair is new once per record, so a repeat within an episode is denied before any
      // counter moves; another episode value lets the same signature through again.
      if (!phone.reported.emplace(phone.episode, signature).second) return false;
      ++phone.reports;
      ++reports_today_;
      return true;
    }
  }
  // Reached without a udid or with one that has no record: the signature alone is then limited by
  // time.
  if (auto it = recent_.find(signature); it != recent_.end()) {
    // A stored time after now (a clock anomaly) denies as well.
    if (it->second > now || now - it->second < kRepeatWithoutPhone) return false;
  }
  // Stored only when allowed, so denied repeats do not prolong the wait.
  recent_[signature] = now;
  ++reports_today_;
  return true;
}

bool Tracker::allow_crash() {
  roll_day();
  if (crashes_today_ >= kCrashReportsPerDay) return false;
  ++crashes_today_;
  return true;
}

// An existing record is returned as it is; `now` and the flag count only for a new one.
PlugIn& Tracker::record(std::string_view udid, Instant now, bool seen_at_first_poll) {
  auto it = phones_.find(udid);
  if (it == phones_.end()) {
    PlugIn fresh;
    fresh.plugged_at = now;
    fresh.seen_at_first_poll = seen_at_first_poll;
    it = phones_.emplace(std::string(udid), std::move(fresh)).first;
  }
  return it->second;
}

std::vector<TrustEnded> Tracker::listed(std::span<const dto::DeviceDto> devices, Instant now) {
  const bool first_poll = !first_poll_done_;
  first_poll_done_ = true;

  std::unordered_set<std::string_view> plugged;
  for (const auto& d : devices) {
    if (d.transport == Transport::Usb) plugged.insert(d.udid);
  }

  std::vector<TrustEnded> unplugged;
  // A phone listed only over the network counts as unplugged too. Its return over USB starts a
  // fresh record.
  std::erase_if(phones_, [&](const auto& entry) {
    const auto& [udid, phone] = entry;
    if (plugged.contains(udid)) return false;
    if (phone.untrusted_since && now >= *phone.untrusted_since &&
        now - *phone.untrusted_since >= kTrustWaitCounted) {
      unplugged.push_back({phone.model, phone.ios, TrustEnded::Outcome::unplugged});
    }
    return true;
  });

  std::vector<TrustEnded> trusted;
  for (const auto& d : devices) {
    if (d.transport != Transport::Usb) continue;
    PlugIn& phone = record(d.udid, now, first_poll);
    if (!d.model.empty()) phone.model = d.model;
    if (!d.ios.empty()) phone.ios = d.ios;
    if (waits_for_trust(d)) {
      // Only the first waiting listing sets the start, so later ones do not shorten the measured
      // wait.
      if (!phone.untrusted_since) phone.untrusted_since = now;
    } else if (phone.untrusted_since) {
      phone.untrusted_since.reset();
      trusted.push_back({phone.model, phone.ios, TrustEnded::Outcome::ok});
    }
  }

  unplugged.insert(unplugged.end(), std::make_move_iterator(trusted.begin()), std::make_move_iterator(trusted.end()));
  return unplugged;
}

PlugIn& Tracker::plugin(std::string_view udid, Instant now) {
  return record(udid, now, false);
}

PhoneContext Tracker::context(std::string_view udid, Instant now) const {
  const auto it = phones_.find(udid);
  if (it == phones_.end()) return {};
  const PlugIn& phone = it->second;
  PhoneContext c;
  c.seconds_since_plug_in = whole_seconds(phone.plugged_at, now);
  if (phone.attempts != 0) c.attempt = phone.attempts;
  c.seen_at_first_poll = phone.seen_at_first_poll;
  return c;
}

}  // namespace morvane_app::diagnostics::tracker

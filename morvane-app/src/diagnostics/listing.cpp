/*
 * Turns device listings and ended attempts into ledger rows and recorded failures, while keeping
 * repeats and plain unplugging out of the records. A successful listing drives most of it: it
 * refreshes the state shared through Diagnostics, decides the failures held by
 * record_unless_unplugged, then handles ended trust prompts and per-phone failures. A held failure
 * is settled by that listing or by its own timer, whichever takes it out first. Rows are built in
 * ended_with, while failures start from base_origin and go to record.
 */
#include "morvane_app/diagnostics/listing.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "morvane_app/diagnostics/crash.hpp"
#include "morvane_app/diagnostics/report.hpp"
#include "morvane_app/diagnostics/signature.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::diagnostics {

namespace {

namespace observe = morvane_core::observe;
using morvane_core::error::ErrorReport;

constexpr std::size_t kMaxNames = 16;
constexpr std::string_view kTarget = "morvane_app::diagnostics";

// Null when no app is set, diagnostics are off or there is no current state, so callers test the
// one result.
std::shared_ptr<Diagnostics> live() {
  if (!APP.get() || !ENABLED.load()) return nullptr;
  return current();
}

// The Apple device service in use, as rows name it.
std::string service_of(const Diagnostics& d) {
  // With nothing detected the answer is "system". Otherwise the first service present wins, and
  // what was started matters when the list is empty.
  return d.apple_service.with([](const std::optional<facts::AppleService>& s) -> std::string {
    if (!s) return "system";
    if (!s->present.empty()) return s->present.front();
    return s->started == "service" ? "itunes_classic" : "unknown";
  });
}

// "17.4.1" gives "17.4"; "18" stays "18"; "unknown" stays.
std::string major_minor(std::string_view ios) {
  std::string checked = facts::ios(ios);
  if (checked == "unknown") return checked;
  const auto first = checked.find('.');
  if (first == std::string::npos) return checked;
  const auto second = checked.find('.', first + 1);
  return second == std::string::npos ? checked : checked.substr(0, second);
}

// Fills what all failures here have in common; callers add message, context and identity where
// they have them.
Origin base_origin(std::string phase, std::string kind, Trigger trigger, std::optional<observe::Step> step) {
  Origin o;
  o.phase = std::move(phase);
  o.kind = std::move(kind);
  o.trigger = trigger;
  o.step = step;
  return o;
}

// Takes the held failure `id` out; none when a listing has decided it.
std::shared_ptr<const Origin> take_held(Diagnostics& d, std::uint64_t id) {
  // Finding and removing happen in one step under with, so the timer and a listing can't both
  // record the same failure.
  return d.held.with([&](std::vector<HeldFailure>& held) -> std::shared_ptr<const Origin> {
    const auto it = std::find_if(held.begin(), held.end(), [&](const HeldFailure& h) { return h.id == id; });
    if (it == held.end()) return nullptr;
    auto origin = std::move(it->origin);
    held.erase(it);
    return origin;
  });
}

// The parameters are taken by value because the coroutine outlives the call that spawned it; a
// reference could dangle by the time the timer ends.
asio::awaitable<void> record_if_undecided(std::shared_ptr<Diagnostics> d, std::uint64_t id) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d->timing.unplug_wait);
  // Cancelled only when the runtime stops, and then nothing is recorded.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // No listing decided it within the wait, so the failure is recorded as if the phone were still
  // there.
  if (auto origin = take_held(*d, id)) record(*origin);
}

// Records the held failures of phones still listed over USB and drops
// those of phones the listing no longer shows.
void decide_held(Diagnostics& d, const std::vector<dto::DeviceDto>& devices) {
  // The whole list is taken out first. Timers still running for these ids then find nothing, and
  // record is called outside with.
  const auto decided = d.held.with([](std::vector<HeldFailure>& held) { return std::exchange(held, {}); });
  for (const auto& h : decided) {
    // Always set here, because record_unless_unplugged holds no failure without a udid.
    const std::string& udid = *h.origin->udid;
    // A phone seen over the network doesn't count as present: it can stay listed there after its
    // cable is pulled.
    const bool present = std::any_of(devices.begin(), devices.end(), [&](const dto::DeviceDto& x) {
      return x.udid == udid && x.transport != morvane_core::device::Transport::Network;
    });
    if (present) {
      record(*h.origin);
    } else {
      TOV_DEBUG(kTarget, "phone unplugged; its link failure is not reported", {"udid", udid}, {"kind", h.origin->kind});
    }
  }
}

}  // namespace

// Waits to see whether the phone was merely unplugged. Without an app, a state or a udid there is
// nothing to wait with or compare, so the failure goes straight to record, as it does when
// diagnostics are off.
void record_unless_unplugged(Origin origin) {
  auto app = APP.get();
  auto d = current();
  if (!app || !d || !ENABLED.load() || !origin.udid) {
    record(std::move(origin));
    return;
  }
  const std::uint64_t id = d->held_count.fetch_add(1) + 1;
  // Stored before the timer is spawned, so that even a very short wait finds it.
  d->held.with(
      [&](std::vector<HeldFailure>& held) { held.push_back({id, std::make_shared<const Origin>(std::move(origin))}); });
  (void)app->spawn(record_if_undecided(d, id));
}

// Counts a connection attempt under the phone's model and iOS version, or "unknown" for both when
// the phone isn't found.
void attempt_ended(std::string_view udid, std::string_view outcome, std::optional<observe::Step> step,
                   std::string_view kind) {
  auto d = live();
  if (!d) return;
  std::string model = "unknown";
  std::string ios = "unknown";
  if (auto device = d->device(udid)) {
    model = facts::model(device->model);
    ios = facts::ios(device->ios);
  }
  ended_with(*d, "connect", outcome, step, kind, model, ios);
}

// Doesn't check whether diagnostics are on; callers do that first. A missing step is counted as
// the Provider step.
void ended_with(Diagnostics& d, std::string_view attempt, std::string_view outcome, std::optional<observe::Step> step,
                std::string_view kind, std::string_view model, std::string_view ios) {
  ledger::AttemptRow row;
  row.attempt = attempt;
  row.outcome = outcome;
  row.step = step ? observe::label(*step) : observe::label(observe::Step::Provider);
  row.kind = kind;
  row.ios = major_minor(ios);
  row.model = facts::model(model);
  row.service = service_of(d);
  row.surface = surface_name(SURFACE.load());
  // One attempt per row; the ledger adds it to an equal row of the same day.
  row.n = 1;
  d.ledger.attempt(std::move(row));
}

void provider_failed(std::string_view udid, std::string_view command, const morvane_core::error::MorvaneError& error) {
  // Called before the check, so begin runs even while diagnostics are off.
  const PhoneContext context = begin(udid, Trigger::open);
  if (!live()) return;
  const std::string kind(ErrorReport::from(error).kind);
  attempt_ended(udid, "failed", observe::Step::Provider, kind);
  Origin o = base_origin("connect", kind, Trigger::open, observe::Step::Provider);
  o.context = context;
  o.message = error.message();
  o.detail = error.with_causes();
  o.breadcrumbs.step = observe::Step::Provider;
  o.udid = std::string(udid);
  o.command = std::string(command);
  record(std::move(o));
}

// A failed listing says nothing about which phones are connected, so that path returns before
// touching the device list or the held failures.
void listed(const std::expected<morvane_core::device::Listing, morvane_core::error::MorvaneError>& result,
            const ErrorReport* report) {
  auto d = live();
  if (!d) return;

  if (!result) {
    const std::string kind(report ? report->kind : ErrorReport::from(result.error()).kind);
    // Repeated polling with the same error is recorded once. Kinds a, a, b, a give three records,
    // and a success in between resets the memory, so the same kind is then recorded again.
    const bool changed = d->last_list_error.with([&](std::optional<std::string>& last) {
      const bool differs = !last || *last != kind;
      last = kind;
      return differs;
    });
    if (!changed) return;
    Origin o = base_origin("service", kind, Trigger::none, observe::Step::Service);
    o.message = report ? report->message : result.error().message();
    o.detail = result.error().with_causes();
    o.breadcrumbs.step = observe::Step::Service;
    record(std::move(o));
    return;
  }

  d->last_list_error.set(std::nullopt);
  std::vector<dto::DeviceDto> devices;
  devices.reserve(result->devices.size());
  for (const auto& info : result->devices) devices.push_back(dto::DeviceDto::from(info));

  // Names gather over successive listings without duplicates, and those of phones now gone stay.
  // Once the limit is reached, new names are ignored.
  d->names.with([&](std::vector<std::string>& names) {
    for (const auto& device : devices) {
      if (names.size() >= kMaxNames) break;
      if (std::find(names.begin(), names.end(), device.name) == names.end()) names.push_back(device.name);
    }
  });
  const auto listed_udid = [&](std::string_view udid) {
    return std::any_of(devices.begin(), devices.end(), [&](const dto::DeviceDto& x) { return x.udid == udid; });
  };
  // A phone that has left the list loses its marks, so a failure it had before can be recorded
  // again when it returns.
  d->reported.with([&](std::set<std::pair<std::string, std::uint64_t>>& reported) {
    std::erase_if(reported, [&](const auto& pair) { return !listed_udid(pair.first); });
  });
  const auto ended = d->tracker.with(
      [&](tracker::Tracker& t) { return t.listed(devices, d->monotonic()); });
  // The last phone is kept in two places, here and in the crash handler, and both must be cleared
  // together.
  if (auto last = d->last_phone.get(); last && !listed_udid(*last)) {
    crash::set_last_phone(std::nullopt);
    d->last_phone.set(std::nullopt);
  }
  d->devices.set(devices);
  decide_held(*d, devices);

  // Each ended trust prompt gives a row, and one that wasn't accepted is recorded as a failure
  // too. Model and version come from the entry itself, as the phone may no longer be listed.
  for (const auto& e : ended) {
    const bool ok = e.outcome == tracker::TrustEnded::Outcome::ok;
    ended_with(*d, "trust", e.outcome_label(), observe::Step::TrustAnswer, ok ? "none" : "not_paired", e.model, e.ios);
    if (ok) continue;
    Origin o = base_origin("trust", "not_paired", Trigger::plug_in, observe::Step::TrustAnswer);
    o.message = std::string(kUnpluggedMessage);
    o.breadcrumbs.step = observe::Step::TrustAnswer;
    o.identity = std::make_pair(e.model, e.ios);
    record(std::move(o));
  }

  for (const auto& failure : result->failures) {
    // The message isn't part of the signature: a failure with the same kind and detail but new
    // wording counts as already reported.
    const std::array<std::string_view, 2> parts = {failure.kind, failure.detail};
    const std::uint64_t sig = signature(parts);
    // emplace reports whether the pair was new. The same failure of one phone in two listings
    // passes once; another phone, or another detail, passes separately.
    const bool fresh = d->reported.with([&](std::set<std::pair<std::string, std::uint64_t>>& reported) {
      return reported.emplace(failure.udid, sig).second;
    });
    if (!fresh) continue;
    Origin o = base_origin("list", std::string(failure.kind), Trigger::plug_in, failure.breadcrumbs.step);
    o.context = context(failure.udid);
    o.message = failure.message;
    o.detail = failure.detail;
    o.breadcrumbs = failure.breadcrumbs;
    o.udid = failure.udid;
    record(std::move(o));
  }
}

}  // namespace morvane_app::diagnostics

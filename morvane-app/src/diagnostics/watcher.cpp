/*
 * Turns the session events of one phone into diagnostics. walk_started() begins an attempt and
 * keeps its trigger and context; walk_ready(), walk_abandoned() or a failure in the Connect phase
 * ends it. failed() joins the error, the snapshot and the kept pair into one Origin and passes it
 * on for recording.
 */
#include "morvane_app/diagnostics/watcher.hpp"

#include "morvane_app/diagnostics/listing.hpp"

namespace morvane_app::diagnostics {

namespace {

namespace observe = morvane_core::observe;

}  // namespace

// Retry maps to command and Failure to rebuild. A value outside the four cases gives none.
Trigger trigger_of(observe::Trigger trigger) {
  switch (trigger) {
    case observe::Trigger::Open: return Trigger::open;
    case observe::Trigger::Reconnect: return Trigger::reconnect;
    case observe::Trigger::Retry: return Trigger::command;
    case observe::Trigger::Failure: return Trigger::rebuild;
  }
  return Trigger::none;
}

void Watcher::walk_started(observe::Trigger trigger) {
  const Trigger mapped = trigger_of(trigger);
  const PhoneContext context = begin(udid_, mapped);
  // begin() has already returned, so the lock covers just the two assignments, which must change
  // together for failed() to read a matching pair.
  std::lock_guard lock(mutex_);
  trigger_ = mapped;
  context_ = context;
}

void Watcher::walk_ready(const observe::Shelf& snapshot) {
  // Comes before the early return, so the attempt is ended even while diagnostics are disabled.
  attempt_ended(udid_, "ok", observe::Step::Ready, "none");
  auto app = APP.get();
  auto d = current();
  if (!app || !d || !ENABLED.load()) return;
  if (auto phone = phone_for(*d, udid_, snapshot, "none")) remember_phone(*d, udid_, *phone);
}

void Watcher::walk_abandoned(const observe::Shelf& snapshot) {
  // A snapshot without a step is counted as DeveloperMode.
  attempt_ended(udid_, "abandoned", snapshot.step.value_or(observe::Step::DeveloperMode), "none");
}

void Watcher::failed(const observe::Failure& failure) {
  const auto report = morvane_core::error::ErrorReport::from(failure.error);
  Origin o;
  o.kind = std::string(report.kind);
  switch (failure.phase.kind) {
    case observe::Phase::Kind::Connect:
      o.phase = "connect";
      o.step = failure.snapshot.step;
      // The other phases end no attempt here; they only name the phase, and Command its command.
      attempt_ended(udid_, "failed", failure.snapshot.step, o.kind);
      break;
    case observe::Phase::Kind::Drive: o.phase = "drive"; break;
    case observe::Phase::Kind::Command:
      o.phase = "command";
      o.command = std::string(failure.phase.command);
      break;
    case observe::Phase::Kind::Closed: o.phase = "closed"; break;
  }
  {
    // Copies the pair and unlocks before the recording calls below.
    std::lock_guard lock(mutex_);
    o.trigger = trigger_;
    o.context = context_;
  }
  o.message = failure.error.message();
  o.breadcrumbs = failure.snapshot;
  o.detail = failure.error.with_causes();
  o.udid = udid_;
  if (failure.outcome) o.tier = std::string(*failure.outcome);
  // A link that drops, or a walk that cannot reach the phone, may be the
  // user pulling the cable: the device watch's next listing tells.
  if (failure.error.is_transient()) {
    record_unless_unplugged(std::move(o));
  } else {
    record(std::move(o));
  }
}

std::shared_ptr<observe::SessionObserver> observer(std::string_view udid) {
  return std::make_shared<Watcher>(std::string(udid));
}

}  // namespace morvane_app::diagnostics

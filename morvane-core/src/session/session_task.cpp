#include "session_task.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "morvane_core/device/map_device_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/error/error_report.hpp"
#include "platform/log/log.hpp"

namespace morvane_core::session::detail {

namespace {

using namespace asio::experimental::awaitable_operators;
using error::ErrorReport;
using error::MorvaneError;
using observe::Phase;
using observe::Step;
using observe::Trigger;
using Result = std::expected<void, MorvaneError>;

constexpr std::string_view kTarget = "morvane_core::session";

// After a failed walk, a failure that may pass by itself shows Fault; one
// that needs the user (pairing, Developer Mode, a missing image, ...) shows
// Blocked. Nothing is counted: the session waits for a command either way.
Link link_after_walk(const MorvaneError& error) {
  using K = MorvaneError::Kind;
  auto report = ErrorReport::from(error);
  switch (error.kind()) {
    case K::DeviceGone:
    case K::DdiMountFailed:
    case K::TunnelFailed:
    case K::SessionClosed:
    case K::Device: return Link::fault(std::move(report));
    default: return Link::blocked(std::move(report));
  }
}

// A caller that stopped waiting needs no answer, so a refused reply is dropped.
void answer(Envelope& envelope, Result reply) {
  (void)envelope.reply.send(std::move(reply));
}

}  // namespace

asio::awaitable<void> Session::run(std::unique_ptr<Session> self, Receiver commands) {
  Session& s = *self;
  Pending pending;
  for (;;) {
    observe::reset();
    if (s.config_.observer) s.config_.observer->walk_started(s.trigger_);

    Walked walked = co_await s.connect_walk(commands, pending);
    if (walked.kind == Walked::Kind::Abandoned) {
      if (s.config_.observer) s.config_.observer->walk_abandoned(observe::snapshot());
      break;
    }
    if (walked.kind != Walked::Kind::Linked) {
      const MorvaneError& error = *walked.error;
      if (walked.kind == Walked::Kind::WalkFailed) {
        TOV_WARN(kTarget, "connect failed", {"error", error.with_causes()});
      }
      s.publish_failure(error, Phase::connect(), link_after_walk(error));
      if (co_await s.wait_for_retry(commands, pending)) break;
      continue;
    }

    const Next next = co_await s.become_ready_and_drive(*walked.link, commands, pending);
    // The link's connections close before a new walk opens others.
    walked.link.reset();
    if (next == Next::End) break;
  }
  s.publish_link(Link::closed());
  // Envelopes still pending, and those still queued in the channel, are
  // dropped unanswered with the frame: their callers see SessionClosed.
}

asio::awaitable<Session::Walked> Session::connect_walk(Receiver& commands, Pending& pending) {
  abandon_ = false;
  auto raced = co_await (walk_and_open_channel() || serve_during_walk(commands, pending));
  // A walk that ended in the same instant as the Shutdown that abandons it
  // is closed here: the Shutdown has been answered and must be obeyed.
  if (abandon_ || raced.index() == 1) co_return Walked{};
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<Session::Walked> Session::walk_and_open_channel() {
  auto walked = co_await connector_->connect([this](Stage stage) { publish_stage(stage); });
  if (!walked) co_return Walked{Walked::Kind::WalkFailed, nullptr, std::move(walked.error())};
  std::unique_ptr<LiveLink> link = std::move(*walked);

  observe::enter(Step::LocationChannel);
  auto channel = co_await link->open_location_channel();
  if (!channel) {
    // Nothing can be done on a link without its location channel: close the
    // tunnel, its stack and the instruments connection now rather than hold
    // them while the session waits for the user.
    link.reset();
    co_return Walked{Walked::Kind::ChannelFailed, nullptr, std::move(channel.error())};
  }
  co_return Walked{Walked::Kind::Linked, std::move(link), std::nullopt};
}

asio::awaitable<void> Session::serve_during_walk(Receiver& commands, Pending& pending) {
  for (;;) {
    auto next = co_await commands.receive();
    if (!next) {
      abandon_ = true;
      co_return;
    }
    if (next->command.kind() == Command::Kind::Shutdown) {
      abandon_ = true;
      answer(*next, {});
      co_return;
    }
    // Answered once the link is ready (or by the wait after a failed walk).
    pending.push_back(std::move(*next));
  }
}

asio::awaitable<bool> Session::wait_for_retry(Receiver& commands, Pending& pending) {
  for (;;) {
    Envelope envelope;
    if (!pending.empty()) {
      envelope = std::move(pending.front());
      pending.pop_front();
    } else {
      auto next = co_await commands.receive();
      if (!next) co_return true;
      envelope = std::move(*next);
    }

    const Command::Kind kind = envelope.command.kind();
    switch (kind) {
      case Command::Kind::Suspend:
        sources_.park_route();
        publish_sources();
        answer(envelope, {});
        continue;
      case Command::Kind::Resume:
        // Nothing reaches the phone without a link; the next ready pushes it.
        (void)sources_.resume();
        publish_sources();
        answer(envelope, {});
        continue;
      case Command::Kind::Shutdown: answer(envelope, {}); co_return true;
      default: break;
    }

    answer(envelope, {});
    trigger_ = kind == Command::Kind::Reconnect ? Trigger::Reconnect : Trigger::Retry;
    switch (kind) {
      case Command::Kind::SetLocation: sources_.set_point(envelope.command.coordinate()); break;
      case Command::Kind::StartRoute:
        if (auto plan = envelope.command.take_plan()) {
          // Without a first position the sources stay as they were; the
          // walk is retried all the same.
          (void)sources_.start_route(std::move(*plan));
        }
        break;
      case Command::Kind::Deactivate:
      case Command::Kind::Reset:
        sources_.clear();
        // The phone may still show the last simulated position: the command
        // has been answered, so the release is owed to the next live link.
        release_on_ready_ = true;
        break;
      default: break;
    }
    publish_sources();
    publish_link(Link::connecting(Stage::DeveloperMode));
    co_return false;
  }
}

asio::awaitable<Session::Next> Session::become_ready_and_drive(LiveLink& link, Receiver& commands, Pending& pending) {
  observe::enter(Step::Ready);
  if (config_.observer) config_.observer->walk_ready(observe::snapshot());
  // The count of failures is kept until this link has proved itself (see
  // count_failure).
  blocked_ = false;

  if (config_.clear_on_connect || release_on_ready_) {
    auto released = co_await release(link);
    if (released) {
      release_on_ready_ = false;
    } else {
      TOV_DEBUG(kTarget, "clear on connect failed", {"error", released.error().message()});
    }
  }
  publish_link(Link::ready());
  ready_at_ = timings_.now();
  if (auto at = sources_.active_position()) {
    auto pushed = co_await push(link, *at);
    if (!pushed) TOV_DEBUG(kTarget, "could not re-assert location", {"error", pushed.error().message()});
  }
  co_return co_await drive(link, commands, pending);
}

asio::awaitable<Session::Next> Session::drive(LiveLink& link, Receiver& commands, Pending& pending) {
  // A zero period would tick without pause; the configuration never gives
  // one, so fall back to the default rather than spin.
  const auto period = config_.tick > std::chrono::nanoseconds::zero() ? config_.tick : SessionConfig{}.tick;
  platform::runtime::Interval ticks(co_await asio::this_coro::executor,
                                    std::chrono::duration_cast<platform::runtime::Interval::Clock::duration>(period));
  last_ = timings_.now();

  for (;;) {
    if (!link.heartbeat_alive()) {
      TOV_DEBUG(kTarget, "heartbeat stopped answering");
      count_failure(MorvaneError::tunnel_failed(
                      corvex::core::CorvexError(corvex::core::HeartbeatError(corvex::core::HeartbeatError::Kind::Timeout))),
                    Phase::drive());
      co_return Next::Reconnect;
    }

    // Commands first: those that waited out the walk, then any already
    // queued, so that neither a walk nor a tick can starve them.
    std::optional<Envelope> envelope;
    if (!pending.empty()) {
      envelope.emplace(std::move(pending.front()));
      pending.pop_front();
    } else if (auto polled = commands.try_receive()) {
      envelope.emplace(std::move(*polled));
    } else if (polled.error().kind == platform::runtime::TryReceiveError::Kind::closed) {
      co_return Next::End;
    }
    if (envelope) {
      const Next next = co_await apply(link, std::move(*envelope));
      if (next != Next::Continue) co_return next;
      continue;
    }

    // The heartbeat's end wakes this wait like a command or a tick, so a
    // dead link is noticed at once (at the top of the next turn) instead of
    // when the user next acts. Ticks are awaited only while a route plays.
    std::optional<std::expected<Envelope, platform::runtime::Closed>> received;
    bool tick = false;
    if (sources_.route_playing()) {
      auto woke = co_await (commands.receive() || ticks.tick() || link.heartbeat_stopped());
      if (woke.index() == 0) received.emplace(std::move(std::get<0>(woke)));
      tick = woke.index() == 1;
    } else {
      auto woke = co_await (commands.receive() || link.heartbeat_stopped());
      if (woke.index() == 0) received.emplace(std::move(std::get<0>(woke)));
    }

    Next next = Next::Continue;
    if (received) {
      // Every handle is gone: end without touching the phone's location.
      if (!*received) co_return Next::End;
      next = co_await apply(link, std::move(**received));
    } else if (tick) {
      next = co_await step(link);
    }
    if (next != Next::Continue) co_return next;
  }
}

asio::awaitable<Session::Next> Session::apply(LiveLink& link, Envelope envelope) {
  const Command::Kind kind = envelope.command.kind();
  const std::string_view label = envelope.command.label();
  last_ = timings_.now();

  Result done;
  switch (kind) {
    case Command::Kind::SetLocation: {
      const geo::Coordinate at = envelope.command.coordinate();
      done = co_await push(link, at);
      if (done) {
        sources_.set_point(at);
        publish_sources();
      }
      break;
    }
    case Command::Kind::StartRoute: {
      auto plan = envelope.command.take_plan();
      auto first = plan ? sources_.start_route(std::move(*plan)) : std::nullopt;
      if (!first) {
        TOV_DEBUG(kTarget, "route plan produced no first fix");
        break;
      }
      // The route is the active source from here on, even if the push fails.
      done = co_await push(link, first->coordinate);
      if (done) publish_sources();
      break;
    }
    case Command::Kind::Deactivate:
    case Command::Kind::Reset:
      done = co_await release(link);
      if (done) {
        sources_.clear();
        publish_sources();
      }
      break;
    case Command::Kind::Suspend:
      // The phone keeps showing its last position.
      sources_.park_route();
      publish_sources();
      break;
    case Command::Kind::Resume: {
      auto at = sources_.resume();
      if (!at) break;
      // Active again even if the push fails.
      done = co_await push(link, *at);
      if (done) publish_sources();
      break;
    }
    case Command::Kind::Reconnect:
      trigger_ = Trigger::Reconnect;
      answer(envelope, {});
      co_return Next::Reconnect;
    case Command::Kind::Shutdown:
      if (config_.clear_on_quit && sources_.has_active()) {
        auto released = co_await release(link);
        if (!released) {
          TOV_WARN(kTarget, "could not clear location on shutdown", {"error", released.error().message()});
        }
      }
      sources_.clear();
      publish_sources();
      answer(envelope, {});
      co_return Next::End;
  }

  if (done) {
    // The link works again: a Blocked left by an earlier command must not
    // outlive it.
    if (blocked_) {
      blocked_ = false;
      publish_link(Link::ready());
    }
    answer(envelope, {});
    co_return Next::Continue;
  }

  const MorvaneError& error = done.error();
  if (error.is_transient()) {
    count_failure(error, Phase::for_command(label));
    answer(envelope, std::unexpected(error));
    co_return Next::Reconnect;
  }
  publish_failure(error, Phase::for_command(label), Link::blocked(ErrorReport::from(error)));
  blocked_ = true;
  answer(envelope, std::unexpected(error));
  co_return Next::Continue;
}

asio::awaitable<Session::Next> Session::step(LiveLink& link) {
  const auto now = timings_.now();
  const auto delta = std::max(now - last_, SessionTimings::Clock::duration::zero());
  last_ = now;

  Sources::Route* route = sources_.active_route();
  if (route == nullptr) co_return Next::Continue;
  auto fix = route->player->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(delta));
  if (!fix) co_return Next::Continue;
  route->last = *fix;

  auto pushed = co_await push(link, fix->coordinate);
  if (!pushed) {
    count_failure(pushed.error(), Phase::drive());
    co_return Next::Reconnect;
  }
  // `route` is still the active route: nothing else ran on this task.
  if (route->player->finished() && route->player->plan().completion == route::Completion::reset_location) {
    auto released = co_await release(link);
    if (!released) {
      count_failure(released.error(), Phase::drive());
      co_return Next::Reconnect;
    }
    sources_.clear();
  }
  publish_sources();
  co_return Next::Continue;
}

asio::awaitable<Result> Session::push(LiveLink& link, geo::Coordinate at) {
  co_return co_await within_answer_time(link.push_location(at));
}

asio::awaitable<Result> Session::release(LiveLink& link) {
  co_return co_await within_answer_time(link.release_location());
}

asio::awaitable<Result> Session::within_answer_time(asio::awaitable<Result> call) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, timings_.answer_timeout);
  auto raced = co_await (std::move(call) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // Counted like any device failure, so the session reconnects.
  co_return std::unexpected(device::map_device_error(observe::noted(corvex::core::CorvexError(corvex::core::CorvexError::Kind::Timeout))));
}

void Session::count_failure(const MorvaneError& error, Phase phase) {
  // Failures are counted only on a live link, so ready_at_ is set.
  if (ready_at_ && timings_.now() - *ready_at_ >= timings_.ready_settle) attempt_ = 0;
  attempt_ += 1;
  trigger_ = Trigger::Failure;
  auto report = ErrorReport::from(error);
  Link link = config_.attempts_before_fault >= attempt_
                  ? Link::retrying(attempt_, config_.attempts_before_fault, std::move(report))
                  : Link::fault(std::move(report));
  publish_failure(error, phase, std::move(link));
}

void Session::publish_link(Link link) {
  // The previous link (and any report it held) is released outside the lock.
  Link previous = std::move(link);
  state_.send_modify([&previous](SessionState& state) { std::swap(state.link, previous); });
}

void Session::publish_stage(Stage stage) {
  publish_link(Link::connecting(stage));
}

void Session::publish_sources() {
  // Computed before taking the channel's lock: the route's length is summed
  // over every point of its plan.
  LiveState live = sources_.live_state();
  std::optional<RouteState> suspended = sources_.suspended_state();
  state_.send_modify([&](SessionState& state) {
    std::swap(state.live, live);
    std::swap(state.suspended, suspended);
  });
}

void Session::publish_failure(const MorvaneError& error, Phase phase, Link link) {
  std::optional<std::string_view> outcome;
  switch (link.kind()) {
    case Link::Kind::Retrying: outcome = "retrying"; break;
    case Link::Kind::Fault: outcome = "fault"; break;
    case Link::Kind::Blocked: outcome = "blocked"; break;
    default: break;
  }
  if (config_.observer) {
    config_.observer->failed(observe::Failure{phase, observe::snapshot(), error, outcome});
  }
  publish_link(std::move(link));
}

}  // namespace morvane_core::session::detail

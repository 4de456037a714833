/*
 * Runs the page's session commands: opening, closing, reconnecting and resetting phone sessions,
 * and sending location and route commands to the open ones. AppState holds the list of sessions,
 * each with a handle, a pump and an epoch, and the handlers work on handles taken from it. A
 * command for all phones goes through broadcast, which gives each handle its own send. A reset
 * also works on a phone with no session, through a temporary one that is never added to the list.
 * Sessions removed from the list are shut down through the bridge, and opening a phone ends its
 * old session before a new one is started.
 */
#include "morvane_app/commands/session.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "morvane_app/bridge/bridge.hpp"
#include "morvane_app/dto/config.hpp"
#include "morvane_app/dto/coordinate.hpp"
#include "morvane_app/dto/route_plan.hpp"
#include "morvane_app/hooks/hooks.hpp"
#include "morvane_core/device/muxd.hpp"
#include "morvane_core/observe/scope.hpp"
#include "morvane_core/pipeline/pipeline.hpp"

namespace morvane_app::commands::session {

namespace {

using invoke::Answer;
using invoke::Failure;
using invoke::Json;
using morvane_core::error::MorvaneError;
using morvane_core::geo::Coordinate;
using morvane_core::session::Command;
using morvane_core::session::Link;
using morvane_core::session::LiveState;
using morvane_core::session::Reply;
using morvane_core::session::SessionConfig;
using morvane_core::session::SessionHandle;

// Sends one command and hands back the reply; owns what it uses.
asio::awaitable<Reply> send_command(SessionHandle session, Command command) {
  co_return co_await session.send(std::move(command));
}

// The seed of a new session: its outcome reaches nobody.
asio::awaitable<void> send_and_forget(SessionHandle session, Command command) {
  (void)co_await session.send(std::move(command));
}

Answer fail(ErrorReport report) {
  return std::unexpected(Failure(std::move(report)));
}

// A command with nothing to return answers null on success, so the page tells the outcomes apart
// by the rejection alone.
Answer null_or(const Outcome& outcome) {
  if (!outcome) return fail(outcome.error());
  return Json(nullptr);
}

Answer from_reply(const Reply& reply) {
  if (!reply) return fail(ErrorReport::from(reply.error()));
  return Json(nullptr);
}

// The managed AppState, or the shell's rejection.
std::expected<std::shared_ptr<state::AppState>, Failure> app_state(const invoke::Call& call) {
  return call.state<state::AppState>("AppState");
}

std::expected<std::optional<std::string>, Failure> optional_udid(const invoke::Call& call) {
  auto udid = call.args.optional<std::string>("udid");
  if (!udid) return std::unexpected(Failure(udid.error()));
  return std::move(*udid);
}

// Serves the commands that carry no data. An unavailable state rejects the call before any session
// is touched.
asio::awaitable<Answer> broadcast_command(invoke::Call call, Command::Kind kind) {
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  const Command::Kind k = kind;
  // The lambda is no coroutine itself: it only builds the command and passes it with the handle to
  // send_command, whose own frame keeps both while the send is pending. Nothing pending therefore
  // refers back to the lambda's captures.
  auto outcome = co_await broadcast(*st, [k](SessionHandle h) {
    switch (k) {
      case Command::Kind::Suspend: return send_command(std::move(h), Command::suspend());
      case Command::Kind::Resume: return send_command(std::move(h), Command::resume());
      case Command::Kind::Reset: return send_command(std::move(h), Command::reset());
      // Callers in this file pass just four kinds, so what reaches the default is Deactivate.
      default: return send_command(std::move(h), Command::deactivate());
    }
  });
  co_return null_or(outcome);
}

}  // namespace

// --- shared operations ------------------------------------------------------

ErrorReport closed(std::optional<std::string_view> udid) {
  // Builds the page's report and also notifies the hooks, so call it only when a closed session
  // really is the outcome. Without a udid the error belongs to no particular phone.
  const auto error = MorvaneError::session_closed();
  hooks::phone_error(udid, "closed", std::nullopt, std::nullopt, error, morvane_core::observe::Shelf{});
  return ErrorReport::from(error);
}

// Only builds the report; sole_device passes it to the hooks.
ErrorReport no_device_selected() {
  return {"no_device_selected", "more than one device is connected",
          "Pick the iPhone you want to reset from the device list.", false};
}

ErrorReport connect_timeout() {
  return {"connect_timeout", "The iPhone didn't finish connecting.", "Unplug and reconnect the iPhone, then unlock it.",
          false};
}

asio::awaitable<void> teardown(state::ActiveSession session, std::shared_ptr<const tuning::Tuning> tuning) {
  co_await bridge::shut_down(std::move(session), std::move(tuning));
}

// Gives the point of the first listed session whose live state comes from a Quick source. Sessions
// live from another source are passed over, and with none matching there is nothing to mirror.
std::optional<Coordinate> mirrored_point(const state::AppState& state) {
  for (const auto& open : state.sessions()) {
    const auto now = open.handle.state();
    if (now.live.source == LiveState::Source::Quick) return now.live.coordinate;
  }
  return std::nullopt;
}

// Replaces whatever session this phone has. The order matters: the old one leaves the list and is
// fully shut down before the provider is asked for, and the new one is listed only once its handle
// and pump exist.
asio::awaitable<std::expected<dto::SessionEnvelope, ErrorReport>> open_session(platform::shell::AppHandle app,
                                                                               std::shared_ptr<state::AppState> state,
                                                                               std::string udid) {
  const auto tuning = bridge::tuning_of(app);
  std::optional<std::uint64_t> ended_epoch;
  // Taking the session out of the list first means that other commands no longer find it while it
  // is shutting down. Its epoch is saved because the session is moved away on the next step.
  if (auto old = state->take_session(udid)) {
    ended_epoch = old->epoch;
    co_await teardown(std::move(*old), tuning);
  }

  auto provider = co_await morvane_core::device::Muxd::from_env().provider_for(udid);
  if (!provider) {
    hooks::provider_failed(udid, "session_open", provider.error());
    // The old session is gone: the page must hear so, or it would show a
    // session attached that no longer exists.
    if (ended_epoch) {
      app.emit(bridge::kSessionState, nlohmann::ordered_json(dto::SessionEnvelope::closing(udid, *ended_epoch)));
    }
    co_return std::unexpected(ErrorReport::from(provider.error()));
  }

  // Drawn only after the provider succeeded, so a failed open uses up no epoch. The closing
  // message above carries the old session's epoch, which matches the session the page knows.
  const std::uint64_t epoch = state->next_epoch();
  // A copy of the stored settings as they are now; a later config_set changes the stored ones, not
  // this copy. The observer is set on the copy because it is tied to this phone.
  SessionConfig config = state->config();
  config.observer = hooks::observer(udid);
  auto shared = std::make_shared<const corvex::provider::UsbmuxdProvider>(std::move(*provider));
  SessionHandle handle = tuning->spawn_session(app.executor(), std::move(shared), std::move(config));
  auto pump = bridge::spawn_pump(app, epoch, udid, handle);
  // Read before the seed is started, so the answer describes the session as it was then. The seed
  // runs as its own task and opening does not wait for it.
  auto now = handle.state();

  // This phone's old session is already gone, so the point is another's.
  if (auto seed = mirrored_point(*state)) (void)app.spawn(send_and_forget(handle, Command::set_location(*seed)));

  // Another open for the same phone may have installed its session while this one was waiting. The
  // session pushed out of the list is handed back here and must be shut down, as nothing else
  // would do it.
  if (auto replaced = state->install_session(state::ActiveSession{udid, handle, std::move(pump), epoch})) {
    co_await teardown(std::move(*replaced), tuning);
  }
  co_return dto::SessionEnvelope::open(std::move(udid), epoch, std::move(now));
}

asio::awaitable<Outcome> broadcast(std::shared_ptr<state::AppState> state, PerSession<SessionHandle> op) {
  // The handles are collected before any send, so a session opened during the broadcast does not
  // receive the command.
  std::vector<SessionHandle> handles;
  for (auto& open : state->sessions()) handles.push_back(std::move(open.handle));
  // The closed report is passed as a function, not as a value, because making it notifies the
  // hooks; that must happen only if the report is needed.
  co_return co_await broadcast_to<SessionHandle>(co_await asio::this_coro::executor, std::move(handles), std::move(op),
                                                 [] { return closed(std::nullopt); });
}

// Picks the phone when the caller named none. A failed device read returns its own error; exactly
// one device gives its udid; none and several give two different reports, both passed to the
// hooks.
asio::awaitable<std::expected<std::string, ErrorReport>> sole_device() {
  auto list = co_await bridge::read_devices();
  if (list.error) co_return std::unexpected(*list.error);
  if (list.devices.size() == 1) co_return list.devices.front().udid;
  const ErrorReport report = list.devices.empty() ? ErrorReport::from(MorvaneError::no_device()) : no_device_selected();
  hooks::phone_report(std::nullopt, "command", std::nullopt, "reset", report);
  co_return std::unexpected(report);
}

// Waits until the link is ready, fails or closes, or the deadline passes. The deadline is a fixed
// point in time, so a link that keeps going from Connecting to Retrying and back gains no extra
// time.
asio::awaitable<Outcome> await_ready(SessionHandle session, std::string udid, tuning::Clock::time_point deadline,
                                     std::shared_ptr<tuning::Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  auto states = session.state_receiver();
  for (;;) {
    // The current state is looked at before any waiting, so a session that is already ready
    // returns at once. Reading also marks the state as seen, so the wait below wakes for a newer
    // one only.
    const auto now = states.borrow_and_update();
    switch (now.link.kind()) {
      case Link::Kind::Ready: co_return Outcome{};
      // Both states carry a reason, and that reason becomes the error. Retrying is not treated as
      // failure and keeps the loop going.
      case Link::Kind::Fault:
      case Link::Kind::Blocked: co_return std::unexpected(*now.link.reason());
      case Link::Kind::Closed: co_return std::unexpected(closed(udid));
      case Link::Kind::Connecting:
      case Link::Kind::Retrying: break;
    }
    // The first to finish ends the wait and the other is cancelled. Index 0 is a state change,
    // index 1 the deadline.
    auto woke = co_await (states.changed() || clock->sleep_until(deadline));
    if (woke.index() == 1) {
      const ErrorReport report = connect_timeout();
      hooks::phone_report(udid, "connect", std::nullopt, "reset", report);
      co_return std::unexpected(report);
    }
    // The session task has ended.
    if (!std::get<0>(woke)) co_return std::unexpected(closed(udid));
  }
}

// Resets a phone that has no open session by connecting a temporary one, waiting for it to be
// ready and sending the reset. Once that session is spawned, each path goes on to the shutdown at
// the end, so do not return early in between.
asio::awaitable<Outcome> cold_reset(platform::shell::AppHandle app, std::shared_ptr<state::AppState> state,
                                    std::string udid) {
  const auto tuning = bridge::tuning_of(app);
  auto provider = co_await morvane_core::device::Muxd::from_env().provider_for(udid);
  if (!provider) {
    hooks::provider_failed(udid, "reset", provider.error());
    co_return std::unexpected(ErrorReport::from(provider.error()));
  }
  SessionConfig config = state->config();
  config.observer = hooks::observer(udid);
  // Cleared when the link is ready and again when it ends, whatever the
  // stored settings say: clearing is the whole point of this session.
  config.clear_on_connect = true;
  config.clear_on_quit = true;
  auto shared = std::make_shared<const corvex::provider::UsbmuxdProvider>(std::move(*provider));
  SessionHandle temporary = tuning->spawn_session(app.executor(), std::move(shared), std::move(config));
  // Taken from the tuning's clock, the same one await_ready sleeps on; mixing two clocks would
  // make the deadline meaningless.
  const auto deadline = tuning->clock->now() + tuning->ready_deadline;

  Outcome result = co_await await_ready(temporary, udid, deadline, tuning->clock);
  // The reset is sent only over a ready link. If waiting failed, that error is kept and returned
  // after the shutdown.
  if (result) {
    auto reset = co_await temporary.send(Command::reset());
    if (!reset) result = std::unexpected(ErrorReport::from(reset.error()));
  }
  // Never listed and without a pump: shut it down here, whatever happened.
  co_await bridge::shut_down(state::ActiveSession{udid, temporary, {}, 0}, tuning);
  co_return result;
}

// --- command handlers ---------------------------------------------------------

asio::awaitable<Answer> session_open(invoke::Call call) {
  auto udid = call.args.required<std::string>("udid");
  if (!udid) co_return std::unexpected(Failure(udid.error()));
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  auto envelope = co_await open_session(call.app, *st, std::move(*udid));
  if (!envelope) co_return fail(envelope.error());
  co_return Json(*envelope);
}

asio::awaitable<Answer> session_close(invoke::Call call) {
  auto udid = optional_udid(call);
  if (!udid) co_return std::unexpected(udid.error());
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  // Sessions leave the list before any shutdown begins. A udid with no open session leaves this
  // empty, and the answer is then an empty array, not an error.
  std::vector<state::ActiveSession> taken;
  if (*udid) {
    if (auto one = (*st)->take_session(**udid)) taken.push_back(std::move(*one));
  } else {
    taken = (*st)->take_sessions();
  }
  const auto tuning = bridge::tuning_of(call.app);
  Json answer = Json::array();
  std::vector<platform::runtime::JoinHandle<void>> teardowns;
  for (auto& s : taken) {
    // The envelope has to be made first, because the next line moves the session away. The answer
    // lists the sessions in the order they were taken.
    answer.push_back(dto::SessionEnvelope::closing(s.udid, s.epoch));
    teardowns.push_back(call.app.spawn(teardown(std::move(s), tuning)));
  }
  // All at once; the answer comes when every one has ended.
  for (auto& t : teardowns) (void)co_await t.join();
  co_return answer;
}

asio::awaitable<Answer> session_snapshot(invoke::Call call) {
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  Json answer = Json::array();
  // Each entry pairs the session's epoch with its state at this moment, in the form session_open
  // answers with. No sessions give an empty array.
  for (auto& open : (*st)->sessions()) {
    answer.push_back(dto::SessionEnvelope::open(std::move(open.udid), open.epoch, open.handle.state()));
  }
  co_return answer;
}

asio::awaitable<Answer> reconnect(invoke::Call call) {
  auto udid = optional_udid(call);
  if (!udid) co_return std::unexpected(udid.error());
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  if (*udid) {
    // A named phone gets the command whatever its link state; only the search without a udid
    // filters by it. A phone that is not listed counts as closed.
    auto open = (*st)->session_for(**udid);
    if (!open) co_return fail(closed(**udid));
    co_return from_reply(co_await open->second.send(Command::reconnect()));
  }
  std::vector<SessionHandle> stuck;
  // Example: of three sessions with links Ready, Fault and Blocked, the last two are reconnected.
  // If all were Ready, the list stays empty and the command fails as closed.
  for (auto& open : (*st)->sessions()) {
    const auto kind = open.handle.state().link.kind();
    if (kind == Link::Kind::Fault || kind == Link::Kind::Blocked) stuck.push_back(std::move(open.handle));
  }
  if (stuck.empty()) co_return fail(closed(std::nullopt));
  // One after another; the first failure ends the command.
  for (auto& h : stuck) {
    auto reply = co_await h.send(Command::reconnect());
    if (!reply) co_return fail(ErrorReport::from(reply.error()));
  }
  co_return Json(nullptr);
}

// Chooses among three ways: with no udid and sessions open, all of them are reset; a phone with a
// session is reset through it; a phone without one gets a cold reset. With no udid and no
// sessions, the only connected device is used.
asio::awaitable<Answer> reset(invoke::Call call) {
  auto udid = optional_udid(call);
  if (!udid) co_return std::unexpected(udid.error());
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  std::string chosen;
  if (*udid) {
    chosen = **udid;
  } else {
    // The call is moved away here, which is fine only because this path returns at once; the paths
    // below still use it.
    if (!(*st)->sessions().empty()) co_return co_await broadcast_command(std::move(call), Command::Kind::Reset);
    auto sole = co_await sole_device();
    if (!sole) co_return fail(sole.error());
    chosen = std::move(*sole);
  }
  // Looked up after the device read, so a session opened during that wait is used instead of
  // starting a second one.
  if (auto open = (*st)->session_for(chosen)) co_return from_reply(co_await open->second.send(Command::reset()));
  co_return null_or(co_await cold_reset(call.app, *st, std::move(chosen)));
}

// Works on the phone's provider directly and so needs neither AppState nor an open session.
asio::awaitable<Answer> developer_mode_reveal(invoke::Call call) {
  auto udid = call.args.required<std::string>("udid");
  if (!udid) co_return std::unexpected(Failure(udid.error()));
  constexpr std::string_view kLabel = "developer_mode_reveal";
  auto provider = co_await morvane_core::device::Muxd::from_env().provider_for(*udid);
  if (!provider) {
    hooks::phone_error(*udid, "command", "provider", kLabel, provider.error(), morvane_core::observe::Shelf{});
    co_return fail(ErrorReport::from(provider.error()));
  }
  // Kept in a local so that the provider stays alive for as long as the operation below is using
  // it.
  const corvex::provider::UsbmuxdProvider phone = std::move(*provider);
  // Capturing gathers a shelf while the operation runs, and a failure hands it to the hooks with
  // the error. The provider failure above has nothing captured and passes an empty shelf.
  auto run = co_await morvane_core::observe::capture(morvane_core::pipeline::reveal_developer_mode(phone));
  if (!run.value) {
    hooks::phone_error(*udid, "command", "developer_mode", kLabel, run.value.error(), run.shelf);
    co_return fail(ErrorReport::from(run.value.error()));
  }
  co_return Json(nullptr);
}

asio::awaitable<Answer> set_location(invoke::Call call) {
  auto at = call.args.decode("at", dto::CoordinateDto::decode);
  if (!at) co_return std::unexpected(Failure(at.error()));
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  // Checked before the sessions are even looked at.
  auto point = at->to_coordinate();
  if (!point) co_return fail(point.error());
  const Coordinate c = *point;
  auto outcome =
      co_await broadcast(*st, [c](SessionHandle h) { return send_command(std::move(h), Command::set_location(c)); });
  // Counted once per command, not once per session, and only if the broadcast succeeded.
  if (outcome) hooks::count(hooks::Metric::location_changes, 1);
  co_return null_or(outcome);
}

asio::awaitable<Answer> start_route(invoke::Call call) {
  auto dto = call.args.decode("plan", dto::RoutePlanDto::decode);
  if (!dto) co_return std::unexpected(Failure(dto.error()));
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  // Decoding and converting are separate steps: a plan that does not decode is an argument
  // failure, one that does not convert is reported with its own error. Either way no session
  // receives anything.
  auto plan = dto::to_route_plan(*dto);
  if (!plan) co_return fail(plan.error());
  // Copied out now because the plan is moved into the lambda below, while the metric needs the
  // mode afterwards.
  const auto mode = plan->mode;
  // Each session gets a copy of its own, points included.
  auto outcome = co_await broadcast(*st, [plan = std::move(*plan)](SessionHandle h) {
    return send_command(std::move(h), Command::start_route(plan));
  });
  if (outcome) {
    hooks::count(hooks::Metric::route_starts, 1);
    hooks::count(hooks::travel_metric(mode), 1);
  }
  co_return null_or(outcome);
}

asio::awaitable<Answer> suspend(invoke::Call call) {
  co_return co_await broadcast_command(std::move(call), Command::Kind::Suspend);
}

asio::awaitable<Answer> resume(invoke::Call call) {
  co_return co_await broadcast_command(std::move(call), Command::Kind::Resume);
}

asio::awaitable<Answer> deactivate(invoke::Call call) {
  co_return co_await broadcast_command(std::move(call), Command::Kind::Deactivate);
}

asio::awaitable<Answer> config_get(invoke::Call call) {
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  co_return Json(dto::ConfigDto::from((*st)->config()));
}

// Stores the page's settings after forcing them into range, and answers with what was stored. The
// page should show the answer, since it may differ from what was sent.
asio::awaitable<Answer> config_set(invoke::Call call) {
  auto wanted = call.args.decode("config", dto::ConfigDto::decode);
  if (!wanted) co_return std::unexpected(Failure(wanted.error()));
  auto st = app_state(call);
  if (!st) co_return std::unexpected(st.error());
  const dto::ConfigDto w = *wanted;
  // One hold of the lock, so a concurrent change of the disk-image folders
  // or source is kept rather than replaced by an older copy.
  const SessionConfig stored = (*st)->update_config([&w](SessionConfig& c) {
    // Zero attempts are stored as 1, and a tick outside the limits becomes the nearer limit.
    // Fields not assigned here keep their stored values.
    c.attempts_before_fault = std::max<std::uint32_t>(w.attempts_before_fault, 1);
    c.tick = std::chrono::milliseconds(std::clamp(w.tick_ms, kMinTickMs, kMaxTickMs));
    c.clear_on_connect = w.clear_on_connect;
    c.clear_on_quit = w.clear_on_quit;
    // The shared settings hold no observer; open_session and cold_reset each put the phone's own
    // one into their copy.
    c.observer = nullptr;
  });
  co_return Json(dto::ConfigDto::from(stored));
}

}  // namespace morvane_app::commands::session

/*
 * Keeps the UI told about connected phones and open sessions, and ends sessions when their phone
 * goes or the app exits. A watch loop lists devices, stores and emits changes, and closes sessions
 * whose phone has left; a pump for each session forwards its states as events until the session
 * task ends. AppState is shared between these paths, so a session is first taken out of it and
 * then handed by value to shut_down. The epoch tells one session from a later one on the same
 * phone.
 */
#include "morvane_app/bridge/bridge.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "morvane_app/dto/session_envelope.hpp"
#include "morvane_app/hooks/hooks.hpp"
#include "morvane_app/known_devices/known_devices.hpp"
#include "morvane_core/device/muxd.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::bridge {

namespace {

constexpr std::string_view kTarget = "morvane_app::bridge";

using morvane_core::device::Transport;
using morvane_core::error::ErrorReport;
using morvane_core::session::Command;
using morvane_core::session::Link;
using morvane_core::session::SessionHandle;
using morvane_core::session::SessionState;

// Runs for the life of the app, unless the state is missing. Each round lists, publishes, ends
// orphaned sessions and then sleeps; because endings are awaited in turn, a slow shutdown delays
// the next listing.
asio::awaitable<void> watch(platform::shell::AppHandle app) {
  const auto state = app.state<state::AppState>();
  // Registered at start-up before any command can start the watch.
  if (!state) {
    TOV_ERROR(kTarget, "no application state; the device watch stops");
    co_return;
  }
  const auto tuning = tuning_of(app);
  std::optional<std::string> previous;
  for (;;) {
    auto list = co_await read_devices();
    std::string text = to_json_string(list);
    // The first round has no previous text, so even an empty list is published. The text includes
    // the error, so a listing that starts to fail, or fails differently, counts as a change too.
    if (!previous || *previous != text) {
      previous = std::move(text);
      state->set_devices(list.devices);
      app.emit(kDevicesChanged, nlohmann::ordered_json(list));
    }
    // A listing that failed says nothing about which phones are gone.
    if (!list.error) {
      for (auto& open : state->sessions()) {
        bool present = false;
        for (const auto& d : list.devices) {
          // A phone seen solely over the network counts as gone: with one entry for the udid and
          // Transport::Network, present stays false and the session is ended.
          if (d.udid == open.udid && d.transport != Transport::Network) {
            present = true;
            break;
          }
        }
        if (present) continue;
        // Only if it is still the session seen in the snapshot, not one
        // opened again meanwhile.
        auto taken = state->take_session_if(open.epoch);
        if (!taken) continue;
        TOV_INFO(kTarget, "phone gone; ending its session", {"udid", open.udid}, {"epoch", open.epoch});
        co_await shut_down(std::move(*taken), tuning);
        // shut_down aborts the pump, which may stop it before its own closing event, so the event
        // is sent from here.
        app.emit(kSessionState, nlohmann::ordered_json(dto::SessionEnvelope::closing(open.udid, open.epoch)));
      }
    }
    co_await tuning->clock->sleep_until(tuning->clock->now() + tuning->watch_period);
  }
}

asio::awaitable<void> remember(std::shared_ptr<known_devices::KnownDevices> known, std::string udid) {
  // Writes the file: blocking work.
  co_await platform::runtime::spawn_blocking([&] { known->remember(udid); });
}

// Emits the current state before waiting for a change, so the page gets a state even if nothing
// changes afterwards. States that follow quickly may be merged, since the receiver yields the
// latest value.
asio::awaitable<void> pump(platform::shell::AppHandle app, std::uint64_t epoch, std::string udid,
                           platform::runtime::WatchReceiver<SessionState> states) {
  const auto known = app.state<known_devices::KnownDevices>();
  bool remembered = false;
  for (;;) {
    SessionState now = states.borrow_and_update();
    hooks::session_state(udid, now);
    if (now.link.kind() == Link::Kind::Ready) {
      if (!remembered) {
        // Set before the await and kept for the whole pump, so a session that drops out of Ready
        // and returns does not write the file again.
        remembered = true;
        if (known) co_await remember(known, udid);
      }
    }
    app.emit(kSessionState, nlohmann::ordered_json(dto::SessionEnvelope::open(udid, epoch, std::move(now))));
    // Fails once the session task has ended.
    if (!co_await states.changed()) break;
  }
  hooks::record_session(udid);
  app.emit(kSessionState, nlohmann::ordered_json(dto::SessionEnvelope::closing(udid, epoch)));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const DeviceListDto& list) {
  j = nlohmann::ordered_json::object();
  // Created as an array so that no devices gives [] and not null. The error key is likewise
  // present in both cases, with null for success.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : list.devices) devices.push_back(d);
  j["devices"] = std::move(devices);
  j["error"] = list.error ? list.error->to_json() : nlohmann::ordered_json(nullptr);
}

// Goes through the same to_json as the emitted event, so watch compares exactly the content the
// page would receive.
std::string to_json_string(const DeviceListDto& list) {
  return nlohmann::ordered_json(list).dump();
}

asio::awaitable<DeviceListDto> read_devices() {
  const auto muxd = morvane_core::device::Muxd::from_env();
  auto listing = co_await muxd.list_detailed();
  DeviceListDto out;
  // Filled before the hook runs, as the hook is given a pointer to this report, or null on
  // success. On failure the device list stays empty.
  if (!listing) out.error = ErrorReport::from(listing.error());
  hooks::listed(listing, out.error ? &*out.error : nullptr);
  if (listing) {
    out.devices.reserve(listing->devices.size());
    for (const auto& info : listing->devices) out.devices.push_back(dto::DeviceDto::from(info));
  }
  co_return out;
}

platform::runtime::JoinHandle<void> spawn_device_watch(platform::shell::AppHandle app) {
  // Fetched first because app is moved into the coroutine in the next statement, and the order in
  // which call arguments are evaluated is not fixed.
  auto executor = app.executor();
  return platform::runtime::spawn(executor, watch(std::move(app)));
}

platform::runtime::JoinHandle<void> spawn_pump(platform::shell::AppHandle app, std::uint64_t epoch, std::string udid,
                                               const SessionHandle& session) {
  auto executor = app.executor();
  return platform::runtime::spawn(executor, pump(std::move(app), epoch, std::move(udid), session.state_receiver()));
}

// Takes the session by value, so the caller must already have removed it from AppState. It returns
// once the session answers or the wait runs out, whichever is first.
asio::awaitable<void> shut_down(state::ActiveSession session, std::shared_ptr<const tuning::Tuning> tuning) {
  using namespace asio::experimental::awaitable_operators;
  // No further event from this session's pump.
  session.pump.abort();
  const auto clock = tuning->clock;
  const auto wait = tuning->shutdown_wait;
  const SessionHandle handle = session.handle;
  // The operator cancels the loser and yields a variant: index 0 means send finished first, index
  // 1 means the clock did and the task has to be aborted.
  auto answered = co_await (handle.send(Command::shutdown()) || clock->sleep_until(clock->now() + wait));
  if (answered.index() == 1) {
    TOV_WARN(kTarget, "session did not answer shutdown; aborting it", {"udid", session.udid}, {"epoch", session.epoch});
    handle.abort();
  }
  // Any other outcome (SessionClosed from a session that had already ended)
  // needs nothing more.
}

// Blocks the calling thread on a future, so it must not run on the thread that drives the app's
// executor: the endings could not progress and the wait would run to its limit.
void end_sessions_on_exit(const platform::shell::AppHandle& app) {
  const auto state = app.state<state::AppState>();
  if (!state) return;
  std::vector<state::ActiveSession> open = state->take_sessions();
  if (open.empty()) return;
  const auto tuning = tuning_of(app);
  // Shared with the task, because this function may time out and return while the task is still
  // running and has yet to set the value.
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  // One task ends them all at once; each ending is bounded by the shutdown
  // wait, after which its session task is aborted.
  (void)app.spawn([](std::vector<state::ActiveSession> sessions, std::shared_ptr<const tuning::Tuning> tuning,
                     std::shared_ptr<std::promise<void>> ended) -> asio::awaitable<void> {
    // The lambda captures nothing and takes all it needs as parameters. Those are stored in the
    // coroutine frame, while captures would die with the temporary lambda.
    std::vector<platform::runtime::JoinHandle<void>> endings;
    const auto executor = co_await asio::this_coro::executor;
    // Everything is started before the first join, so three sessions that each use the full wait
    // take about one wait together, not three.
    for (auto& s : sessions) endings.push_back(platform::runtime::spawn(executor, shut_down(std::move(s), tuning)));
    for (auto& e : endings) (void)co_await e.join();
    ended->set_value();
  }(std::move(open), tuning, ended));
  TOV_INFO(kTarget, "ending sessions before exit");
  // A margin over the shutdown wait: the exit goes on even if the runtime
  // cannot run the task at all.
  if (done.wait_for(tuning->shutdown_wait + std::chrono::seconds(2)) != std::future_status::ready) {
    TOV_WARN(kTarget, "sessions did not end before exit");
  }
}

std::shared_ptr<const tuning::Tuning> tuning_of(const platform::shell::AppHandle& app) {
  if (auto t = app.state<tuning::Tuning>()) return t;
  // The empty deleter makes this a non-owning pointer to the shared defaults, so callers hold the
  // same type in both cases and nothing is freed.
  return std::shared_ptr<const tuning::Tuning>(&tuning::defaults(), [](const tuning::Tuning*) {});
}

}  // namespace morvane_app::bridge

#pragma once
// The connect walk of one session: from the Developer Mode check to a live
// instruments link with its heartbeat, publishing the stages
// "developer_mode", "disk_image", "tunnel", "dvt" and "location" in that
// order and entering the walk's diagnostic steps on the session's shelf.
//
//   1. Developer Mode must be on (when off, its Settings row is revealed and
//      the walk ends with DeveloperModeDisabled).
//   2. A probe tunnel tells whether the developer services are reachable;
//      if they are, it is kept, else it is closed and the disk image is
//      mounted, and a second tunnel is opened afterwards. At most one
//      tunnel is open at any time.
//   3. The instruments hub is reached inside the tunnel (three attempts, a
//      pause before the second and the third: a freshly mounted image's
//      services take a moment to listen).
//   4. The heartbeat is started, last, so that nothing the walk opened
//      outlives a failed or abandoned walk.
//
// The walk is written once over its steps (`Steps`, see below), so that the
// order, the retries and the cleanup are the same for the phone and in
// tests. It runs on the session task; each step's device failures arrive
// already mapped to core errors. Dropping the walk at any suspension point
// closes what it holds in reverse order of opening.
//
// A `Steps` type provides, each awaitable on the calling task:
//   developer_mode()        -> expected<bool>     the Developer Mode status
//   reveal_developer_mode() -> expected<void>
//   open_tunnel()           -> expected<Tunnel>   lockdown to service discovery
//   ensure_ddi()            -> expected<D>        D has debug(): the mount's outcome
//   open_dvt_once(Tunnel&, port) -> expected<Instruments>
//   start_heartbeat()       -> expected<Heartbeat>
// and the static functions has_developer_services(const Tunnel&) and
// service_port(const Tunnel&, name) -> optional<uint16_t>.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "corvex/core/errors.hpp"
#include "corvex/dvt/remote_server.hpp"
#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/pipeline/deadline.hpp"
#include "morvane_core/session/connector.hpp"
#include "morvane_core/session/state.hpp"
#include "platform/log/log.hpp"

namespace morvane_core::pipeline {

// Attempts to reach the instruments hub, and the pause before each retry.
inline constexpr unsigned kDvtAttempts = 3;
inline constexpr std::chrono::seconds kDvtPause{1};

// How long the walk waits for the phone in one of its short steps (the
// Developer Mode question and the reveal, one instruments attempt, the
// heartbeat's start). Each is a lockdown session and a request or two, which
// a phone answers within a second; the tunnel and the disk-image step bound
// their own waits (TunnelOptions, MounterOptions).
inline constexpr std::chrono::seconds kStepTimeout{10};

// The walk's own waits, injectable so tests run in milliseconds.
struct WalkTimings {
  std::chrono::nanoseconds dvt_pause = kDvtPause;
  std::chrono::nanoseconds step_timeout = kStepTimeout;
};

// A live link: the instruments client with its reader, the heartbeat task,
// and the tunnel with its TCP stack. They are dropped in that order (the
// instruments connection runs through the tunnel, so it goes before it).
template <typename Tunnel, typename Instruments, typename Heartbeat>
struct BasicConnection {
  // Declared in reverse: members are destroyed last to first.
  Tunnel tunnel;
  Heartbeat heartbeat;
  Instruments instruments;
};

namespace detail {
inline constexpr std::string_view kSessionTarget = "morvane_core::session";
inline constexpr std::string_view kPipelineTarget = "morvane_core::pipeline";
}  // namespace detail

template <typename Steps>
using ConnectionOf = BasicConnection<typename Steps::Tunnel, typename Steps::Instruments, typename Steps::Heartbeat>;

// One connect walk over `steps`; see the file comment.
template <typename Steps>
asio::awaitable<std::expected<ConnectionOf<Steps>, error::MorvaneError>> walk(Steps& steps,
                                                                              const session::StagePublisher& publish,
                                                                              WalkTimings timings = {}) {
  using error::MorvaneError;
  using observe::Step;
  using session::Stage;
  using Tunnel = typename Steps::Tunnel;
  using Instruments = typename Steps::Instruments;

  publish(Stage::DeveloperMode);
  observe::enter(Step::Provider);
  observe::enter(Step::DeveloperMode);
  auto mode = co_await within(timings.step_timeout, steps.developer_mode());
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  observe::note_developer_mode(*mode);
  if (!*mode) {
    // Only a hint for the user: the walk ends the same either way.
    auto revealed = co_await within(timings.step_timeout, steps.reveal_developer_mode());
    if (!revealed) {
      TOV_WARN(detail::kSessionTarget, "could not reveal the Developer Mode row in Settings",
               {"error", revealed.error().message()});
    }
    co_return std::unexpected(MorvaneError::developer_mode_disabled());
  }

  publish(Stage::DiskImage);
  observe::enter(Step::TunnelProbe);
  std::optional<Tunnel> tunnel;
  {
    auto probe = co_await steps.open_tunnel();
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    if (Steps::has_developer_services(*probe)) {
      TOV_DEBUG(detail::kSessionTarget, "developer services already present, skipping the mount");
      observe::note_disk_image("mounted");
      tunnel.emplace(std::move(*probe));
    }
    // Otherwise the probe closes here: the mount needs no tunnel, and one
    // tunnel at a time is all a phone is asked to carry.
  }
  if (!tunnel) {
    auto mounted = co_await steps.ensure_ddi();
    if (!mounted) co_return std::unexpected(std::move(mounted.error()));
    TOV_DEBUG(detail::kSessionTarget, "developer disk image ready", {"mounted", mounted->debug()});
  }

  publish(Stage::Tunnel);
  if (!tunnel) {
    observe::enter(Step::Tunnel);
    auto fresh = co_await steps.open_tunnel();
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    tunnel.emplace(std::move(*fresh));
  }

  publish(Stage::Dvt);
  observe::enter(Step::DeveloperServices);
  const auto port = Steps::service_port(*tunnel, corvex::dvt::kInstrumentsHubService);
  if (!port) {
    co_return std::unexpected(MorvaneError::device(corvex::core::CorvexError(corvex::core::CorvexError::Kind::ServiceNotFound)));
  }
  std::optional<Instruments> instruments;
  std::optional<MorvaneError> last;
  for (unsigned attempt = 1; attempt <= kDvtAttempts; ++attempt) {
    auto opened = co_await within(timings.step_timeout, steps.open_dvt_once(*tunnel, *port));
    if (opened) {
      instruments.emplace(std::move(*opened));
      break;
    }
    TOV_DEBUG(detail::kPipelineTarget, "dvt attempt failed", {"attempt", attempt}, {"error", opened.error().message()});
    last.emplace(std::move(opened.error()));
    if (attempt < kDvtAttempts) {
      asio::steady_timer pause(co_await asio::this_coro::executor, timings.dvt_pause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (!instruments) co_return std::unexpected(std::move(*last));

  publish(Stage::Location);
  observe::enter(Step::Heartbeat);
  auto heartbeat = co_await within(timings.step_timeout, steps.start_heartbeat());
  // On failure the instruments client, then the tunnel, close on return.
  if (!heartbeat) co_return std::unexpected(std::move(heartbeat.error()));

  co_return ConnectionOf<Steps>{std::move(*tunnel), std::move(*heartbeat), std::move(*instruments)};
}

}  // namespace morvane_core::pipeline

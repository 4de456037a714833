#pragma once
// The session task: the body behind a SessionHandle. Internal to the session
// module.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/session/command.hpp"
#include "morvane_core/session/connector.hpp"
#include "morvane_core/session/session.hpp"
#include "morvane_core/session/state.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/watch.hpp"

namespace morvane_core::session::detail {

class Session {
 public:
  Session(std::shared_ptr<Connector> connector, SessionConfig config, SessionTimings timings,
          platform::runtime::WatchSender<SessionState> state)
      : config_(std::move(config)),
        connector_(std::move(connector)),
        timings_(std::move(timings)),
        state_(std::move(state)) {}

  // The task body; owns the session and returns once it has ended, after
  // publishing link Closed.
  static asio::awaitable<void> run(std::unique_ptr<Session> self, platform::runtime::Receiver<Envelope> commands);

 private:
  // What the task does after one command or tick with a live link.
  enum class Next : std::uint8_t { Continue, Reconnect, End };

  // How a connect walk (with the location-channel request) ended.
  struct Walked {
    enum class Kind : std::uint8_t { Linked, WalkFailed, ChannelFailed, Abandoned };
    Kind kind = Kind::Abandoned;
    std::unique_ptr<LiveLink> link;
    std::optional<error::MorvaneError> error;
  };

  using Receiver = platform::runtime::Receiver<Envelope>;
  using Pending = std::deque<Envelope>;

  asio::awaitable<Walked> connect_walk(Receiver& commands, Pending& pending);
  asio::awaitable<Walked> walk_and_open_channel();
  asio::awaitable<void> serve_during_walk(Receiver& commands, Pending& pending);
  // After a failed walk: true ends the session, false starts a new walk.
  asio::awaitable<bool> wait_for_retry(Receiver& commands, Pending& pending);
  // Ready and driving until the link is lost, a Reconnect, or the end.
  asio::awaitable<Next> become_ready_and_drive(LiveLink& link, Receiver& commands, Pending& pending);
  asio::awaitable<Next> drive(LiveLink& link, Receiver& commands, Pending& pending);
  asio::awaitable<Next> apply(LiveLink& link, Envelope envelope);
  asio::awaitable<Next> step(LiveLink& link);

  // A push or release that gives up after `answer_timeout`.
  asio::awaitable<std::expected<void, error::MorvaneError>> push(LiveLink& link, geo::Coordinate at);
  asio::awaitable<std::expected<void, error::MorvaneError>> release(LiveLink& link);
  asio::awaitable<std::expected<void, error::MorvaneError>> within_answer_time(
      asio::awaitable<std::expected<void, error::MorvaneError>> call);

  // Counts a failure of a live link (Retrying, or Fault beyond the allowed
  // attempts) and reports it; the caller then reconnects. The count starts
  // afresh when the link had stayed Ready for the settling time.
  void count_failure(const error::MorvaneError& error, observe::Phase phase);

  void publish_link(Link link);
  void publish_stage(Stage stage);
  void publish_sources();
  void publish_failure(const error::MorvaneError& error, observe::Phase phase, Link link);

  Sources sources_;
  SessionConfig config_;
  std::shared_ptr<Connector> connector_;
  SessionTimings timings_;
  platform::runtime::WatchSender<SessionState> state_;
  // Counted failures since the link last stayed Ready for the settling time.
  std::uint32_t attempt_ = 0;
  // When the current (or last) link was published Ready; none before the
  // first.
  std::optional<SessionTimings::Clock::time_point> ready_at_;
  observe::Trigger trigger_ = observe::Trigger::Open;

  // Set while a walk runs when Shutdown arrives or every handle is gone:
  // the walk is abandoned even if it finished in the same instant.
  bool abandon_ = false;
  // A Deactivate or Reset was accepted while the link was down: the next
  // link that becomes ready releases the phone's simulated location, which
  // the command could not.
  bool release_on_ready_ = false;
  // A command failure of a non-transient kind published Blocked on the
  // current link; the next command that succeeds publishes Ready again.
  bool blocked_ = false;
  // The instant playback last measured from (a tick or a command).
  SessionTimings::Clock::time_point last_{};
};

}  // namespace morvane_core::session::detail

#pragma once
// The boundary between the session task and the phone: a `Connector` runs
// one connect walk and yields a `LiveLink`, on which the session opens the
// location channel, pushes and releases positions and watches the heartbeat.
//
// The session is written against these two interfaces only. The real ones
// (morvane_core/pipeline/connector.hpp) walk the connection pipeline over a
// phone's connection provider; tests script them.
//
// Every operation runs on the session task, one at a time, and returns its
// failure as a core error (device errors already mapped). Every wait must be
// cancellable: the session abandons a walk (Shutdown, every handle dropped)
// and gives up on an answer that does not come by cancelling the await;
// destroying what was opened must close it.

#include <expected>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/session/state.hpp"

namespace morvane_core::session {

// Publishes the walk's current stage as the session's link. Called on the
// session task only.
using StagePublisher = std::function<void(Stage)>;

// A live link to the phone. Destroying it closes every connection of the
// link and ends its tasks (instruments reader, heartbeat, tunnel stack).
class LiveLink {
 public:
  virtual ~LiveLink() = default;

  // Opens the location-simulation channel; called once, before any push.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, error::MorvaneError>> open_location_channel() = 0;
  // Asks the phone to report `at`; returns once the phone has answered.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, error::MorvaneError>> push_location(geo::Coordinate at) = 0;
  // Asks the phone to stop simulating; returns once the phone has answered.
  [[nodiscard]] virtual asio::awaitable<std::expected<void, error::MorvaneError>> release_location() = 0;

  // False once the heartbeat task has ended on a failure.
  [[nodiscard]] virtual bool heartbeat_alive() const = 0;
  // Completes when the heartbeat task has ended; never while it answers.
  // Cancellable, and may be awaited again after a cancelled wait.
  [[nodiscard]] virtual asio::awaitable<void> heartbeat_stopped() = 0;
};

// Runs connect walks for one phone.
class Connector {
 public:
  virtual ~Connector() = default;

  // One connect walk: publishes its stages through `publish` and yields the
  // live link, or the walk's first failure with everything it opened closed.
  [[nodiscard]] virtual asio::awaitable<std::expected<std::unique_ptr<LiveLink>, error::MorvaneError>> connect(
      StagePublisher publish) = 0;
};

}  // namespace morvane_core::session

#pragma once
// What a session is told to do, the envelope a command travels in, and the
// settings a session copies when it is spawned.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane_core/error/morvane_error.hpp"
#include "morvane_core/ddi/ddi.hpp"
#include "morvane_core/geo/coordinate.hpp"
#include "morvane_core/observe/observe.hpp"
#include "morvane_core/route/plan.hpp"
#include "platform/runtime/oneshot.hpp"

namespace morvane_core::session {

// One command to a session. Move-only (a route plan travels boxed, owned by
// the command and then by the session).
class Command {
 public:
  enum class Kind : std::uint8_t { SetLocation, StartRoute, Deactivate, Suspend, Resume, Reset, Reconnect, Shutdown };

  // A default command is `Shutdown`; it exists so that commands can sit in
  // containers that need a default value.
  Command() = default;

  [[nodiscard]] static Command set_location(geo::Coordinate at) { return Command(Kind::SetLocation, at); }
  [[nodiscard]] static Command start_route(route::RoutePlan plan) {
    return Command(Kind::StartRoute, std::make_unique<route::RoutePlan>(std::move(plan)));
  }
  [[nodiscard]] static Command deactivate() { return Command(Kind::Deactivate); }
  [[nodiscard]] static Command suspend() { return Command(Kind::Suspend); }
  [[nodiscard]] static Command resume() { return Command(Kind::Resume); }
  [[nodiscard]] static Command reset() { return Command(Kind::Reset); }
  [[nodiscard]] static Command reconnect() { return Command(Kind::Reconnect); }
  [[nodiscard]] static Command shutdown() { return Command(Kind::Shutdown); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The label failure reports use: "set_location", "start_route",
  // "deactivate", "suspend", "resume", "reset", "reconnect", "shutdown".
  [[nodiscard]] std::string_view label() const { return label(kind_); }
  [[nodiscard]] static std::string_view label(Kind kind);

  // SetLocation's point (a zero coordinate for other kinds).
  [[nodiscard]] geo::Coordinate coordinate() const;
  // StartRoute's plan, moved out; null for other kinds or once taken.
  [[nodiscard]] std::unique_ptr<route::RoutePlan> take_plan();

 private:
  explicit Command(Kind kind) : kind_(kind) {}
  Command(Kind kind, geo::Coordinate at) : kind_(kind), payload_(at) {}
  Command(Kind kind, std::unique_ptr<route::RoutePlan> plan) : kind_(kind), payload_(std::move(plan)) {}

  Kind kind_ = Kind::Shutdown;
  std::variant<std::monostate, geo::Coordinate, std::unique_ptr<route::RoutePlan>> payload_;
};

// A session's answer to one command.
using Reply = std::expected<void, error::MorvaneError>;

// A command with the sending end of its one-shot reply channel. Dropping an
// envelope unanswered drops the reply sender, which the waiting caller sees
// as `SessionClosed`.
struct Envelope {
  Command command;
  platform::runtime::OneshotSender<Reply> reply;
};

// The settings a session reads when it is spawned. Copyable; its shared
// parts (the disk-image source, the observer) are reference-counted, so
// copies share them. A session keeps its own copy: later changes reach only
// sessions spawned afterwards.
struct SessionConfig {
  // Folders searched for a developer disk image; the application writes its
  // search folders here at start-up.
  std::vector<std::filesystem::path> ddi_dirs;
  // Period of route playback ticks; must be greater than zero (the
  // application keeps it within 200..=10000 ms).
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  // Fetches a disk image that no folder holds.
  std::shared_ptr<ddi::Source> ddi_source;
  // Told of connect walks and failures.
  std::shared_ptr<observe::SessionObserver> observer;
  // Counted failures shown as Retrying before Fault.
  std::uint32_t attempts_before_fault = 3;
  // Clear the phone's simulated location each time the link becomes ready.
  bool clear_on_connect = false;
  // Clear the phone's simulated location when the session is shut down.
  bool clear_on_quit = true;
};

}  // namespace morvane_core::session

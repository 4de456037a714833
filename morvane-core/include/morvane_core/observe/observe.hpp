#pragma once
// Where a session's connect walk got to and what it found, and the interface
// through which a session reports its walks and failures.
//
// Each session task runs inside `observe::scope`, which installs a `Shelf` in
// a task-local slot; every pipeline step on that task records into it with
// `enter`, `note_cause`, ... without passing it around. Device listing uses
// `capture` to describe each phone under a shelf of its own. Outside any scope
// every recording call does nothing and `snapshot` returns the empty shelf.
//
// The slot travels with the task's executor (see scope.hpp): a task spawned
// from inside a scope onto an executor derived from the scoped one (a
// session's heartbeat or reader task) records into the same shelf. The shelf
// is locked per call, so that sharing is safe; nothing is held across a wait.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/core/errors.hpp"
#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::observe {

// The steps of a connect walk and of device listing, in walk order. The
// application shows their labels in reports.
enum class Step : std::uint8_t {
  Service,            // device listing
  Listed,             // device listing
  Lockdown,           // device listing
  PairRecordLookup,   // device listing
  TrustRequest,       // the application's own, for a phone waiting at pairing
  TrustAnswer,        // as TrustRequest
  PairRecordSave,     // as TrustRequest
  Provider,           // connect walk
  DeveloperMode,      // connect walk
  TunnelProbe,        // connect walk
  ImageLookup,        // disk-image step
  ImageLoad,          // disk-image step
  ImageMount,         // disk-image step
  Tunnel,             // connect walk
  DeveloperServices,  // connect walk
  Heartbeat,          // connect walk
  LocationChannel,    // session task
  Ready,              // session task
};

// "service", "listed", "lockdown", "pair_record_lookup", ...
[[nodiscard]] std::string_view label(Step step);

// The diagnostic record of one connect walk.
struct Shelf {
  // Steps left so far, each once, in the order they were first left.
  std::vector<Step> passed;
  // Diagnostic text of the last device error noted.
  std::optional<std::string> cause;
  // "on" or "off", as the walk found Developer Mode.
  std::optional<std::string> developer_mode;
  // "mounted", "missing" or "present", as the disk-image step found it.
  std::optional<std::string> disk_image;
  // The step entered last.
  std::optional<Step> step;

  friend bool operator==(const Shelf&, const Shelf&) = default;
};

// Why a connect walk starts.
enum class Trigger : std::uint8_t {
  Open,       // the first walk of a new session
  Reconnect,  // a Reconnect command
  Retry,      // another command after a failed walk
  Failure,    // a counted failure of a live link
};

// Where a failure happened.
struct Phase {
  enum class Kind : std::uint8_t {
    Connect,  // a connect walk or the location-channel request
    Drive,    // a tick or the heartbeat
    Command,  // a command; `command` holds its label
    Closed,   // a command sent to a session that has ended
  };

  Kind kind = Kind::Connect;
  // The command's fixed label ("set_location", ...) for Command, else empty.
  std::string_view command;

  [[nodiscard]] static Phase connect() { return {Kind::Connect, {}}; }
  [[nodiscard]] static Phase drive() { return {Kind::Drive, {}}; }
  [[nodiscard]] static Phase for_command(std::string_view label) { return {Kind::Command, label}; }
  [[nodiscard]] static Phase closed() { return {Kind::Closed, {}}; }

  // "connect", "drive", "command" or "closed".
  [[nodiscard]] std::string_view name() const;

  friend bool operator==(const Phase&, const Phase&) = default;
};

// What a session hands its observer for one failure. `error` is lent for
// the duration of the call.
struct Failure {
  Phase phase;
  Shelf snapshot;
  const error::MorvaneError& error;
  // The link the failure produced: "retrying", "fault" or "blocked".
  std::optional<std::string_view> outcome;
};

// How a session reports its walks and failures; the application's
// diagnostics implement it. One observer is shared (by shared_ptr) by every
// session and by the callers of SessionHandle::send, so its operations may
// run concurrently on several tasks and must be thread-safe. They run on the
// calling task, which waits for them: keep them short and never block on a
// session. Arguments are lent for the call; copy what you keep.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void walk_started(Trigger trigger) = 0;
  virtual void walk_ready(const Shelf& snapshot) = 0;
  virtual void walk_abandoned(const Shelf& snapshot) = 0;
  virtual void failed(const Failure& failure) = 0;
};

// Recording into the current task's shelf. All do nothing outside a scope.

// Makes `step` the current step; the step it replaces is appended to
// `passed` unless it is the same step or already listed.
void enter(Step step);
// `cause` becomes the device error's diagnostic text: its kind's name with
// the payload in parentheses when it has one.
void note_cause(const corvex::core::CorvexError& error);
// Notes `error` as the cause and hands it back, so that converting a device
// error shows where its cause is recorded (converting alone records nothing):
//   co_return std::unexpected(device::map_device_error(observe::noted(std::move(e))));
[[nodiscard]] corvex::core::CorvexError noted(corvex::core::CorvexError error);
// `disk_image` becomes `state` ("mounted", "missing" or "present").
void note_disk_image(std::string_view state);
// `developer_mode` becomes "on" or "off".
void note_developer_mode(bool on);
// Replaces the shelf with the empty shelf (the start of a walk).
void reset();
// A copy of the current shelf; the empty shelf outside a scope.
[[nodiscard]] Shelf snapshot();

}  // namespace morvane_core::observe

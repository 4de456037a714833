// One call of a named command from the page, and the way its answer goes
// back.
//
// The page calls `invoke(name, args)`; the shell reads the message strictly
// (a repeated key anywhere refuses it), checks "plugin:" calls against the
// permission table, and hands every other call to the application's invoke
// handler as an `Invocation`. The handler either takes it (moves the
// responder out and answers later, from any thread) or returns false, and
// the shell rejects the call as not found.
//
// Rejections come in two kinds, both as the page sees them:
//   - an error object (the application's `ErrorReport`) for failures of a
//     command's body;
//   - a plain text of the shell's own for calls that never reached a body: an
//     unknown command, a missing or mistyped argument, a missing managed
//     state, a refused "plugin:" call. The texts are fixed by the functions
//     below so every command words them the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/shell/app.hpp"

namespace platform::shell {

// A rejection worded by the shell (a plain text on the page's side).
struct Rejection {
  std::string text;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// "Command <name> not found"
[[nodiscard]] Rejection command_not_found(std::string_view command);
// "Command <name> not allowed by ACL"
[[nodiscard]] Rejection not_allowed_by_acl(std::string_view command);
// "state not managed for command `<command>`: <state> was never registered"
[[nodiscard]] Rejection state_not_managed(std::string_view command, std::string_view state);

// The argument object of one call, with typed reads that word their failures
// as the shell's rejection texts:
//   missing:  "invalid args `udid` for command `session_open`: command session_open missing required key udid"
//   mistyped: "invalid args `enabled` for command `diagnostics_set_enabled`: invalid type at enabled, expected a boolean"
// Keys match exactly (case included); unknown keys are ignored.
class Args {
 public:
  Args(std::string command, json::Value object) : command_(std::move(command)), object_(std::move(object)) {}

  [[nodiscard]] const std::string& command() const { return command_; }
  [[nodiscard]] const json::Value& object() const { return object_; }

  // A required argument as T (any type `json::Node::as` reads: std::string,
  // bool, double, integer kinds, vectors and arrays of them). Absent or null
  // is the "missing" rejection.
  template <typename T>
  [[nodiscard]] std::expected<T, Rejection> required(std::string_view key) const {
    auto node = this->node(key);
    if (!node) return std::unexpected(missing(key));
    auto v = node->as<T>();
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::move(*v);
  }

  // An optional argument: absent or null gives none; any other value must be
  // a T.
  template <typename T>
  [[nodiscard]] std::expected<std::optional<T>, Rejection> optional(std::string_view key) const {
    auto node = this->node(key);
    if (!node) return std::optional<T>{};
    auto v = node->as<T>();
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

  // A required argument read by a decoder of its own (a coordinate, a route
  // plan, a list of points): `decode(const json::Node&)` answers
  // std::expected<T, json::Error>. Only an absent key is the "missing"
  // rejection; any other value goes to `decode`, null included, so a null
  // record is refused as a value of the wrong type naming what was expected,
  // as any other wrong type is.
  template <typename Decode>
  [[nodiscard]] auto decode(std::string_view key, Decode&& decode) const
      -> std::expected<typename std::invoke_result_t<Decode&, const json::Node&>::value_type, Rejection> {
    auto node = present(key);
    if (!node) return std::unexpected(missing(key));
    auto v = decode(*node);
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::move(*v);
  }

  // An optional argument read by a decoder of its own: absent or null gives
  // none; any other value goes to `decode`.
  template <typename Decode>
  [[nodiscard]] auto decode_optional(std::string_view key, Decode&& decode) const
      -> std::expected<std::optional<typename std::invoke_result_t<Decode&, const json::Node&>::value_type>,
                       Rejection> {
    using T = typename std::invoke_result_t<Decode&, const json::Node&>::value_type;
    auto node = this->node(key);
    if (!node) return std::optional<T>{};
    auto v = decode(*node);
    if (!v) return std::unexpected(invalid(key, v.error()));
    return std::optional<T>(std::move(*v));
  }

  // The argument's value, none when absent or null. The node's path is the
  // key, so a strict reader's error names it.
  [[nodiscard]] std::optional<json::Node> node(std::string_view key) const;
  // The argument's value as given, null included: none only when absent.
  [[nodiscard]] std::optional<json::Node> present(std::string_view key) const;

  // The rejection texts, for decoders of their own.
  [[nodiscard]] Rejection missing(std::string_view key) const;
  [[nodiscard]] Rejection invalid(std::string_view key, const json::Error& error) const;
  [[nodiscard]] Rejection invalid(std::string_view key, std::string_view reason) const;

 private:
  std::string command_;
  json::Value object_;  // an object; anything else reads as empty
};

// The outcome of one call as the page receives it: the JSON text of the
// value, or of the error object, or a shell text.
struct Outcome {
  enum class Kind : std::uint8_t { value, error_object, text };
  Kind kind = Kind::value;
  std::string body;  // JSON text, or the plain text for `Kind::text`
};

// Sends the one answer of a call. Move-only; may be used (and dropped) on any
// thread; the answer reaches the page through the main thread. A responder
// dropped without an answer rejects the call with "command `<name>` ended
// without an answer", so the page's promise never hangs.
class Responder {
 public:
  using Sink = std::function<void(Outcome)>;

  Responder() = default;
  Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const nlohmann::ordered_json& value);
  void reject(const nlohmann::ordered_json& error_object);
  void reject(const Rejection& rejection);

  // Whether this responder can still answer.
  [[nodiscard]] bool pending() const { return static_cast<bool>(sink_); }

 private:
  void send(Outcome outcome);

  std::string command_;
  Sink sink_;
};

// One call as the application's invoke handler receives it, on the main
// thread. A handler that takes the call moves `responder` out.
struct Invocation {
  AppHandle app;
  Args args;  // args.command() is the command name
  Responder responder;
};

// The application's invoke handler: true when it took the call.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace platform::shell

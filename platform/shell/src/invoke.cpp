/*
 * Looks up a command's arguments, words its refusals and carries its one answer back. The Args
 * lookups return a node or nothing, and missing and invalid turn a failed lookup into a Rejection
 * naming key and command. Both resolve and reject go through send, which uses up the sink, so a
 * second answer does nothing.
 */
#include "platform/shell/invoke.hpp"

#include <fmt/format.h>

namespace platform::shell {

Rejection command_not_found(std::string_view command) { return {fmt::format("Command {} not found", command)}; }

Rejection not_allowed_by_acl(std::string_view command) {
  return {fmt::format("Command {} not allowed by ACL", command)};
}

Rejection state_not_managed(std::string_view command, std::string_view state) {
  return {fmt::format("state not managed for command `{}`: {} was never registered", command, state)};
}

// A null value counts as left out: for {"a": null}, node("a") is empty while present("a") still
// holds the null.
std::optional<json::Node> Args::node(std::string_view key) const {
  auto given = present(key);
  if (!given || given->is_null()) return std::nullopt;
  return given;
}

std::optional<json::Node> Args::present(std::string_view key) const {
  if (!object_.is_object()) return std::nullopt;
  auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  return json::Node(*it, std::string(key));
}

Rejection Args::missing(std::string_view key) const {
  return {fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                      command_, key)};
}

Rejection Args::invalid(std::string_view key, const json::Error& error) const {
  return invalid(key, error.describe());
}

Rejection Args::invalid(std::string_view key, std::string_view reason) const {
  return {fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far is answered first, while command_ still names it; the next lines
    // overwrite both.
    if (sink_) reject(Rejection{fmt::format("command `{}` ended without an answer", command_)});
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    // A moved-from function may still test as set, and `other` would then answer the call again
    // when destroyed.
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  // Covers a handler that returns early or throws: its caller gets an error instead of waiting on.
  if (sink_) reject(Rejection{fmt::format("command `{}` ended without an answer", command_)});
}

void Responder::send(Outcome outcome) {
  if (!sink_) return;
  // Emptied before the call, so an answer attempted from inside the sink finds nothing pending.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(outcome));
}

void Responder::resolve(const nlohmann::ordered_json& value) {
  send({Outcome::Kind::value, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

void Responder::reject(const nlohmann::ordered_json& error_object) {
  send({Outcome::Kind::error_object,
        error_object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

// The text goes out raw, unlike the JSON bodies above, so the sink has to quote it.
void Responder::reject(const Rejection& rejection) { send({Outcome::Kind::text, rejection.text}); }

}  // namespace platform::shell

/*
 * Turns diagnostics records into JSON. A day's ledger record goes into `Counts`, which puts its
 * attempt rows in order, and `body` writes the result as compact text, while `Failure` and `Crash`
 * give a JSON value for the caller to place. A crash can also be read back, so the keys written by
 * `Crash::to_json` and those asked for by `Crash::read` have to change together.
 */
#include "morvane_app/diagnostics/payload.hpp"

#include <algorithm>

#include "json_forms.hpp"
#include "morvane_app/diagnostics/facts.hpp"

namespace morvane_app::diagnostics::payload {

// Sorting the rows here makes `body` give the same text for the same rows, whatever order the
// ledger held them in.
Counts::Counts(std::string day_key, const ledger::Day& record, std::string version)
    : receipt_id(record.receipt_id),
      day(std::move(day_key)),
      app_version(std::move(version)),
      platform(facts::kPlatform),
      errors(record.errors),
      attempts(record.attempts),
      crashes(record.crashes),
      unclean_exits(record.unclean_exits),
      reports_dropped(record.reports_dropped) {
  // The natural order takes in every field, so rows that tie are equal and
  // any sort is as stable as a stable one.
  std::sort(attempts.begin(), attempts.end());
}

// `ordered_json` keeps keys in the order they are first assigned, so moving one of these lines
// changes the text.
std::string Counts::body() const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : attempts) rows.push_back(detail::row_json(row));
  nlohmann::ordered_json j;
  j["schema"] = schema;
  j["receipt_id"] = receipt_id;
  j["day"] = day;
  j["app_version"] = app_version;
  j["platform"] = platform;
  j["errors"] = detail::errors_json(errors);
  j["attempts"] = std::move(rows);
  j["crashes"] = crashes;
  j["unclean_exits"] = unclean_exits;
  j["reports_dropped"] = reports_dropped;
  return detail::compact(j);
}

namespace {

// An absent value becomes an explicit null, so its key stays in the object.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // This tests presence, not the value: a present 0 or false is written as 0 or false, never as
  // null.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json Failure::to_json() const {
  nlohmann::ordered_json j;
  j["phase"] = phase;
  j["step"] = or_null(step);
  j["command"] = or_null(command);
  j["kind"] = kind;
  j["tier"] = or_null(tier);
  j["message"] = message;
  j["detail"] = or_null(detail);
  j["raw"] = or_null(raw);
  j["attempt"] = or_null(attempt);
  j["trigger"] = trigger;
  j["seconds_since_plug_in"] = or_null(seconds_since_plug_in);
  j["seen_at_first_poll"] = or_null(seen_at_first_poll);
  j["locked_waits"] = locked_waits;
  j["steps_ok"] = steps_ok;
  return j;
}

nlohmann::ordered_json Crash::to_json() const {
  nlohmann::ordered_json j;
  j["message"] = message;
  j["location"] = or_null(location);
  j["thread"] = or_null(thread);
  j["survived"] = survived;
  j["uptime_s"] = uptime_s;
  j["backtrace"] = backtrace;
  return j;
}

// Returns the error of the first field that fails, in the order read here. `c` is filled only once
// all six have been read, so no half-filled crash gets out.
std::expected<Crash, platform::json::Error> Crash::read(const platform::json::Node& node) {
  if (!node.value().is_object()) return std::unexpected(node.error(platform::json::Error::Kind::invalid_type, "struct Crash"));
  auto rec = node.record("struct Crash");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Crash c;
  auto message = rec->required<std::string>("message");
  if (!message) return std::unexpected(std::move(message.error()));
  // The outer result fails only when the field cannot be read; a crash without a location is still
  // valid, and the same goes for `thread`.
  auto location = rec->optional<std::string>("location");
  if (!location) return std::unexpected(std::move(location.error()));
  auto thread = rec->optional<std::string>("thread");
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto survived = rec->required<bool>("survived");
  if (!survived) return std::unexpected(std::move(survived.error()));
  auto uptime = rec->required<std::uint64_t>("uptime_s");
  if (!uptime) return std::unexpected(std::move(uptime.error()));
  auto backtrace = rec->required<std::vector<std::string>>("backtrace");
  if (!backtrace) return std::unexpected(std::move(backtrace.error()));
  c.message = std::move(*message);
  c.location = std::move(*location);
  c.thread = std::move(*thread);
  c.survived = *survived;
  c.uptime_s = *uptime;
  c.backtrace = std::move(*backtrace);
  return c;
}

}  // namespace morvane_app::diagnostics::payload

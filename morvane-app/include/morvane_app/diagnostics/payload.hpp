// The records that go to the maker's web service: the daily counts upload
// of one completed day, and the "failure" and "crash" objects of a report.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane_app/diagnostics/ledger.hpp"
#include "platform/json/json.hpp"

namespace morvane_app::diagnostics::payload {

struct Counts {
  std::uint8_t schema = 1;
  std::string receipt_id;
  std::string day;
  std::string app_version;
  std::string platform;
  ledger::ErrorCounts errors;
  std::vector<ledger::AttemptRow> attempts;  // sorted in the rows' natural order
  std::uint64_t crashes = 0;
  std::uint64_t unclean_exits = 0;
  std::uint64_t reports_dropped = 0;

  // The upload of `record`, the day `day`: its rows sorted stably in their
  // natural order (the ledger keeps insertion order), the platform this
  // build runs on.
  Counts(std::string day, const ledger::Day& record, std::string app_version);

  // The body: one compact JSON object with the keys "schema", "receipt_id",
  // "day", "app_version", "platform", "errors" (keys ascending), "attempts"
  // (each row in its field order), "crashes", "unclean_exits",
  // "reports_dropped".
  [[nodiscard]] std::string body() const;
};

// What failed, in a report of a phone or command failure. The texts are
// already redacted and cut when the record is built.
struct Failure {
  std::string phase;
  std::optional<std::string> step;
  std::optional<std::string> command;
  std::string kind;
  std::optional<std::string> tier;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> raw;
  std::optional<std::uint32_t> attempt;
  std::string trigger;
  std::optional<std::uint64_t> seconds_since_plug_in;
  std::optional<bool> seen_at_first_poll;
  std::uint32_t locked_waits = 0;
  std::vector<std::string> steps_ok;

  // {"phase","step","command","kind","tier","message","detail","raw",
  // "attempt","trigger","seconds_since_plug_in","seen_at_first_poll",
  // "locked_waits","steps_ok"}, absent values as null.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// A fatal program error, in a crash report and a crash file. The texts are
// redacted and cut when the record is built.
struct Crash {
  std::string message;                  // at most 1,000 characters
  std::optional<std::string> location;  // "file:line:column", at most 200
  std::optional<std::string> thread;    // at most 64; null for an unnamed thread
  bool survived = false;                // false exactly for the thread "main"
  std::uint64_t uptime_s = 0;
  std::vector<std::string> backtrace;   // innermost first, at most 64 frames of 200

  // {"message","location","thread","survived","uptime_s","backtrace"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // "message", "survived", "uptime_s" and "backtrace" required, "location"
  // and "thread" optional (null), other keys skipped, each key at most once.
  [[nodiscard]] static std::expected<Crash, platform::json::Error> read(const platform::json::Node& node);
  friend bool operator==(const Crash&, const Crash&) = default;
};

}  // namespace morvane_app::diagnostics::payload

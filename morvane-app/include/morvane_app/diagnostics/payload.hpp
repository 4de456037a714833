// The records that go to the maker's web service. For now: the daily counts
// upload of one completed day.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "morvane_app/diagnostics/ledger.hpp"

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

}  // namespace morvane_app::diagnostics::payload

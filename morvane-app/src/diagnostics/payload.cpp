#include "morvane_app/diagnostics/payload.hpp"

#include <algorithm>

#include "json_forms.hpp"
#include "morvane_app/diagnostics/facts.hpp"

namespace morvane_app::diagnostics::payload {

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

}  // namespace morvane_app::diagnostics::payload

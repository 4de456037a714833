#include "morvane_core/error/error_report.hpp"

#include <nlohmann/json.hpp>

#include "kinds.hpp"

namespace morvane_core::error {

ErrorReport ErrorReport::from(const MorvaneError& error) {
  const detail::KindRow& row = detail::row(error.kind());
  return ErrorReport{row.code, error.message(), row.hint, row.transient};
}

nlohmann::ordered_json ErrorReport::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = kind;
  j["message"] = message;
  j["hint"] = hint;
  j["transient"] = transient;
  return j;
}

std::string ErrorReport::to_json_string() const {
  // The user message may quote a path or a device's text that is not valid
  // UTF-8; replace such bytes rather than throw.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::ordered_json& j, const ErrorReport& report) {
  j = report.to_json();
}

}  // namespace morvane_core::error

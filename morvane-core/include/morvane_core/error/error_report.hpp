#pragma once
// The one shape in which any failure reaches the web UI.
//
// A report is built at the edge of a command from a core error or a road-pack
// error and never fails to build. The UI keys on `kind`, shows `message` and
// `hint`, and offers a retry when `transient` is set. Its JSON object always
// has exactly the members "kind", "message", "hint", "transient", in that
// order.

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::error {

// A domain error that names its own report (the road-pack error does): the
// error module stays free of every domain, each domain keeps its codes and
// hints beside its error.
template <typename E>
concept ReportableError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.report_kind() } -> std::convertible_to<std::string_view>;
  { e.report_hint() } -> std::convertible_to<std::string_view>;
};

struct ErrorReport {
  std::string_view kind;  // a fixed snake_case code
  std::string message;    // the error's user message
  std::string_view hint;  // a fixed text of one to three sentences
  bool transient = false;

  // The report of a core error: the error's message, and the kind, hint and
  // transient flag of its variant.
  [[nodiscard]] static ErrorReport from(const MorvaneError& error);
  // The report of a domain error that names its own (a road-pack error):
  // its message, kind and hint; never transient.
  template <ReportableError E>
  [[nodiscard]] static ErrorReport from(const E& error) {
    return ErrorReport{error.report_kind(), error.message(), error.report_hint(), false};
  }

  // The JSON object, members in the fixed order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // The same object written compactly: no spaces, no line breaks.
  [[nodiscard]] std::string to_json_string() const;

  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

void to_json(nlohmann::ordered_json& j, const ErrorReport& report);

}  // namespace morvane_core::error

#pragma once
// The one shape in which any failure reaches the web UI.
//
// A report is built at the edge of a command from a core error or a road-pack
// error and never fails to build. The UI keys on `kind`, shows `message` and
// `hint`, and offers a retry when `transient` is set. Its JSON object always
// has exactly the members "kind", "message", "hint", "transient", in that
// order.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "morvane_core/error/morvane_error.hpp"

namespace morvane_core::roads {
class PackError;
}

namespace morvane_core::error {

struct ErrorReport {
  std::string_view kind;  // a fixed snake_case code
  std::string message;    // the error's user message
  std::string_view hint;  // a fixed text of one to three sentences
  bool transient = false;

  // The report of a core error: the error's message, and the kind, hint and
  // transient flag of its variant.
  [[nodiscard]] static ErrorReport from(const MorvaneError& error);
  // The report of a road-pack error; never transient.
  [[nodiscard]] static ErrorReport from(const roads::PackError& error);

  // The JSON object, members in the fixed order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // The same object written compactly: no spaces, no line breaks.
  [[nodiscard]] std::string to_json_string() const;

  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
};

void to_json(nlohmann::ordered_json& j, const ErrorReport& report);

}  // namespace morvane_core::error

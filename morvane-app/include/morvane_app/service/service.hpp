// The maker's web service: the one origin under which failure reports,
// daily counts, usage records and feedback are posted. Its address is a
// setting: built in, or taken from `MORVANE_SERVICE_URL` (a local mirror, a
// test stand-in), which may then be plain http. No credential is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane_app::service {

inline constexpr std::string_view kOrigin = "https://api.tovrelanda.app";
inline constexpr const char* kVariable = "MORVANE_SERVICE_URL";

// The paths posted to.
inline constexpr std::string_view kReportsPath = "/diagnostics/reports";
inline constexpr std::string_view kCountsPath = "/diagnostics/counts";
inline constexpr std::string_view kAnalyticsPath = "/analytics/desktop";
inline constexpr std::string_view kFeedbackPath = "/feedback";

struct Service {
  // Scheme, host and optional port (and an optional path prefix), without a
  // trailing '/'.
  std::string origin = std::string(kOrigin);
  // Plain http is spoken only to an origin the user set.
  bool allow_http = false;

  // The origin with `path` appended as it is.
  [[nodiscard]] std::string url(std::string_view path) const { return origin + std::string(path); }
};

// The setting from a variable's value: an absolute http(s) address with a
// host, surrounding white space and trailing '/' removed. None otherwise.
[[nodiscard]] std::optional<Service> parse_setting(std::string_view value);

// `MORVANE_SERVICE_URL` when it holds a usable address, else the built-in
// origin.
[[nodiscard]] Service from_env();

}  // namespace morvane_app::service

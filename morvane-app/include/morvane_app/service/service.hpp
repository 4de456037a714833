// The maker's web service: the one origin under which failure reports,
// daily counts, usage records and feedback are posted, and the one way they
// are posted. Its address is a setting: built in, or taken from
// `MORVANE_SERVICE_URL` (a local mirror, a test stand-in), which may then be
// plain http. No credential is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/bytes/bytes.hpp"
#include "platform/http/http.hpp"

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

// How long one request to the service may take: to connect, and in all
// (the reply included).
struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{20'000};
};

// One POST of a JSON body.
struct Post {
  std::string_view path;
  std::string body;
  Timeouts timeouts;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Whether the reply's body is wanted, by its status; when not (or when
  // unset), the answer is refused as soon as its head is in.
  std::function<bool(long status)> read_reply;
  // A reply announced larger than this is not an answer at all (its head is
  // not seen); one that grows past it while read has no body.
  std::size_t max_reply_bytes = platform::http::kDefaultMaxResponseBytes;
};

// What came back: the status and Retry-After value as sent, and the body when
// it was wanted and read in full.
struct Posted {
  long status = 0;
  std::optional<std::string> retry_after;
  std::optional<platform::Bytes> body;
};

// Posts `post.body` as JSON to the service's `post.path`. Fails only when no
// answer's head came back (nothing reached the service, or nothing in time);
// a head whose body could not be read is an answer without a body.
[[nodiscard]] asio::awaitable<std::expected<Posted, platform::http::Error>> post_json(const Service& service,
                                                                                    Post post);

}  // namespace morvane_app::service

// A minimal HTTP/1.1 client: one request, a whole answer.
//
// `post_blocking` sends one POST with the caller's headers (in the caller's
// order) and body and reads the whole answer into memory. Proxies come from
// the environment (`http_proxy`, `https_proxy`, `no_proxy`), as libcurl reads
// them; only http and https are spoken, redirects are not followed, and
// certificates of https hosts are checked against the system's trust store.
//
// Every request is bounded: `connect_timeout` for the connection,
// `total_timeout` for the whole exchange, and `max_response_bytes` for the
// answer body, which is refused as soon as it grows past the cap (a server
// cannot make us buffer without bound). The HTTP status is reported, never
// judged: a 500 with a body is a response, not an error.
//
// `post_blocking` blocks the calling thread; `post` runs it on the runtime's
// blocking pool and resumes the awaiting coroutine with the result. The wait
// cannot be cancelled, so the time-outs are what bound it. Both are safe to
// call from any number of threads at once (each request has its own handle).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/bytes/bytes.hpp"

namespace platform::http {

// Defaults for callers without a reason to choose: a web service answers
// small requests well within these.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{120'000};
inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{16} << 20;

struct Request {
  std::string url;
  // Sent in this order, names as given. A header libcurl would add itself
  // (Content-Type, User-Agent, Accept) is replaced by one of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
};

struct Response {
  long status = 0;  // the HTTP status code of the final answer
  Bytes body;
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    setup,      // the client could not be set up (libcurl or its TLS failed to start)
    connect,    // the host could not be resolved or reached
    timeout,    // a time-out ran out before the answer was complete
    too_large,  // the answer body exceeded the caller's cap
    transfer,   // any other failure while sending or receiving (TLS, protocol, reset)
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The fixed text of the kind: "the request timed out", ...
  [[nodiscard]] std::string_view message() const;
  // What libcurl said (it may name the host and port), or our own detail.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "<message>: <detail>".
  [[nodiscard]] std::string describe() const;

 private:
  Kind kind_;
  std::string detail_;
};

// Blocks the calling thread until the answer is complete or the request
// fails.
[[nodiscard]] std::expected<Response, Error> post_blocking(const Request& request);

// `post_blocking` on the blocking pool of the awaiting coroutine's
// io_context. The request is moved into the job.
[[nodiscard]] asio::awaitable<std::expected<Response, Error>> post(Request request);

}  // namespace platform::http

// The HTTP/1.1 client every download and web-service call goes through.
//
// One `Request` is one exchange: a GET or a POST to an https address, with
// the caller's headers, bounded in time and in size. The answer comes back
// whole (`Response::body`) or, when the caller gives `on_chunk`, streamed in
// pieces as it arrives, so a multi-megabyte download never has to sit in
// memory. The response head (status, Content-Length, ETag, Retry-After,
// Content-Type) reaches `on_head` before the first body byte, so a caller
// can refuse an answer by its announced length before reading it.
//
// Safety rules that hold for every request and every redirect hop:
// - only https is spoken; plain http only when the caller sets `allow_http`
//   because the address came from a setting the user controls (a test
//   server, a local mirror), and then only for that address's own origin;
// - redirects are not followed unless the caller asks, and then every hop
//   is checked again (scheme, and the caller's `redirect_allowed` rule, for
//   instance `same_origin`) before it is requested;
// - the body is capped while it is read (`max_response_bytes`), and an
//   announced Content-Length above the cap is refused before the body;
// - time-outs: `connect_timeout` to reach the server, `total_timeout` for
//   the whole exchange across redirects, `stall_timeout` for a server that
//   stops sending.
// Proxies come from the environment (`https_proxy`, `http_proxy`,
// `no_proxy`), as libcurl reads them; https certificates are checked
// against the system's trust store (tests may swap it, see `testing`).
// Content-Encoding is never asked for: the bytes counted are the bytes sent.
// The HTTP status is reported, never judged: a 500 with a body is a
// response, not an error.
//
// Threads and ownership: `fetch_blocking` runs the exchange on the calling
// thread and calls `on_head` and `on_chunk` on that same thread, one at a
// time, in order. `fetch` runs `fetch_blocking` on the runtime's blocking
// pool, so the callbacks run on a pool thread while the awaiting coroutine
// is suspended; they may use state owned by that coroutine's frame (it
// outlives the exchange, and the resumption happens after the last call),
// but not state other tasks touch without a lock. The coroutine resumes on
// its own executor (its strand). Cancelling the awaiting coroutine (a task
// abort, `cancel_after`) aborts the transfer at once and yields
// `Error::Kind::cancelled`. Every function is safe to call from any number
// of threads at once; each exchange has its own libcurl handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

enum class Method : std::uint8_t { get, post };

struct Response;
namespace detail {
class Exchange;
}

struct Request {
  Method method = Method::get;
  std::string url;
  // Sent in this order, names as given. A header libcurl would add itself
  // (Content-Type, User-Agent, Accept) is replaced by one of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  // The POST body; ignored for GET.
  Bytes body;
  // Sent as User-Agent when not empty.
  std::string user_agent;
  // Sent as If-None-Match when set: a 304 answer means the caller's copy
  // (tagged with this ETag) is current.
  std::optional<std::string> if_none_match;

  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;
  // Longest wait for the next byte once the request is sent; zero: none.
  std::chrono::milliseconds stall_timeout{0};
  // Cap on the body of the final answer (announced or received).
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;

  // Permits a plain-http `url`. Set it only for an address taken from a
  // setting (an environment variable, a configuration file), never for one
  // read from a downloaded document. Redirect hops may use http only on
  // the same origin as `url`.
  bool allow_http = false;

  // Redirects followed at most; 0 (the default) follows none and answers
  // the 3xx itself. Each hop must also pass `redirect_allowed` (when set),
  // called with the address that redirected and the absolute target.
  // 301/302 after a POST and every 303 continue as GET.
  unsigned max_redirects = 0;
  std::function<bool(std::string_view from, std::string_view to)> redirect_allowed;

  // Called once with the head of the final answer (body still empty),
  // before any body byte; false refuses the answer (`Error::Kind::refused`).
  std::function<bool(const Response& head)> on_head;
  // When set, the body is handed over in pieces as it arrives instead of
  // being collected in `Response::body`; false stops the transfer
  // (`Error::Kind::refused`). The cap still counts every byte.
  std::function<bool(ByteSpan chunk)> on_chunk;
};

struct Response {
  long status = 0;      // the HTTP status code of the final answer
  std::string url;      // the address that gave it (after redirects)
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> etag;          // as sent, quotes included
  std::optional<std::string> content_type;  // as sent
  // Retry-After in seconds, from either of its forms (delta or date; a
  // date in the past gives 0).
  std::optional<std::chrono::seconds> retry_after;
  // The Retry-After value as sent, without surrounding blanks, for callers
  // with rules of their own.
  std::optional<std::string> retry_after_value;
  Bytes body;           // empty when the body was streamed to `on_chunk`
};

class Error {
 public:
  enum class Kind : std::uint8_t {
    setup,      // the client could not be set up (libcurl or its TLS failed to start)
    insecure,   // the address (or a redirect's) is not https, or not a URL at all
    connect,    // the host could not be resolved or reached within the connect time-out
    timeout,    // connected, but the total or stall time-out ran out
    too_large,  // the answer body exceeded the caller's cap (announced or received)
    redirect,   // a redirect was refused by the rule, went too far or named no target
    refused,    // the caller's `on_head` or `on_chunk` stopped the exchange
    cancelled,  // the caller cancelled
    transfer,   // any other failure while sending or receiving (TLS, protocol, reset)
  };

  Error(Kind kind, std::string detail, bool head_arrived = false)
      : kind_(kind), detail_(std::move(detail)), head_arrived_(head_arrived) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // The fixed text of the kind: "the request timed out", ...
  [[nodiscard]] std::string_view message() const;
  // What libcurl said (it may name the host and port), or our own detail.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "<message>: <detail>".
  [[nodiscard]] std::string describe() const;
  // Whether the final answer's head had arrived before the failure (a
  // time-out while reading the body, versus no answer at all).
  [[nodiscard]] bool head_arrived() const { return head_arrived_; }

 private:
  Kind kind_;
  std::string detail_;
  bool head_arrived_;
};

// Stops a running `fetch_blocking` from another thread. Thread-safe; a
// cancel before the exchange starts makes it fail at once.
class Cancellation {
 public:
  void cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class detail::Exchange;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;  // the running exchange's libcurl multi handle, to wake it
};

// Blocks the calling thread until the answer is complete or the exchange
// fails. `cancel`, when given, must outlive the call.
[[nodiscard]] std::expected<Response, Error> fetch_blocking(const Request& request,
                                                            Cancellation* cancel = nullptr);

// `fetch_blocking` on the blocking pool of the awaiting coroutine's
// io_context; cancelling the coroutine cancels the transfer. The request
// (with its callbacks) is moved into the job.
[[nodiscard]] asio::awaitable<std::expected<Response, Error>> fetch(Request request);

// The earlier POST-only forms: `request.method` is taken as POST.
[[nodiscard]] std::expected<Response, Error> post_blocking(const Request& request);
[[nodiscard]] asio::awaitable<std::expected<Response, Error>> post(Request request);

// Whether two absolute URLs share scheme, host and port (default ports
// filled in, host case ignored). Unparseable URLs are never the same
// origin. Usable as a `redirect_allowed` rule:
//   r.redirect_allowed = [](auto from, auto to) { return same_origin(from, to); };
[[nodiscard]] bool same_origin(std::string_view a, std::string_view b);

namespace testing {
// Makes every later exchange trust the certificates in `pem_file` instead
// of the system's store (an empty path restores the store). For tests that
// serve https from 127.0.0.1 with a CA of their own; never called by the
// application.
void trust_only(std::string pem_file);
}  // namespace testing

}  // namespace platform::http

// Custom URI schemes the page reads from ("pack://localhost/<name>").
//
// The shell hands each request to the scheme's handler on the main thread;
// the handler must return at once and answer later through the responder,
// from any thread (a task on the runtime reads the file), and the shell
// finishes the request on the main thread. Requests of several pages and
// workers may be outstanding at once, in any order.
//
//   shell.register_scheme("pack", [](AppHandle app, SchemeRequest req, SchemeResponder out) {
//     app.spawn(serve(std::move(req), std::move(out)));
//   });
//
// The page's origin differs from the scheme's, so answers meant for the page
// carry `Access-Control-Allow-Origin` (and `Access-Control-Expose-Headers`
// for headers the page reads, such as Content-Range); the shell registers
// every custom scheme as CORS-enabled and secure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "platform/shell/app.hpp"

namespace platform::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", "OPTIONS", ...
  std::string uri;     // the whole address as the page wrote it
  std::string path;    // its path, still percent-encoded ("/world%20overview.pmtiles")
  Headers headers;     // as sent; names in the case the engine gives them

  // The first header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// A body too long to hold in memory (a whole map archive): `length` bytes
// that `next` hands over piece by piece. `next` runs on a worker thread of
// the engine, one call at a time, while the page reads; none ends the body
// (early, when the bytes are not all there: the page sees a cut transfer).
struct StreamedBody {
  std::uint64_t length = 0;
  std::function<std::optional<Bytes>()> next;
};

struct SchemeResponse {
  std::uint16_t status = 200;
  // Also sent as a header: the engine reads the type from the header list.
  std::string content_type = "application/octet-stream";
  Headers headers;
  Bytes body;
  // When set, the body instead of `body`.
  std::optional<StreamedBody> stream = std::nullopt;
};

// Finishes one request. Move-only; any thread. Dropped unanswered, the
// request is answered with status 500 and an empty body, so the page's fetch
// never hangs.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;

  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink) : sink_(std::move(sink)) {}
  SchemeResponder(SchemeResponder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  SchemeResponder& operator=(SchemeResponder&& other) noexcept;
  SchemeResponder(const SchemeResponder&) = delete;
  SchemeResponder& operator=(const SchemeResponder&) = delete;
  ~SchemeResponder();

  void respond(SchemeResponse response);
  [[nodiscard]] bool pending() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// Called on the main thread for every request of the scheme; returns at once.
using SchemeHandler = std::function<void(AppHandle, SchemeRequest, SchemeResponder)>;

}  // namespace platform::shell

/*
 * Performs HTTP requests over libcurl, either blocking the calling thread or as an Asio coroutine
 * that hands the blocking form to the runtime. An Exchange drives one request: run() checks the
 * address, then loops over the hops, where perform() sets up the easy handle, drive() pumps a
 * multi handle, and the header and body callbacks fill the response. Callbacks cannot return an
 * error object, so they leave it in failure_, which perform() reads before libcurl's own code. A
 * Cancellation is shared with other threads, and its mutex guards the pointer to the running multi
 * handle.
 */
#include "platform/http/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <memory>
#include <mutex>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global state must be set up once, before any handle exists and
// never concurrently with another thread creating one.
bool global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

std::mutex trust_mutex;
std::string trust_file;  // guarded by trust_mutex; empty: the system store

std::string trusted_ca_file() {
  std::lock_guard lock(trust_mutex);
  return trust_file;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Holds normalised text, which is what lets the defaulted comparison work: origin_of() lower-cases
// scheme and host and fills in the port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  if (!global_init()) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  // No guessing of a scheme: only absolute URLs are addresses here.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT supplies the scheme's usual port when the URL names none; without it an
  // explicit :443 and an omitted one would compare as different.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (auto& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// Whether `url` may be requested: https always; http only when the caller
// allowed its own http address and `url` stays on that address's origin.
std::optional<Error> check_address(std::string_view url, const Request& request) {
  auto origin = origin_of(url);
  if (!origin) return Error(Error::Kind::insecure, "not an absolute URL");
  if (origin->scheme == "https") return std::nullopt;
  if (origin->scheme == "http" && request.allow_http) {
    // Compares with the address the request started from, not with the previous hop. A request
    // that began at https therefore matches no http target, even with allow_http set.
    auto first = origin_of(request.url);
    if (first && *first == *origin) return std::nullopt;
  }
  return Error(Error::Kind::insecure, fmt::format("scheme {} is not allowed here", origin->scheme));
}

// Line ends are stripped from the back because libcurl passes header lines with their CRLF; a bare
// "\r\n" becomes empty, which on_header() takes as the end of the head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts the whole string or nothing: "120" gives 120, while "", "12a", "-1" and a number past 64
// bits give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes a count of seconds or an HTTP date. A date is measured against the wall clock, and one in
// the past gives 0 rather than a negative wait; text that is neither, such as "soon", gives
// nullopt.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  if (auto secs = parse_u64(value)) {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 40;  // keeps the duration from overflowing
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, kMax)));
  }
  const std::string text(value);
  const std::time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  return std::chrono::seconds(at > now ? at - now : 0);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

// One request with its redirect hops, on the calling thread.
class Exchange {
 public:
  // Keeps a reference and a raw pointer, so the request and the cancellation must outlive the
  // exchange; cancel may be null.
  Exchange(const Request& request, Cancellation* cancel) : request_(request), cancel_(cancel) {}

  // Runs hops until an answer is not a redirect to follow. Meant for one call per object:
  // set_headers() appends to the list it finds, and the response is moved out at the end.
  std::expected<Response, Error> run() {
    if (auto bad = check_address(request_.url, request_)) return std::unexpected(std::move(*bad));
    if (!global_init()) return std::unexpected(Error(Error::Kind::setup, "libcurl did not initialise"));
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) return std::unexpected(Error(Error::Kind::setup, "no libcurl handle"));
    if (auto e = set_headers(); !e) return std::unexpected(e.error());

    // One deadline spans all hops, so a chain of redirects cannot stretch the total time-out.
    deadline_ = Clock::now() + request_.total_timeout;
    std::string url = request_.url;
    bool post = request_.method == Method::post;
    for (unsigned hop = 0;; ++hop) {
      auto done = perform(url, post);
      if (!done) return std::unexpected(done.error());
      if (!redirecting_) {
        response_.url = url;
        return std::move(response_);
      }
      // libcurl resolves a relative Location against the current URL, so "/echo" arrives here as
      // an absolute address. The text belongs to the easy handle and is copied before the next hop
      // changes it.
      char* target = nullptr;
      curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target);
      if (target == nullptr) return std::unexpected(Error(Error::Kind::redirect, "a redirect without a target"));
      std::string next(target);
      // hop counts the redirects already followed. With max_redirects 1, the redirect at hop 0 is
      // followed and one at hop 1 fails as "more than 1 redirects".
      if (hop >= request_.max_redirects) {
        return std::unexpected(Error(Error::Kind::redirect, fmt::format("more than {} redirects", hop)));
      }
      if (auto bad = check_address(next, request_)) return std::unexpected(std::move(*bad));
      if (request_.redirect_allowed && !request_.redirect_allowed(url, next)) {
        return std::unexpected(Error(Error::Kind::redirect, "the redirect's target is not allowed"));
      }
      // After 303 the request goes on as a GET without its body, and a POST does so after 301 and
      // 302 too; 307 and 308 repeat the method and the body.
      if (hop_status_ == 303 || (post && (hop_status_ == 301 || hop_status_ == 302))) post = false;
      url = std::move(next);
    }
  }

 private:
  std::expected<void, Error> set_headers() {
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
      // On failure the old list is untouched and still owned by headers_. On success next heads
      // the same chain, so ownership is released first; resetting directly would free the nodes
      // just extended.
      if (next == nullptr) return false;
      (void)headers_.release();  // now owned through `next`
      headers_.reset(next);
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : request_.headers) ok = ok && append(fmt::format("{}: {}", name, value));
    if (request_.if_none_match) ok = ok && append(fmt::format("If-None-Match: {}", *request_.if_none_match));
    // libcurl asks for "100 Continue" before larger bodies and waits up to a
    // second for it; plain servers never send one.
    ok = ok && append("Expect:");
    if (!ok) return std::unexpected(Error(Error::Kind::setup, "out of memory for headers"));
    return {};
  }

  // One hop: sends `url` and reads the answer; leaves `redirecting_` set
  // when the answer is a redirect to follow.
  std::expected<void, Error> perform(const std::string& url, bool post) {
    CURL* h = easy_.get();
    const auto now = Clock::now();
    if (now >= deadline_) return std::unexpected(Error(Error::Kind::timeout, "the total time-out ran out"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);

    // Clears what the previous hop left behind, so a redirect's headers and byte count do not leak
    // into the next answer. head_done_ needs no reset: it is set for a final head, after which no
    // hop follows.
    redirecting_ = false;
    hop_status_ = 0;
    body_bytes_ = 0;
    failure_.reset();
    head_lines_.clear();
    response_ = Response{};
    error_text_[0] = '\0';

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request_.allow_http ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several threads run requests at once
    // A name lookup runs on a thread of libcurl's that cannot be stopped;
    // by default ending the transfer waits for that thread, so behind a name
    // server that never answers a request bounded to a second took as long
    // as the system resolver's own time-outs (10 s and more). This leaves the
    // lookup to finish on its own and lets the request end at its bound.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // hops are checked here, one by one
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      // libcurl does not copy the body; it stays valid because request_ outlives the transfer. The
      // size is set separately, so zero bytes inside the body are sent too.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                       request_.body.empty() ? "" : reinterpret_cast<const char*>(request_.body.data()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    // libcurl keeps the pointer and does not copy the list, so headers_ has to stay alive until
    // the transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    if (!request_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request_.user_agent.c_str());
    // At least 1 ms, because libcurl reads 0 as its default connect time-out and, for the total
    // below, as no limit. A remainder of 0.4 ms is cast down to 0 and would otherwise run without
    // that limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request_.connect_timeout.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_);
    const std::string ca = trusted_ca_file();
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());

    const CURLcode code = drive();
    // failure_ goes first: a callback that refuses data makes libcurl report a write error, and a
    // cancelled drive() returns CURLE_OK, so the code alone would hide the real cause.
    if (failure_) return std::unexpected(std::move(*failure_));
    if (code != CURLE_OK) return std::unexpected(classify(code));
    if (!redirecting_ && !head_done_) {
      // An answer without a head (cannot happen over HTTP, but a caller's
      // on_head must never be skipped silently).
      return std::unexpected(Error(Error::Kind::transfer, "no response head"));
    }
    return {};
  }

  // Runs the transfer on a multi handle of its own, so a cancel from another
  // thread wakes the wait at once and the stall time-out has millisecond
  // precision.
  CURLcode drive() {
    CURL* h = easy_.get();
    CURLM* m = multi_.get();
    if (curl_multi_add_handle(m, h) != CURLM_OK) {
      failure_ = Error(Error::Kind::setup, "could not start the transfer");
      return CURLE_FAILED_INIT;
    }
    // From here cancel() can wake this transfer. A cancel that came earlier found no handle to
    // wake, but it set the flag, which the first pass of the loop checks.
    if (cancel_ != nullptr) {
      std::lock_guard lock(cancel_->mutex_);
      cancel_->multi_ = m;
    }
    last_activity_ = Clock::now();
    CURLcode result = CURLE_OK;
    for (;;) {
      if (cancel_ != nullptr && cancel_->cancelled()) {
        failure_ = Error(Error::Kind::cancelled, "the caller cancelled", head_done_);
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        failure_ = Error(Error::Kind::transfer, "the transfer broke down", head_done_);
        break;
      }
      bool finished = false;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || failure_) break;
      const auto now = Clock::now();
      // An upper bound for a single wait; the stall and total limits below shorten it. With 200 ms
      // allowed and 150 ms idle, the wait is 50 ms.
      auto wait = std::chrono::milliseconds(1000);
      if (request_.stall_timeout.count() > 0) {
        const auto idle = now - last_activity_;
        if (idle >= request_.stall_timeout) {
          // The same expiry is reported as connect before a connection exists and as timeout after
          // it.
          failure_ = Error(connected() ? Error::Kind::timeout : Error::Kind::connect,
                           fmt::format("no data for {} ms", request_.stall_timeout.count()), head_done_);
          break;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(request_.stall_timeout - idle));
      }
      if (now >= deadline_) {
        failure_ = Error(connected() ? Error::Kind::timeout : Error::Kind::connect,
                         "the total time-out ran out", head_done_);
        break;
      }
      // Rounding up keeps the poll from waking just before the limit and looping for the remaining
      // fraction.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
      // Sleeps until a socket is ready, the wait ends or cancel() calls curl_multi_wakeup. A
      // wake-up sent between the flag check above and this call is remembered by libcurl and ends
      // the poll at once.
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, wait.count())), nullptr);
    }
    // Withdraws the handle under the lock, so cancel() cannot wake a multi handle that is about to
    // be destroyed.
    if (cancel_ != nullptr) {
      std::lock_guard lock(cancel_->mutex_);
      cancel_->multi_ = nullptr;
    }
    // Detaching is required before the handles are cleaned up, and it lets the next hop add the
    // same easy handle again.
    curl_multi_remove_handle(m, h);
    return result;
  }

  bool connected() const {
    curl_off_t t = 0;
    return curl_easy_getinfo(easy_.get(), CURLINFO_CONNECT_TIME_T, &t) == CURLE_OK && t > 0;
  }

  // Maps libcurl's codes to the error kinds, preferring the error buffer's specific text to the
  // generic one. A failed certificate check falls to the default and becomes transfer.
  Error classify(CURLcode code) const {
    std::string detail = error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(code));
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error(connected() ? Error::Kind::timeout : Error::Kind::connect, std::move(detail), head_done_);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT: return Error(Error::Kind::connect, std::move(detail));
      case CURLE_UNSUPPORTED_PROTOCOL: return Error(Error::Kind::insecure, std::move(detail));
      case CURLE_FAILED_INIT:
      case CURLE_OUT_OF_MEMORY:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CACERT_BADFILE: return Error(Error::Kind::setup, std::move(detail));
      default: return Error(Error::Kind::transfer, std::move(detail), head_done_);
    }
  }

  // The end of one response head (1xx heads are skipped): either a redirect
  // hop whose body is thrown away, or the final answer handed to on_head.
  bool end_of_head() {
    if (hop_status_ >= 100 && hop_status_ < 200) {
      head_lines_.clear();
      return true;
    }
    std::optional<std::string> location;
    for (const auto& [name, value] : head_lines_) {
      if (iequals(name, "Content-Length")) {
        response_.content_length = parse_u64(value);
      } else if (iequals(name, "ETag")) {
        response_.etag = value;
      } else if (iequals(name, "Content-Type")) {
        response_.content_type = value;
      } else if (iequals(name, "Retry-After")) {
        response_.retry_after = parse_retry_after(value);
        response_.retry_after_value = value;
      } else if (iequals(name, "Location")) {
        location = value;
      }
    }
    response_.status = hop_status_;
    // With max_redirects 0, or without a Location, a redirect status is a final answer and goes to
    // the caller as it is.
    if (request_.max_redirects > 0 && is_redirect_status(hop_status_) && location) {
      redirecting_ = true;
      return true;
    }
    head_done_ = true;
    // Fails before body data is stored; a length equal to the limit passes. A missing or
    // unparsable length is left for on_body() to cap.
    if (response_.content_length && *response_.content_length > request_.max_response_bytes) {
      failure_ = Error(Error::Kind::too_large,
                       fmt::format("{} bytes announced, more than {}", *response_.content_length,
                                   request_.max_response_bytes),
                       true);
      return false;
    }
    if (request_.on_head && !request_.on_head(response_)) {
      failure_ = Error(Error::Kind::refused, "the answer's head was refused", true);
      return false;
    }
    return true;
  }

  // libcurl calls this with one complete header line at a time. Returning a count other than n
  // aborts the transfer, which is how a false from end_of_head() stops it.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    self->last_activity_ = Clock::now();
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response (after a 100 Continue): its status line.
      self->head_lines_.clear();
      self->hop_status_ = 0;
      const auto space = line.find(' ');
      // In "HTTP/1.1 200 OK" the space is at index 8, so the line needs at least 12 characters and
      // the digits are at 9 to 11. A malformed status leaves 0.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        long status = 0;
        auto [end, ec] = std::from_chars(line.data() + space + 1, line.data() + space + 4, status);
        if (ec == std::errc() && end == line.data() + space + 4) self->hop_status_ = status;
      }
      return n;
    }
    if (trim(line).empty()) return self->end_of_head() ? n : 0;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->head_lines_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    self->last_activity_ = Clock::now();
    // Compares with the room left instead of adding, so nothing overflows. With a limit of 1000
    // and 900 received, 100 more pass and 101 fail; std::min keeps the subtraction from going
    // below zero. Redirect bodies are counted too.
    if (n > self->request_.max_response_bytes - std::min(self->body_bytes_, self->request_.max_response_bytes)) {
      self->failure_ = Error(Error::Kind::too_large, fmt::format("more than {} bytes", self->request_.max_response_bytes),
                             self->head_done_);
      return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    self->body_bytes_ += n;
    if (self->redirecting_) return n;  // the body of a redirect hop is not the answer
    const ByteSpan chunk(reinterpret_cast<const std::byte*>(data), n);
    if (self->request_.on_chunk) {
      if (!self->request_.on_chunk(chunk)) {
        self->failure_ = Error(Error::Kind::refused, "the body was refused", true);
        return 0;
      }
      return n;
    }
    self->response_.body.insert(self->response_.body.end(), chunk.begin(), chunk.end());
    return n;
  }

  const Request& request_;
  Cancellation* cancel_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  Clock::time_point deadline_{};
  Clock::time_point last_activity_{};

  // State of the current hop, touched by libcurl's callbacks on this thread.
  long hop_status_ = 0;
  std::vector<std::pair<std::string, std::string>> head_lines_;
  bool redirecting_ = false;
  // True once the final head has arrived, even if on_head then refuses it; errors take it to say
  // whether a head was seen.
  bool head_done_ = false;
  std::size_t body_bytes_ = 0;
  std::optional<Error> failure_;
  Response response_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace detail

// May be called from another thread. The flag is set before the wake-up, so the woken loop sees
// it, and the lock keeps multi_ valid during the call. Nothing here clears the flag, so the same
// object also fails later requests.
void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::string_view Error::message() const {
  switch (kind_) {
    case Kind::setup: return "the HTTP client could not be set up";
    case Kind::insecure: return "the address is not allowed";
    case Kind::connect: return "the server could not be reached";
    case Kind::timeout: return "the request timed out";
    case Kind::too_large: return "the answer is larger than allowed";
    case Kind::redirect: return "the redirect was not followed";
    case Kind::refused: return "the answer was refused";
    case Kind::cancelled: return "the request was cancelled";
    case Kind::transfer: return "the request failed";
  }
  return "the request failed";
}

std::string Error::describe() const {
  if (detail_.empty()) return std::string(message());
  return fmt::format("{}: {}", message(), detail_);
}

std::expected<Response, Error> fetch_blocking(const Request& request, Cancellation* cancel) {
  if (cancel != nullptr && cancel->cancelled()) {
    return std::unexpected(Error(Error::Kind::cancelled, "the caller cancelled"));
  }
  detail::Exchange exchange(request, cancel);
  return exchange.run();
}

// Takes the request by value so that it lives in the coroutine frame, where the blocking job can
// refer to it while the coroutine is suspended.
asio::awaitable<std::expected<Response, Error>> fetch(Request request) {
  auto cancel = std::make_shared<Cancellation>();
  // The blocking job cannot be interrupted by Asio; a cancellation of this
  // coroutine reaches the transfer through its own handle instead.
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->cancel(); });
  auto result =
      co_await runtime::spawn_blocking([&request, cancel] { return fetch_blocking(request, cancel.get()); });
  if (slot.is_connected()) slot.clear();
  co_return result;
}

std::expected<Response, Error> post_blocking(const Request& request) {
  if (request.method == Method::post) return fetch_blocking(request);
  Request copy = request;
  copy.method = Method::post;
  return fetch_blocking(copy);
}

asio::awaitable<std::expected<Response, Error>> post(Request request) {
  request.method = Method::post;
  co_return co_await fetch(std::move(request));
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = origin_of(a);
  auto y = origin_of(b);
  return x && y && *x == *y;
}

namespace testing {
// Applies to the whole process from the next hop on; a hop already set up keeps the file it read.
void trust_only(std::string pem_file) {
  std::lock_guard lock(trust_mutex);
  trust_file = std::move(pem_file);
}
}  // namespace testing

}  // namespace platform::http

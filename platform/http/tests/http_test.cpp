// The HTTP client against Python's http.server (plain and behind Python's
// ssl with a CA of the test's own) on 127.0.0.1.
#include "platform/http/http.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "private_network.hpp"
#include "test_paths.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// A Python server, started once per kind for the whole test program.
class Peer {
 public:
  // Forks a Python server with pipes on its stdin and stdout. The parent reads one line, the port
  // number, and keeps the stdin pipe open as the server's lifeline. A failed start leaves port_ at
  // 0, which ok() reports.
  explicit Peer(bool tls) : tls_(tls) {
    if (tls) {
      std::string dir = (std::filesystem::temp_directory_path() / "tov-http-XXXXXX").string();
      if (::mkdtemp(dir.data()) == nullptr) return;
      dir_ = dir;
    }
    int in[2];
    int out[2];
    // Close-on-exec keeps the child from inheriting the parent's pipe ends: if it held the write
    // end of its own stdin, it would never see the end of input. dup2 clears the flag on
    // descriptors 0 and 1, so those survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Taken before the fork: the child only execs.
    const std::string script = tov_test::source_path("/platform/http/tests/http_peer.py");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (tls) {
        const char* argv[] = {"/usr/bin/python3", script.c_str(), "--tls", dir_.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
      } else {
        const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    // Blocks until the server prints its port. If the exec failed, the child exits, the pipe
    // closes and fgets returns null instead of hanging.
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    if (f != nullptr) std::fclose(f);
  }
  // The order matters: closing the pipe lets the server end, waiting reaps it, and its directory
  // is removed once nothing uses it. Waiting first would hang.
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A copy would close the pipe and reap the process a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
  }
  // Meaningful for the TLS peer alone; the plain one has no directory.
  [[nodiscard]] std::string ca() const { return dir_ + "/ca.pem"; }
  [[nodiscard]] bool ok() const { return port_ > 0; }

 private:
  bool tls_;
  std::string dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Started by the first test that asks and stopped by the static's destructor at program exit.
Peer& peer() {
  static Peer p(false);
  return p;
}
Peer& tls_peer() {
  static Peer p(true);
  return p;
}

// A plain-http test address counts as one named by a setting.
Request request_to(std::string_view path) {
  Request r;
  r.url = peer().url(path);
  r.allow_http = true;
  // Generous defaults; tests that want a time-out to fire set their own.
  r.connect_timeout = 5s;
  r.total_timeout = 10s;
  return r;
}

// Needs the TrustTestCa fixture, or the server's certificate is rejected. allow_http is left at
// its default.
Request tls_request_to(std::string_view path) {
  Request r;
  r.url = tls_peer().url(path);
  // Python's TLS handshakes are slow on a loaded machine.
  r.connect_timeout = 20s;
  r.total_timeout = 30s;
  return r;
}

// Escapes a whole URL into one query value: "/echo" becomes "%2Fecho". Since "%" turns into "%25",
// an already encoded path can be nested inside another redirect.
std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Builds the path that makes the peer answer with this status and the given target; the target may
// itself be such a path.
std::string redirect_path(int code, std::string_view to) {
  return fmt::format("/redirect?code={}&to={}", code, encode(to));
}

// Points the process-wide CA setting at the test server's CA file for one test and resets it
// afterwards, so later tests see the default store again.
class TrustTestCa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls_peer().ok());
    testing::trust_only(tls_peer().ca());
  }
  void TearDown() override { testing::trust_only({}); }
};

TEST(HttpPost, SendsHeadersInOrderAndTheBodyExactly) {
  ASSERT_TRUE(peer().ok());
  auto r = request_to("/echo");
  r.headers = {{"Cache-Control", "no-cache"}, {"Content-type", "text/xml; charset=\"utf-8\""}, {"User-Agent", "Ua/1"}};
  // Longer than the size at which libcurl would otherwise ask for "100 Continue".
  std::string body(5000, 'a');
  // The length is passed because the literal starts with a zero byte; these nine bytes check that
  // the body is sent by size and not as text.
  body += std::string("\0\xff<plist>", 9);
  r.body = to_bytes(body);
  auto got = post_blocking(r);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->status, 200);
  auto echo = nlohmann::json::parse(as_chars(got->body));
  EXPECT_EQ(echo["method"], "POST");
  std::vector<std::pair<std::string, std::string>> headers;
  // Kept as a list, since a map would hide repeated headers and their order.
  for (const auto& h : echo["headers"]) headers.emplace_back(h[0], h[1]);
  // Our three headers appear once each, in our order, with our spelling;
  // libcurl's own Content-Type and User-Agent are gone and no Expect is sent.
  std::vector<std::string> ours;
  for (const auto& [name, value] : headers) {
    EXPECT_NE(name, "Expect");
    if (name == "Cache-Control" || name == "Content-type" || name == "User-Agent") ours.push_back(name + ": " + value);
    EXPECT_NE(name, "Content-Type");
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Cache-Control: no-cache", "Content-type: text/xml; charset=\"utf-8\"",
                                            "User-Agent: Ua/1"}));
  // Compared as hex because the body holds bytes that are not valid JSON text.
  std::string hex;
  for (unsigned char c : body) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(echo["body_hex"], hex);
}

// An error means that no complete answer was obtained or accepted; a 500 is an answer, so it comes
// back as a value with its body.
TEST(HttpPost, StatusIsReportedNotJudged) {
  ASSERT_TRUE(peer().ok());
  auto got = post_blocking(request_to("/status/500"));
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(as_chars(got->body), "body of 500");
}

TEST(HttpGet, SendsUserAgentAndIfNoneMatchAndReadsTheHead) {
  ASSERT_TRUE(peer().ok());
  auto r = request_to("/echo");
  r.user_agent = "Tovrelanda/0.3.5";
  r.if_none_match = "\"abc\"";
  auto got = fetch_blocking(r);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  auto echo = nlohmann::json::parse(as_chars(got->body));
  EXPECT_EQ(echo["method"], "GET");
  std::map<std::string, std::string> headers;
  for (const auto& h : echo["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["User-Agent"], "Tovrelanda/0.3.5");
  EXPECT_EQ(headers["If-None-Match"], "\"abc\"");
  EXPECT_EQ(headers.count("Accept-Encoding"), 0u);  // bytes counted are bytes sent
  EXPECT_EQ(got->content_type, "application/json");
  EXPECT_EQ(got->content_length, got->body.size());
  EXPECT_EQ(got->url, r.url);

  // An entity tag round trip: the second request with the first one's tag
  // answers 304 without a body.
  auto first = fetch_blocking(request_to("/etag"));
  ASSERT_TRUE(first.has_value()) << first.error().describe();
  EXPECT_EQ(first->status, 200);
  ASSERT_EQ(first->etag, "\"v1\"");
  auto again = request_to("/etag");
  again.if_none_match = first->etag;
  auto second = fetch_blocking(again);
  ASSERT_TRUE(second.has_value()) << second.error().describe();
  // 304 is not among the redirect statuses, so it is returned as an answer although it is in the
  // 3xx range.
  EXPECT_EQ(second->status, 304);
  EXPECT_TRUE(second->body.empty());
}

TEST(HttpGet, RetryAfterInBothForms) {
  ASSERT_TRUE(peer().ok());
  auto seconds = fetch_blocking(request_to("/retry?after=120"));
  ASSERT_TRUE(seconds.has_value()) << seconds.error().describe();
  EXPECT_EQ(seconds->status, 503);
  EXPECT_EQ(seconds->retry_after, std::chrono::seconds(120));

  // Builds an HTTP date five minutes ahead in GMT. The header has whole-second precision and time
  // passes before it is parsed, hence the tolerance of 5 s below.
  char date[64];
  const std::time_t at = std::time(nullptr) + 300;
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  auto dated = fetch_blocking(request_to("/retry?after=" + encode(date)));
  ASSERT_TRUE(dated.has_value()) << dated.error().describe();
  ASSERT_TRUE(dated->retry_after.has_value());
  EXPECT_NEAR(static_cast<double>(dated->retry_after->count()), 300.0, 5.0);

  auto past = fetch_blocking(request_to("/retry?after=" + encode("Wed, 21 Oct 2015 07:28:00 GMT")));
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->retry_after, std::chrono::seconds(0));
  // Neither a number nor a date: the request succeeds and the field stays empty.
  auto junk = fetch_blocking(request_to("/retry?after=soon"));
  ASSERT_TRUE(junk.has_value());
  EXPECT_FALSE(junk->retry_after.has_value());
}

// The event log proves the order: on_head runs first and already knows the length. Because
// on_chunk takes the data, the returned body is empty.
TEST(HttpGet, StreamsTheBodyInChunksAfterTheHead) {
  ASSERT_TRUE(peer().ok());
  auto r = request_to("/big/1000000");
  std::vector<std::string> events;
  std::size_t total = 0;
  std::size_t chunks = 0;
  r.on_head = [&](const Response& head) {
    events.push_back(fmt::format("head {} {}", head.status, head.content_length.value_or(0)));
    return true;
  };
  r.on_chunk = [&](ByteSpan chunk) {
    // Logs just the first chunk, since how the million bytes are split is up to libcurl and the
    // socket.
    if (chunks++ == 0) events.push_back("chunk");
    total += chunk.size();
    return true;
  };
  auto got = fetch_blocking(r);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 1000000", "chunk"}));
  EXPECT_EQ(total, 1'000'000u);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(got->body.empty());
}

TEST(HttpGet, RefusalsAndCapsStopBeforeOrWhileReading) {
  ASSERT_TRUE(peer().ok());
  struct Row {
    const char* name;
    std::string path;
    std::size_t cap;
    bool refuse_head_over_1000;  // the caller's own rule on the announced length
    bool stop_after_first_chunk;
    Error::Kind kind;
    // An upper limit, since chunk sizes vary; 0 means that no data may reach the caller. A chunk
    // that would pass the cap is rejected whole before on_chunk sees it.
    std::size_t most_delivered;
  };
  // The rows stop at different places: end_of_head() on the announced length, on_body() on the
  // running count, the on_head callback, and the on_chunk callback.
  const Row rows[] = {
      {"announced over the cap", "/big/100000", 1000, false, false, Error::Kind::too_large, 0},
      {"streamed over the cap", "/stream/100000", 1000, false, false, Error::Kind::too_large, 1000},
      {"refused by the head", "/big/5000", 1'000'000, true, false, Error::Kind::refused, 0},
      {"stopped by a chunk", "/big/1000000", 10'000'000, false, true, Error::Kind::refused, 1'000'000},
  };
  for (const auto& row : rows) {
    auto r = request_to(row.path);
    r.max_response_bytes = row.cap;
    std::size_t delivered = 0;
    if (row.refuse_head_over_1000) {
      r.on_head = [](const Response& head) { return head.content_length.value_or(0) <= 1000; };
    }
    r.on_chunk = [&](ByteSpan chunk) {
      delivered += chunk.size();
      return !row.stop_after_first_chunk;
    };
    auto got = fetch_blocking(r);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), row.kind) << row.name << ": " << got.error().describe();
    EXPECT_LE(delivered, row.most_delivered) << row.name;
    // All four refusals come after the final head, including the one that on_head itself causes.
    EXPECT_TRUE(got.error().head_arrived()) << row.name;
  }
  // Exactly at the cap is fine, collected or streamed.
  auto exact = request_to("/big/1000");
  exact.max_response_bytes = 1000;
  auto whole = fetch_blocking(exact);
  ASSERT_TRUE(whole.has_value()) << whole.error().describe();
  EXPECT_EQ(whole->body.size(), 1000u);
}

// Checks the kind and head_arrived for failures at different stages, with a bound of 3 s so that a
// limit that does not fire in time shows up.
TEST(HttpGet, FailuresHaveTheirKind) {
  ASSERT_TRUE(peer().ok());
  struct Row {
    const char* name;
    Request request;
    Error::Kind kind;
    bool head_arrived;
  };
  // The server accepts but sends no head, so the total limit ends the request after a connection
  // exists: timeout, not connect.
  auto silent = request_to("/silent");
  silent.total_timeout = 300ms;
  // The head arrives and then the body stops; the 200 ms stall limit fires long before the 10 s
  // total.
  auto stalled = request_to("/stall/100");
  stalled.stall_timeout = 200ms;
  Request refused;
  {
    // A port nobody listens on: bind one, learn its number, close it.
    asio::io_context io;
    // Port 0 lets the kernel choose a free port; the acceptor closes at the end of the block, so
    // connecting there is refused.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    refused.url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
    refused.allow_http = true;
  }
  Request plain;
  plain.url = peer().url("/echo");  // http without the caller's leave
  Request file_url;
  file_url.url = "file:///etc/hostname";
  // Set to show that this leave opens http alone and no other scheme.
  file_url.allow_http = true;
  Request relative;
  relative.url = "/echo";
  const Row rows[] = {
      {"silent server", silent, Error::Kind::timeout, false},
      {"server stalls in the body", stalled, Error::Kind::timeout, true},
      {"nobody listening", refused, Error::Kind::connect, false},
      {"plain http not allowed", plain, Error::Kind::insecure, false},
      {"not http at all", file_url, Error::Kind::insecure, false},
      {"not an absolute URL", relative, Error::Kind::insecure, false},
  };
  for (const auto& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    auto got = fetch_blocking(row.request);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), row.kind) << row.name << ": " << got.error().describe();
    EXPECT_EQ(got.error().head_arrived(), row.head_arrived) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << row.name;
  }
  // A slow but steady server is not stalled.
  auto trickle = request_to("/trickle/10/30");
  // Each arriving piece restarts the stall clock, so the limit applies to a single gap and not to
  // the whole transfer.
  trickle.stall_timeout = 500ms;
  auto got = fetch_blocking(trickle);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->body.size(), 10u);
}

TEST(HttpGet, RedirectsAreCheckedHopByHop) {
  ASSERT_TRUE(peer().ok());
  const std::string echo = peer().url("/echo");
  // Another origin: same host, another port.
  const std::string elsewhere = "http://127.0.0.1:1/echo";
  // Used as redirect_allowed where with_rule is set; rows without it leave the decision to the
  // built-in address check.
  auto same = [](std::string_view from, std::string_view to) { return same_origin(from, to); };
  struct Row {
    const char* name;
    std::string path;
    unsigned max;
    bool with_rule;
    std::optional<long> status;  // success with this status, or
    Error::Kind kind;            // this failure
  };
  // The chained rows involve two redirects: a limit of 2 lets both through, a limit of 1 stops at
  // the second. The https target in "refused by the rule" passes the address check, so it takes
  // the caller's rule to stop it.
  const Row rows[] = {
      {"not followed by default", redirect_path(302, echo), 0, false, 302, {}},
      {"followed on the same origin", redirect_path(302, echo), 3, true, 200, {}},
      {"relative target", redirect_path(307, "/echo"), 3, true, 200, {}},
      {"chained within the limit", redirect_path(301, peer().url(redirect_path(302, echo))), 2, true, 200, {}},
      {"chained past the limit", redirect_path(301, peer().url(redirect_path(302, echo))), 1, true, std::nullopt,
       Error::Kind::redirect},
      {"refused by the rule", redirect_path(302, "https://127.0.0.2/echo"), 3, true, std::nullopt,
       Error::Kind::redirect},
      // The caller's leave for http covers its own origin only.
      {"http elsewhere", redirect_path(302, elsewhere), 3, false, std::nullopt, Error::Kind::insecure},
      {"another scheme", redirect_path(302, "ftp://127.0.0.1/x"), 3, false, std::nullopt, Error::Kind::insecure},
  };
  for (const auto& row : rows) {
    auto r = request_to(row.path);
    r.max_redirects = row.max;
    if (row.with_rule) r.redirect_allowed = same;
    auto got = fetch_blocking(r);
    if (row.status) {
      ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().describe();
      EXPECT_EQ(got->status, *row.status) << row.name;
      // The final address must be the absolute echo URL, for the relative target as well. The
      // unfollowed 302 is skipped because its URL is still the redirect path.
      if (*row.status == 200) EXPECT_EQ(got->url, echo) << row.name;
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error().kind(), row.kind) << row.name << ": " << got.error().describe();
    }
  }
  // A POST redirected with 303 continues as a GET; with 307 it stays a POST.
  for (auto [code, method] : {std::pair{303, "GET"}, std::pair{307, "POST"}}) {
    auto r = request_to(redirect_path(code, echo));
    r.method = Method::post;
    r.body = to_bytes("x");
    r.max_redirects = 1;
    auto got = fetch_blocking(r);
    ASSERT_TRUE(got.has_value()) << got.error().describe();
    EXPECT_EQ(nlohmann::json::parse(as_chars(got->body))["method"], method) << code;
  }
}

TEST_F(TrustTestCa, HttpsWithTheTestCaAndNoDowngradeOnRedirect) {
  auto got = fetch_blocking(tls_request_to("/etag"));
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(as_chars(got->body), "tagged");

  // An https address may not redirect to plain http, even with the
  // caller's leave for http (which covers only its own http address).
  auto down = tls_request_to(redirect_path(302, peer().url("/echo")));
  // Redirects are enabled and allow_http is set, so the refusal has to come from the origin
  // comparison in check_address(): the request began at https.
  down.max_redirects = 3;
  down.allow_http = true;
  auto refused = fetch_blocking(down);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Error::Kind::insecure) << refused.error().describe();

  // Without the test CA the server's certificate is not trusted.
  testing::trust_only({});
  auto untrusted = fetch_blocking(tls_request_to("/etag"));
  ASSERT_FALSE(untrusted.has_value());
  // A failed verification has no case of its own in classify() and comes out as transfer, not as
  // connect or insecure.
  EXPECT_EQ(untrusted.error().kind(), Error::Kind::transfer) << untrusted.error().describe();
}

// The name ends in .invalid, which is reserved and never resolves, so an answer proves that the
// request went through the proxy. The variable is removed before the result is asserted, because a
// failed ASSERT returns from the test.
TEST(HttpGet, ProxyComesFromTheEnvironment) {
  ASSERT_TRUE(peer().ok());
  // The peer answers absolute-form requests as a proxy would see them.
  ::setenv("http_proxy", peer().url("").c_str(), 1);
  Request r;
  r.url = "http://proxied.invalid/some/path";
  r.allow_http = true;
  r.total_timeout = 5s;
  auto got = fetch_blocking(r);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(as_chars(got->body), "proxied http://proxied.invalid/some/path");
}

TEST(HttpCancel, BlockingFormStopsAtOnce) {
  ASSERT_TRUE(peer().ok());
  Cancellation cancel;
  auto r = request_to("/silent");
  // Far above the 1 s checked below, so a quick end has to come from the cancel.
  r.total_timeout = 20s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch_blocking(r, &cancel);
  // Joined before the assertions on the result: a failed ASSERT returns, and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Already cancelled: fails before sending.
  auto again = fetch_blocking(r, &cancel);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), Error::Kind::cancelled);
}

TEST(HttpCancel, CancellingTheCoroutineAbortsTheTransfer) {
  ASSERT_TRUE(peer().ok());
  runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
  rt.start();
  // Two layers: empty means the fetch lost the race, otherwise it holds the fetch's own result or
  // error.
  std::optional<std::expected<Response, Error>> out;
  std::chrono::steady_clock::duration took{};
  tovtest::block_on(rt, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto r = request_to("/silent");
    r.total_timeout = 20s;
    // Gives the transfer time to be under way before it is cancelled.
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    const auto start = std::chrono::steady_clock::now();
    // The timer wins; the losing fetch is cancelled through its slot.
    auto raced = co_await (fetch(std::move(r)) || timer.async_wait(asio::use_awaitable));
    took = std::chrono::steady_clock::now() - start;
    // Index 0 is the fetch, the left operand, so out stays empty when the timer won.
    if (raced.index() == 0) out.emplace(std::get<0>(std::move(raced)));
  });
  EXPECT_FALSE(out.has_value());
  // The || operator finishes once both sides have, so a short time shows that the blocked transfer
  // really stopped instead of running its 20 s.
  EXPECT_LT(took, 2s);

  // And uncancelled, the async form answers like the blocking one.
  tovtest::block_on(rt, [&]() -> asio::awaitable<void> {
    out.emplace(co_await fetch(request_to("/status/404")));
  });
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ((*out)->status, 404);
  rt.stop();
  rt.join();
}

// Behind a name server that never answers, a bounded request ends at its
// bound, whichever bound it is, and a cancel ends it at once: the lookup
// still running in the background must not hold the caller until the
// resolver gives up (seconds later).
TEST(HttpGet, ASilentNameServerCostsNoMoreThanTheBound) {
  struct Row {
    const char* name;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
    // Set in the row that cancels; otherwise no second thread is started.
    std::optional<std::chrono::milliseconds> cancel_after;
    std::chrono::milliseconds bound;
    Error::Kind kind;
  };
  // In the time-out rows the smaller of the two limits is the bound. Both are reported as connect,
  // because without a resolved name connected() is false.
  const Row rows[] = {
      {"connect time-out", 300ms, 2000ms, std::nullopt, 300ms, Error::Kind::connect},
      {"total time-out", 2000ms, 300ms, std::nullopt, 300ms, Error::Kind::connect},
      {"cancelled", 2000ms, 2000ms, 200ms, 200ms, Error::Kind::cancelled},
  };
  for (const auto& row : rows) {
    // Runs the request inside the simulated network and brings back one string, the kind and the
    // milliseconds, for the checks outside.
    const auto run = tovtest::in_private_network(tovtest::Network::silent_resolver, [&row] {
      Request r;
      r.url = "https://tiles.silent-resolver.test/tiles.json";
      r.connect_timeout = row.connect;
      r.total_timeout = row.total;
      Cancellation cancel;
      std::thread canceller;
      if (row.cancel_after) {
        canceller = std::thread([&cancel, after = *row.cancel_after] {
          std::this_thread::sleep_for(after);
          cancel.cancel();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      auto got = fetch_blocking(r, &cancel);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // Joined before the lambda returns, because the thread refers to the local cancellation.
      if (canceller.joinable()) canceller.join();
      const int kind = got ? -1 : static_cast<int>(got.error().kind());
      return fmt::format("{} {}", kind, took.count());
    });
    // A machine that cannot provide the private network skips the test instead of failing it.
    if (run.unavailable) GTEST_SKIP() << *run.unavailable;
    ASSERT_TRUE(run.answered) << row.name << ": " << run.answer;
    int kind = 0;
    long long took = 0;
    ASSERT_EQ(std::sscanf(run.answer.c_str(), "%d %lld", &kind, &took), 2) << run.answer;
    EXPECT_EQ(kind, static_cast<int>(row.kind)) << row.name;
    // The resolver's own wait is 5 s a try; a second over the bound leaves
    // room for a busy machine.
    EXPECT_GE(took, row.bound.count() - 50) << row.name;
    EXPECT_LT(took, row.bound.count() + 1000) << row.name;
  }
}

TEST(HttpOrigin, SameOriginComparesSchemeHostAndPort) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  // Case and an explicit default port do not matter, while a subdomain, a longer host name,
  // another port and another scheme do. The last row shows that two unparsable texts are not the
  // same origin, even when equal.
  const Row rows[] = {
      {"https://tiles.example/a", "https://tiles.example/b?c", true},
      {"https://tiles.example/a", "https://TILES.example:443/b", true},
      {"https://tiles.example/a", "http://tiles.example/a", false},
      {"https://tiles.example/a", "https://tiles.example:8443/a", false},
      {"https://tiles.example/a", "https://cdn.tiles.example/a", false},
      {"https://tiles.example/a", "https://tiles.example.evil/a", false},
      {"https://tiles.example/a", "/relative", false},
      {"not a url", "not a url", false},
  };
  for (const auto& row : rows) EXPECT_EQ(same_origin(row.a, row.b), row.same) << row.a << " vs " << row.b;
}

}  // namespace
}  // namespace platform::http

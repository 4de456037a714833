// The HTTP client against a plain Python HTTP server on 127.0.0.1.
#include "platform/http/http.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// The Python server, started once for the whole test program.
class Peer {
 public:
  Peer() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const char* argv[] = {"/usr/bin/python3", TOV_SOURCE_DIR "/platform/http/tests/http_peer.py", nullptr};
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port_ = std::atoi(line);
    if (f != nullptr) std::fclose(f);
  }
  ~Peer() {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] bool ok() const { return port_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

Peer& peer() {
  static Peer p;
  return p;
}

Request request_to(std::string_view path) {
  Request r;
  r.url = peer().url(path);
  r.connect_timeout = 5s;
  r.total_timeout = 10s;
  return r;
}

TEST(HttpPost, SendsHeadersInOrderAndTheBodyExactly) {
  ASSERT_TRUE(peer().ok());
  auto r = request_to("/echo");
  r.headers = {{"Cache-Control", "no-cache"}, {"Content-type", "text/xml; charset=\"utf-8\""}, {"User-Agent", "Ua/1"}};
  // Longer than the size at which libcurl would otherwise ask for "100 Continue".
  std::string body(5000, 'a');
  body += std::string("\0\xff<plist>", 9);
  r.body = to_bytes(body);
  auto got = post_blocking(r);
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->status, 200);
  auto echo = nlohmann::json::parse(as_chars(got->body));
  EXPECT_EQ(echo["method"], "POST");
  std::vector<std::pair<std::string, std::string>> headers;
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
  std::string hex;
  for (unsigned char c : body) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(echo["body_hex"], hex);
}

TEST(HttpPost, StatusIsReportedNotJudged) {
  ASSERT_TRUE(peer().ok());
  auto got = post_blocking(request_to("/status/500"));
  ASSERT_TRUE(got.has_value()) << got.error().describe();
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(as_chars(got->body), "body of 500");
}

TEST(HttpPost, FailuresHaveTheirKind) {
  ASSERT_TRUE(peer().ok());
  struct Row {
    const char* name;
    Request request;
    Error::Kind kind;
  };
  auto capped = [](std::string_view path, std::size_t cap) {
    auto r = request_to(path);
    r.max_response_bytes = cap;
    return r;
  };
  auto silent = request_to("/silent");
  silent.total_timeout = 300ms;
  Request refused;
  {
    // A port nobody listens on: bind one, learn its number, close it.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    refused.url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  }
  Request file_url;
  file_url.url = "file:///etc/hostname";
  const Row rows[] = {
      {"announced_too_large", capped("/big/100000", 1000), Error::Kind::too_large},
      {"streamed_too_large", capped("/stream/100000", 1000), Error::Kind::too_large},
      {"silent_server", silent, Error::Kind::timeout},
      {"nobody_listening", refused, Error::Kind::connect},
      {"not_http", file_url, Error::Kind::transfer},
  };
  for (const auto& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    auto got = post_blocking(row.request);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind(), row.kind) << row.name << ": " << got.error().describe();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << row.name;
  }
  // Exactly at the cap is fine.
  auto exact = post_blocking(capped("/big/1000", 1000));
  ASSERT_TRUE(exact.has_value()) << exact.error().describe();
  EXPECT_EQ(exact->body.size(), 1000u);
}

TEST(HttpPost, AsyncFormRunsOnTheBlockingPool) {
  ASSERT_TRUE(peer().ok());
  runtime::Runtime rt({.io_threads = 1, .blocking_threads = 2});
  rt.start();
  auto task = rt.spawn([]() -> asio::awaitable<std::expected<Response, Error>> {
    auto r = request_to("/status/404");
    co_return co_await post(std::move(r));
  }());
  std::optional<std::expected<std::expected<Response, Error>, runtime::JoinError>> out;
  std::mutex m;
  std::condition_variable cv;
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        auto r = co_await task.join();
        std::lock_guard lock(m);
        out.emplace(std::move(r));
        cv.notify_all();
      },
      asio::detached);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return out.has_value(); }));
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE((*out)->has_value());
  EXPECT_EQ((**out)->status, 404);
  lock.unlock();
  rt.stop();
  rt.join();
}

}  // namespace
}  // namespace platform::http

// Starts a simulated peer (tests/sim/instruments_hub.py by default) for one
// test, connects to it over TCP on 127.0.0.1, and reads back what it recorded.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "corvex/core/socket_stream.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace corvex::testing {

class HubProcess {
 public:
  // `peer` names the Python peer under tests/sim: the instruments hub, or the
  // service-discovery peer (rsd_peer.py), which takes the same arguments.
  explicit HubProcess(const nlohmann::json& script, const std::string& peer = "instruments_hub.py") {
    static int counter = 0;
    record_ = std::filesystem::temp_directory_path() / fmt::format("hub-{}-{}.jsonl", ::getpid(), ++counter);
    std::filesystem::remove(record_);
    child_.emplace(std::vector<std::string>{tov_test::kPython, tov_test::source_dir() + "/tests/sim/" + peer,
                                            "--script", script.dump(), "--record", record_.string()});
    const auto line = child_->first_line();
    auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_object() && ready.contains("port")) port_ = ready["port"].get<unsigned short>();
    // A peer that does not start fails the test here, with its own words
    // (its standard error is the test's), not later as a refused connection.
    if (port_ == 0) ADD_FAILURE() << peer << " did not start; its first line was \"" << line << "\"";
  }
  ~HubProcess() {
    child_.reset();  // the hub is gone before its record is removed
    std::error_code ec;
    std::filesystem::remove(record_, ec);
  }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }

  // Every line recorded so far.
  [[nodiscard]] std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  // The recorded messages (not the connection events).
  [[nodiscard]] std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      if (r["event"] == "message") out.push_back(r);
    }
    return out;
  }

  // The recorded lines whose "event" is `event`.
  [[nodiscard]] std::vector<nlohmann::json> events(std::string_view event) const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      if (r["event"] == event) out.push_back(r);
    }
    return out;
  }

  // Waits (up to `limit`) until a line with `event` is recorded.
  void wait_event(std::string_view event, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (events(event).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits (up to `limit`) until `count` messages are recorded.
  [[nodiscard]] std::vector<nlohmann::json> wait_messages(std::size_t count,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto m = messages();
      if (m.size() >= count || std::chrono::steady_clock::now() > deadline) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A connected stream to the hub, on the calling coroutine's executor.
  [[nodiscard]] asio::awaitable<core::BoxedReadWrite> connect() const {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port_}, asio::use_awaitable);
    socket.set_option(asio::ip::tcp::no_delay(true));
    co_return core::make_tcp_stream(std::move(socket));
  }

 private:
  std::optional<tov_test::ChildProcess> child_;
  unsigned short port_ = 0;
  std::filesystem::path record_;
};

// Runs the coroutine `make()` on a private io_context with several threads
// (the client's connection task runs on its own strand beside the test's).
// Fails the test when it has not finished within `limit`: every wait of the
// client must end on its own, so a hang is a fault.
template <typename F>
void run_with_limit(F make, std::chrono::seconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(), asio::use_future);
  std::vector<std::thread> threads;
  auto guard = asio::make_work_guard(io);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto status = fut.wait_for(limit);
  guard.reset();
  if (status != std::future_status::ready) {
    ADD_FAILURE() << "the test's coroutine did not finish within " << limit.count() << " s";
    io.stop();
  }
  // Once the test is done, dropped clients abort their tasks; nothing may
  // stay suspended.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!io.stopped() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!io.stopped()) {
    ADD_FAILURE() << "work was left on the io_context after the test";
    io.stop();
  }
  for (auto& t : threads) t.join();
  if (status == std::future_status::ready) fut.get();
}

}  // namespace corvex::testing

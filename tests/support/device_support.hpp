// Shared helpers of the device-link tests: pairing material made by Python
// (an independent peer) once per test process, file reading, and running a
// coroutine to completion on a private io_context.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "child_process.hpp"
#include "platform/bytes/bytes.hpp"
#include "python_peer.hpp"
#include "test_paths.hpp"

namespace corvex::testing {

// A folder of pairing records and credentials written by
// tests/support/pairing.py. Key generation takes seconds, and every
// test runs in a process of its own, so the folder is made once per build
// tree (and per version of the script) under a file lock and then reused.
inline const std::filesystem::path& pairing_dir() {
  static std::once_flag once;
  static std::filesystem::path dir;
  std::call_once(once, [] {
    const std::filesystem::path script = std::filesystem::path(tov_test::source_dir()) / "tests/support/pairing.py";
    std::ifstream in(script, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto root = std::filesystem::path(tov_test::binary_dir()) / "test-pairing";
    std::filesystem::create_directories(root);
    dir = root / fmt::format("{:016x}", std::hash<std::string>{}(text));
    if (std::filesystem::exists(dir / "done")) return;
    int lock = ::open((root / "lock").c_str(), O_CREAT | O_RDWR, 0644);
    ::flock(lock, LOCK_EX);
    if (!std::filesystem::exists(dir / "done")) {
      std::filesystem::remove_all(dir);
      auto made = tov_test::run_peer(script.string(), {dir.string()}, tov_test::Stderr::collect);
      if (made.status != 0) {
        ADD_FAILURE() << "pairing.py failed: " << made.text();
      } else {
        std::ofstream(dir / "done") << "ok";
      }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
  });
  return dir;
}

inline platform::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::to_bytes(s);
}

inline platform::Bytes pairing_bytes(const std::string& variant) {
  return read_file(pairing_dir() / ("record_" + variant + ".plist"));
}

// Runs `make()` (returning an awaitable) on a fresh io_context and returns
// its result; an exception escaping the coroutine is rethrown here.
template <typename F>
auto run_on_io(F make) {
  using Awaitable = decltype(make());
  using T = typename Awaitable::value_type;
  asio::io_context io;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, make(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    // Asio needs a default-constructible result; ours often is not.
    std::optional<T> result;
    auto wrapper = [](Awaitable inner, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(inner));
    };
    asio::co_spawn(io, wrapper(make(), result), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

using tov_test::ChildProcess;

// Runs a Python snippet on Debian's interpreter with `input` on its standard
// input and returns what it printed.
inline std::string run_python(const std::string& code, const platform::Bytes& input = {}) {
  auto dir = std::filesystem::temp_directory_path();
  auto script = dir / fmt::format("corvex-py-{}-{}.py", ::getpid(), reinterpret_cast<std::uintptr_t>(&input));
  auto in = dir / (script.filename().string() + ".in");
  std::ofstream(script) << code;
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  auto out = tov_test::run_peer(script.string(), {}, tov_test::Stderr::inherit, in.string()).text();
  std::filesystem::remove(script);
  std::filesystem::remove(in);
  return out;
}

}  // namespace corvex::testing

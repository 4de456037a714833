#pragma once
// The geocoder and points-of-interest stand-in (stand_in.py) run for one
// test: plain http on 127.0.0.1, answering each path as the test last
// described it and recording every raw request.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "platform/log/log.hpp"
#include "test_paths.hpp"

namespace places_test {

namespace fs = std::filesystem;

// A fresh folder of the test's own under the system's temporary folder,
// removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tov-places-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Collects the warnings of place search for one test; installs the process's
// log pipeline and removes it again at the end.
class LogCapture {
 public:
  LogCapture() {
    platform::log::reset_for_tests();
    (void)platform::log::install(*platform::log::Filter::parse("morvane_app=warn"),
                                 platform::log::Output{.color = false, .sink = [this](std::string_view line) {
                                   std::lock_guard lock(mutex_);
                                   lines_.emplace_back(line);
                                 }});
  }
  ~LogCapture() { platform::log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines that contain `text`.
  [[nodiscard]] std::vector<std::string> with(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return out;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class StandIn {
 public:
  StandIn() : child_({"/usr/bin/python3", script(), prepare(dir_.path())}) {
    port_ = std::atoi(child_.first_line().c_str());
  }

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] std::string url(const std::string& path = {}) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Replaces how every path is answered (see stand_in.py).
  void routes(const nlohmann::json& r) const {
    const auto tmp = dir_.path() / "routes.json.tmp";
    std::ofstream(tmp) << r.dump();
    fs::rename(tmp, dir_.path() / "routes.json");
  }

  // The requests answered so far, in the order their answers ended.
  [[nodiscard]] std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Waits (briefly) until `n` requests are recorded: a request the client
  // gave up on is recorded when the stand-in's own answer ends.
  [[nodiscard]] std::vector<nlohmann::json> requests_when(std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto r = requests();
    while (r.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = requests();
    }
    return r;
  }

 private:
  static std::string prepare(const fs::path& dir) {
    std::ofstream(dir / "routes.json") << "{}";
    return dir.string();
  }
  static std::string script() { return tov_test::source_dir() + "/morvane-app/tests/places/stand_in.py"; }

  TempDir dir_;
  tov_test::ChildProcess child_;
  int port_ = 0;
};

}  // namespace places_test

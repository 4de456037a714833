// Disk-image folders for the tests, written by make_ddi.py (plistlib).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "test_paths.hpp"

namespace morvane_core::ddi::testing {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() / fmt::format("ddi-test-{}-{}", ::getpid(), ++counter);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a folder from `plan` (see make_ddi.py; "dir" is set here) and
// returns the SHA-384 of each file written, by path under Restore/.
inline nlohmann::json make_ddi(const std::filesystem::path& dir, nlohmann::json plan = nlohmann::json::object()) {
  plan["dir"] = dir.string();
  std::string quoted = "'";
  for (char c : plan.dump()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const auto cmd = fmt::format("/usr/bin/python3 {}/tests/support/make_ddi.py {}", tov_test::source_dir(), quoted);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (::pclose(p) != 0) ADD_FAILURE() << "make_ddi.py failed for " << plan.dump();
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json{} : parsed;
}

}  // namespace morvane_core::ddi::testing

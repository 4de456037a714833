// A folder served over http or https on 127.0.0.1 by folder_server.py (see
// there for shaping answers with ".how" files), for tests of code that
// downloads. Owns its temporary folder and the server process; not
// thread-safe.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "child_process.hpp"
#include "test_paths.hpp"

namespace tov_test {

class FolderServer {
 public:
  explicit FolderServer(bool tls) : tls_(tls) {
    std::string t = (std::filesystem::temp_directory_path() / "tov-served-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) return;
    root_ = t;
    std::filesystem::create_directories(folder());
    std::vector<std::string> argv = {"/usr/bin/python3", tov_test::source_path("/tests/support/folder_server.py"),
                                     folder().string()};
    if (tls) {
      argv.push_back("--tls");
      argv.push_back(root_.string());
    }
    child_ = std::make_unique<ChildProcess>(argv);
    port_ = std::atoi(child_->first_line().c_str());
  }
  ~FolderServer() {
    child_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  FolderServer(const FolderServer&) = delete;
  FolderServer& operator=(const FolderServer&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] std::filesystem::path folder() const { return root_ / "served"; }
  // The CA that signed the https server's certificate.
  [[nodiscard]] std::string ca() const { return (root_ / "ca.pem").string(); }
  [[nodiscard]] std::string url(std::string_view name) const {
    return fmt::format("{}://127.0.0.1:{}/{}", tls_ ? "https" : "http", port_, name);
  }
  // Serves `content` as `name`; `how` shapes the answer (JSON, see the script).
  void put(std::string_view name, std::string_view content, std::string_view how = {}) const {
    std::ofstream(folder() / name, std::ios::binary | std::ios::trunc) << content;
    const auto sidecar = folder() / (std::string(name) + ".how");
    if (how.empty()) {
      std::error_code ec;
      std::filesystem::remove(sidecar, ec);
    } else {
      std::ofstream(sidecar, std::ios::trunc) << how;
    }
  }
  // The requests served so far, one "METHOD PATH" a line.
  [[nodiscard]] std::string requests() const {
    std::ifstream in(folder() / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool tls_;
  std::filesystem::path root_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace tov_test

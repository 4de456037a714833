// Runs a Python peer script for a test (Debian's /usr/bin/python3 with
// plistlib, hyperframe, h2 and cryptography: independent implementations of
// the formats under test) and collects what it prints. Shared by the tests of
// every library; tov_test() puts this folder on each test's include path.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bytes/bytes.hpp"

namespace tov_test {

inline constexpr const char* kPython = "/usr/bin/python3";

struct PeerResult {
  int status = -1;  // exit status; 0 on success
  platform::Bytes out;
  [[nodiscard]] std::string text() const { return std::string(platform::as_chars(out)); }
};

inline bool python_available() {
  return ::access(kPython, X_OK) == 0;
}

// The folders write_temp made, removed when the test process ends (a
// test's files outlive the call that made them: a peer reads them later).
class TempFolders {
 public:
  void add(std::string path) {
    std::lock_guard lock(mutex_);
    paths_.push_back(std::move(path));
  }
  ~TempFolders() {
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove_all(p, ec);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};
inline TempFolders& temp_folders() {
  static TempFolders folders;
  return folders;
}

// A file in a fresh temporary folder holding `bytes`; its path. The folder
// goes when the test process ends.
inline std::string write_temp(const platform::Bytes& bytes, const std::string& name = "input.bin") {
  std::string dir_template = (std::filesystem::temp_directory_path() / "tov-peer-XXXXXX").string();
  const char* dir = ::mkdtemp(dir_template.data());
  if (dir == nullptr) return {};  // no file: the peer fails to read it, and so the test
  temp_folders().add(dir);
  const std::string path = std::string(dir) + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Where the peer's standard error goes: to ours (the default), or into the
// result with its standard output, for a failure message.
enum class Stderr { inherit, collect };

// Runs `script` with `args`, its standard input read from `stdin_path` when
// one is given. The script, arguments and path are plain words and temp
// paths, so single quotes are enough.
inline PeerResult run_peer(const std::string& script, const std::vector<std::string>& args,
                           Stderr err = Stderr::inherit, const std::string& stdin_path = {}) {
  std::string cmd = std::string(kPython) + " '" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  if (!stdin_path.empty()) cmd += " < '" + stdin_path + "'";
  if (err == Stderr::collect) cmd += " 2>&1";
  PeerResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    for (std::size_t i = 0; i < n; ++i) r.out.push_back(static_cast<std::byte>(buf[i]));
  }
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tov_test

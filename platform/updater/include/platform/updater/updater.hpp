// The application's self-updater on Linux: reads a release manifest, offers
// a newer release, downloads its package with progress, verifies it with
// minisign against the configured key and installs it.
//
// The release manifest is a JSON object
//   {"version": "0.4.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where "notes" and "pub_date" are optional, "url" is the package's https
// address and "signature" the base64 of the minisign signature file of the
// package. Only the entry of the running platform is read.
//
// The package is the program file itself (the web assets are built into
// it). Installing writes it beside the installed program under a temporary
// name, flushes it, gives it the program's permission bits and renames it
// over the program: the running process keeps the old file open, and the
// next launch runs the new one. A crash half way leaves the old program in
// place (and at worst a temporary file beside it).
//
// Every wait is bounded: the manifest request by `check_timeout`, the
// package download by `download_timeout` overall and `stall_timeout`
// between bytes. The manifest is capped at `kMaxManifestBytes`, the package
// at `max_package_bytes` (by its announced length before the body, and while
// it streams).
//
// An `Updater` is a value: build one per check. `check` and `download` run
// on the runtime (their HTTP exchange on the blocking pool); `install`
// blocks its calling thread. Safe to use from one task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "platform/bytes/bytes.hpp"

namespace platform::updater {

inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// The largest package accepted: the release program is a few tens of MiB;
// this leaves room to grow while bounding what is held in memory.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} << 20;
// The manifest entry of this build's platform.
inline constexpr std::string_view kTarget = "linux-x86_64";

class Error {
 public:
  enum class Kind : std::uint8_t {
    config,     // the updater cannot be built (no key, a bad endpoint)
    request,    // the manifest or package could not be fetched
    status,     // the server answered a status outside 200-299
    manifest,   // the manifest is malformed or has no entry for this platform
    too_large,  // the manifest or package is over its cap
    signature,  // the package does not verify
    install,    // the program file could not be replaced
  };
  // `reason` is the plain cause when one is known ("the server could not be
  // reached"); without it the kind says what went wrong.
  Error(Kind kind, std::string detail, std::string reason = {})
      : kind_(kind), detail_(std::move(detail)), reason_(std::move(reason)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // The whole story for the log: "the request failed: the server could not
  // be reached: Could not resolve host: ...".
  [[nodiscard]] std::string describe() const;
  // What went wrong in words a person can act on, without the transport's
  // own text (host names, library messages), which only `describe` carries:
  // "the server could not be reached", "the package signature does not
  // verify".
  [[nodiscard]] std::string summary() const;

 private:
  Kind kind_;
  std::string detail_;
  std::string reason_;
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

// Whether `remote` is to be offered against the running `current` version.
using Comparator = std::function<bool(std::string_view current, const Release& remote)>;

struct Config {
  std::string pubkey;  // base64 of the minisign public-key file
  std::string user_agent;
  std::string target{kTarget};
  std::filesystem::path program;  // the installed program file to replace
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::size_t max_package_bytes = kMaxPackageBytes;
};

class Updater {
 public:
  // Fails when the key does not parse, there is not exactly one endpoint,
  // or the endpoint is not an https URL.
  [[nodiscard]] static std::expected<Updater, Error> build(Config config, std::vector<std::string> endpoints,
                                                           Comparator comparator);

  // Fetches the manifest; a release when the comparator offers it.
  [[nodiscard]] asio::awaitable<std::expected<std::optional<Release>, Error>> check(std::string current_version);

  // Downloads the package, calling `on_chunk(length, announced)` for every
  // chunk (on a blocking-pool thread), and verifies its signature. The
  // verified bytes.
  [[nodiscard]] asio::awaitable<std::expected<Bytes, Error>> download(
      const Release& release, std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk);

  // Replaces the program file with `package` (see the top of this file).
  // Blocking.
  [[nodiscard]] std::expected<void, Error> install(ByteSpan package) const;

 private:
  Updater() = default;
  Config config_;
  std::string endpoint_;
  Comparator comparator_;
};

// The file operations that replacing a file is made of. Each answers as the
// system call of its name does (-1, or false for `write_all`, with errno
// set). The base class is the system's own; a test overrides some to record
// their order or to fail one. Thread-safe as the system calls are.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) const;
  // Writes all of `bytes`, retrying short writes.
  virtual bool write_all(int fd, ByteSpan bytes) const;
  virtual int fchmod(int fd, mode_t mode) const;
  virtual int fsync(int fd) const;
  virtual int close(int fd) const;
  virtual int rename(const char* from, const char* to) const;
  virtual int unlink(const char* path) const;
};

// The system's file operations.
[[nodiscard]] const FileOps& system_files();

// Replaces `target` with `bytes` atomically: a temporary file beside it,
// written, given `target`'s permission bits (0755 for a new file), flushed to
// the storage device and closed, and only then renamed over it; the folder
// flushed last. Blocking.
[[nodiscard]] std::expected<void, Error> replace_file(const std::filesystem::path& target, ByteSpan bytes,
                                                      const FileOps& files = system_files());

// The manifest's release for `target`. Pure.
[[nodiscard]] std::expected<Release, Error> parse_manifest(std::string_view text, std::string_view target);

}  // namespace platform::updater

#pragma once
// Which phones have reached a ready link on this computer before, so the web
// UI and the failure reports can tell a first-time phone from a familiar one.
//
// No udid is kept in the clear: each phone is a one-way fingerprint, the
// SHA-256 of a fixed tag and the udid, in "known-devices.json" in the
// application data directory:
//
//   {"v":1,"devices":["<64 hex digits>", …]}      oldest first, at most 32
//
// Thread-safe: pumps of several sessions remember while commands ask.
// `remember` writes the file (atomically) on the calling thread: call it from
// the blocking pool. Log target `morvane_app::known_devices`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_app::known_devices {

// The file's name in the application data directory.
inline constexpr std::string_view kFileName = "known-devices.json";
// Fingerprints kept; the oldest go first.
inline constexpr std::size_t kCapacity = 32;
// The only format version read and written.
inline constexpr std::uint8_t kVersion = 1;

// 64 lower-case hexadecimal digits: SHA-256 of the fixed 21-byte tag
// followed by the udid's bytes. Never changes between releases, since stored
// fingerprints are compared with fresh ones.
[[nodiscard]] std::string fingerprint(std::string_view udid);

// The remembered list as stored.
struct Record {
  std::uint8_t v = 0;  // 1 once loaded from a version-1 file or remembered
  std::vector<std::string> devices;
};

// Parses a file's text: {"v": u8, "devices": [string…]} or [v, devices];
// repeated keys, trailing text and wrong types are refused. None when it
// does not parse.
[[nodiscard]] std::optional<Record> parse(std::string_view text);
// The compact text, {"v":…,"devices":[…]}.
[[nodiscard]] std::string serialise(const Record& record);

class KnownDevices {
 public:
  // Reads `<data_dir>/known-devices.json`. Without a data directory the list
  // lives in memory only. A missing, unreadable, malformed or other-version
  // file starts the list empty (and is replaced at the next new phone). The
  // stored list is taken as it is: neither deduplicated nor cut to 32.
  [[nodiscard]] static std::shared_ptr<KnownDevices> load(const std::optional<std::filesystem::path>& data_dir);

  explicit KnownDevices(std::optional<std::filesystem::path> file, Record record = {})
      : file_(std::move(file)), record_(std::move(record)) {}
  KnownDevices(const KnownDevices&) = delete;
  KnownDevices& operator=(const KnownDevices&) = delete;

  // Whether exactly this udid text (no trimming, case kept) was remembered.
  [[nodiscard]] bool knows(std::string_view udid) const;

  // Adds the phone (dropping the oldest past kCapacity) and, when it was not
  // known yet and there is a file, rewrites the file. Failures are logged;
  // the in-memory list keeps the phone either way. Blocking.
  void remember(std::string_view udid);

  // A copy of the list as it stands.
  [[nodiscard]] Record record() const;
  [[nodiscard]] const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  void write_latest();

  const std::optional<std::filesystem::path> file_;

  mutable std::mutex mutex_;  // guards record_ and changes_
  Record record_;
  std::uint64_t changes_ = 0;  // bumped on every change of record_

  // Held across a file write, so writes never overlap, and each one writes
  // the list as it stands when the write begins: whatever order the callers
  // come in, the last write carries the latest list.
  std::mutex write_mutex_;
  std::uint64_t written_ = 0;  // changes_ as of the last write; guarded by write_mutex_
};

}  // namespace morvane_app::known_devices

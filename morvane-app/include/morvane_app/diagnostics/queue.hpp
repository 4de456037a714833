// The report queue: error and crash reports waiting to be sent, kept in
// "queue.json" so that they survive a restart. It bounds itself (50 reports,
// 262,144 bytes of report text, crash reports thrown away last), gives up on
// a report after 20 failed attempts or 7 days, and spaces the attempts of a
// report by a fixed table of delays or by the delay the service asks for.
//
// Every change rewrites the file at once, atomically and under the queue's
// lock, so the file always holds one complete snapshot; a crash or kill
// during a write leaves the previous snapshot. A failed write is logged and
// the queue in memory stays authoritative.
//
// Thread safety: all operations may be called from any thread. They take
// one lock for their work on the list and do blocking file work under it:
// call them from the blocking pool, a command handler or the sender, never
// while holding another diagnostics lock. "now" is seconds since the Unix
// epoch as the caller reads the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace morvane_app::diagnostics::queue {

inline constexpr std::size_t kMaxEntries = 50;
inline constexpr std::size_t kMaxBodyBytes = 262'144;
inline constexpr std::uint64_t kMaxAgeSeconds = 604'800;  // 7 days
inline constexpr std::uint32_t kMaxTries = 20;

// The delay before the next attempt after the n-th failure (n >= 1) when
// the service named none: 60 s, 300 s, 1,800 s, 7,200 s, then 21,600 s.
[[nodiscard]] std::uint64_t retry_delay(std::uint32_t tries);

struct Entry {
  std::string report_id;  // as in the body; the key of `later` and `done`
  std::string body;       // the complete report, sent unchanged
  bool crash = false;     // from a crash file: thrown away last
  std::uint64_t queued_at = 0;
  std::uint32_t tries = 0;
  std::uint64_t next_try = 0;  // not sent before this time; 0 = at once

  friend bool operator==(const Entry&, const Entry&) = default;
};

// "queue.json": {"entries":[{"report_id","body","crash","queued_at","tries",
// "next_try"},...]} without white space.
[[nodiscard]] std::string encode(std::span<const Entry> entries);
// Reads that text strictly: a repeated key, a wrong type (a negative or
// fractional number, a number too large for its field, a string for a
// boolean), a missing "report_id", "body", "crash" or "queued_at", or
// anything after the document is an error. "tries" and "next_try" default
// to 0, a missing "entries" is an empty queue, other keys are skipped.
[[nodiscard]] std::expected<std::vector<Entry>, platform::json::Error> decode(std::string_view text);

struct Due {
  std::optional<Entry> entry;  // a copy; it stays queued until `done` or `later`
  std::size_t expired = 0;     // entries thrown away as too old or tried too often
};

class Queue {
 public:
  // Reads `path` ("queue.json"); a missing, unreadable or malformed file is
  // an empty queue. Without a path the queue lives in memory only.
  [[nodiscard]] static Queue load(std::optional<std::filesystem::path> path);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  [[nodiscard]] std::size_t len() const;
  // Appends the entry, then throws away the oldest non-crash entries (the
  // oldest entries when all are crash reports) while more than 50 are queued
  // or the bodies exceed 262,144 bytes; the new entry may be the one thrown
  // away. Writes the file and returns how many were thrown away.
  std::size_t push(Entry entry);
  // Throws away entries 7 days old or more (by queued_at) and entries tried
  // 20 times or more, then returns a copy of the first entry due at `now`.
  // Writes the file only when something was thrown away.
  [[nodiscard]] Due next_due(std::uint64_t now);
  // Counts a failed attempt of the report and schedules its next one after
  // the service's delay (used as given, 0 included) or the table's.
  void later(std::string_view report_id, std::uint64_t now, std::optional<std::uint64_t> service_delay);
  // Removes the report. Writes the file.
  void done(std::string_view report_id);
  // Empties the queue and deletes the file.
  void clear();
  // Replaces the file with the current entries.
  void write();

  // A copy of the entries, oldest first.
  [[nodiscard]] std::vector<Entry> entries() const;

 private:
  Queue(std::optional<std::filesystem::path> path, std::vector<Entry> entries);
  void write_locked();

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace morvane_app::diagnostics::queue

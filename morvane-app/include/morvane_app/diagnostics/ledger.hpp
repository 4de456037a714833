// The daily counts ledger: per UTC day, error codes per UI surface, the
// outcomes of connection attempts, crashes, unclean exits and dropped
// reports. It lives in memory and is mirrored to "counts.json" in the
// diagnostics folder; completed days are uploaded by the report sender and
// then forgotten.
//
// Also the day key and identifier helpers shared with the usage ledger and
// the failure reports: `today`, `day_offset`, `receipt_id`.
//
// Thread safety: every `Ledger` operation may be called from any thread; one
// mutex guards the days and is held only for in-memory work (the file is
// written after it is released). `write_if_dirty` and `clear` do blocking
// file work: call them from the blocking pool or at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.hpp"

namespace morvane_app::diagnostics::ledger {

// The wall clock: whole seconds since the Unix epoch, negative before it.
// Injected so that tests can move between days.
using WallClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t system_seconds();

// The UTC date of an instant as "YYYY-MM-DD" (the year zero-padded to at
// least four digits); an instant before 1970 counts as 1970-01-01. Keys
// compare chronologically as byte strings.
[[nodiscard]] std::string day_key(std::int64_t unix_seconds);
// The day key of `now`.
[[nodiscard]] std::string today(std::int64_t now = system_seconds());
// The day key 34 days (2,937,600 s) before `now`; 1970-01-01 at the latest
// before 1970.
[[nodiscard]] std::string day_offset(std::int64_t now = system_seconds());
// 16 bytes of the operating system's cryptographically secure randomness as
// 32 lower-case hexadecimal digits.
[[nodiscard]] std::string receipt_id();

inline constexpr std::uint64_t kMaxCodeCount = 100'000;
// New (surface, code) pairs are admitted while a day holds at most this many.
inline constexpr std::size_t kMaxPairsBeforeOther = 60;
inline constexpr std::size_t kMaxRows = 200;
inline constexpr std::uint64_t kMaxRowCount = 100'000;
inline constexpr std::uint64_t kMaxTotal = 10'000;
inline constexpr std::size_t kMaxDays = 40;

// One distinct outcome of a connection attempt with its repeat count. The
// eight texts are opaque to the ledger.
struct AttemptRow {
  std::string attempt;
  std::string outcome;
  std::string step;
  std::string kind;
  std::string ios;
  std::string model;
  std::string service;
  std::string surface;
  std::uint64_t n = 1;

  // The same row: all eight texts equal, whatever n.
  [[nodiscard]] bool same_row(const AttemptRow& other) const;
  // The natural order: the eight texts in field order, byte-wise, then n.
  friend auto operator<=>(const AttemptRow&, const AttemptRow&) = default;
  friend bool operator==(const AttemptRow&, const AttemptRow&) = default;
};

// Surface -> error code -> count. Keys compare as byte strings.
using ErrorCounts = std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>>;

struct Day {
  std::string receipt_id;
  ErrorCounts errors;
  std::vector<AttemptRow> attempts;
  std::uint64_t crashes = 0;
  std::uint64_t unclean_exits = 0;
  std::uint64_t reports_dropped = 0;

  [[nodiscard]] bool empty() const;
  friend bool operator==(const Day&, const Day&) = default;
};

using Days = std::map<std::string, Day, std::less<>>;

enum class Total : std::uint8_t { crashes, unclean_exits, reports_dropped };

// "counts.json": {"days":{<day key>:{"receipt_id","errors","attempts",
// "crashes","unclean_exits","reports_dropped"}}}, without white space, every
// map's keys in ascending byte order.
[[nodiscard]] std::string encode(const Days& days);
// Reads that text strictly: a repeated or missing required member, a wrong
// type, invalid UTF-8 or anything after the document is an error. Unknown
// members are skipped; a missing "days" is an empty ledger.
[[nodiscard]] std::expected<Days, platform::json::Error> decode(std::string_view text);

class Ledger {
 public:
  // Reads `path` ("counts.json"); a missing, unreadable or malformed file is
  // an empty ledger. Without a path the ledger lives in memory only.
  [[nodiscard]] static Ledger load(std::optional<std::filesystem::path> path, WallClock clock = system_seconds);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Counts one error of `code` under `surface` today. A day admits up to 61
  // distinct pairs; a new code after that counts as "other" under its
  // surface. Each count stops at 100,000.
  void error(std::string_view surface, std::string_view code);
  // Adds the row's n to today's equal row, or appends it while the day has
  // fewer than 200 rows (else drops it).
  void attempt(AttemptRow row);
  // Adds one to a total of today (at most 10,000).
  void total(Total which);
  // Removes one day.
  void forget(std::string_view day);
  // Empties the ledger and deletes the file.
  void clear();
  // Removes days older than 34 days before today, empty past days and the
  // oldest beyond 40, then returns the completed non-empty days (never
  // today), ascending. The removals alone do not mark the ledger changed.
  [[nodiscard]] std::vector<std::pair<std::string, Day>> sendable();
  // Writes the file when anything changed since the last write. A failed
  // write is logged ("could not write the error counts") and retried by the
  // next call.
  void write_if_dirty();

  // A copy of every day, for the status and for tests.
  [[nodiscard]] Days days() const;
  [[nodiscard]] bool dirty() const { return dirty_.load(); }

 private:
  Ledger(std::optional<std::filesystem::path> path, WallClock clock, Days days);
  // Today's record, created when missing. Call with the lock held.
  Day& today_locked();

  const std::optional<std::filesystem::path> path_;
  const WallClock clock_;
  mutable std::mutex mutex_;
  Days days_;
  std::atomic<bool> dirty_{false};
};

}  // namespace morvane_app::diagnostics::ledger

/*
 * Keeps per-day counts of errors, connection attempts and a few totals in memory, and mirrors them
 * to one JSON file. A count goes through today_locked, which finds or starts the current day, then
 * changes it with a capped addition and raises dirty_. write_if_dirty later turns the whole map
 * into text and replaces the file, and load reads it back at the start. sendable prunes old days
 * and hands out copies of the finished ones, which stay in the map until forget removes them.
 * mutex_ guards the map, while dirty_ is an atomic flag outside it.
 */
#include "morvane_app/diagnostics/ledger.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "json_forms.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::diagnostics::ledger {

namespace {

namespace json = platform::json;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kTarget = "morvane_app::diagnostics::ledger";
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kOffsetSeconds = 34 * kSecondsPerDay;
// The file is at most 40 days of 200 short rows and a few dozen codes; a far
// larger one is not ours and is read as empty.
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

// Tests the room left before adding, so the sum can't wrap around. The first test also keeps cap -
// value from going below zero. With cap 10, 3 + 4 gives 7 and 8 + 5 gives 10; a value already
// above the cap comes back as the cap.
std::uint64_t add_capped(std::uint64_t value, std::uint64_t add, std::uint64_t cap) {
  return value >= cap || add >= cap - value ? cap : value + add;
}

// The member names must match those read_day asks for, or the next load loses the data.
Ordered day_json(const Day& d) {
  Ordered attempts = Ordered::array();
  for (const auto& row : d.attempts) attempts.push_back(detail::row_json(row));
  Ordered j;
  j["receipt_id"] = d.receipt_id;
  j["errors"] = detail::errors_json(d.errors);
  j["attempts"] = std::move(attempts);
  j["crashes"] = d.crashes;
  j["unclean_exits"] = d.unclean_exits;
  j["reports_dropped"] = d.reports_dropped;
  return j;
}

// All nine members are required. A single bad row fails its day, and with it the whole document,
// because the callers pass the error straight up.
std::expected<AttemptRow, json::Error> read_row(const json::Node& node) {
  auto rec = node.record("struct AttemptRow");
  if (!rec) return std::unexpected(std::move(rec.error()));
  AttemptRow row;
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"attempt", &row.attempt},
                           {"outcome", &row.outcome},
                           {"step", &row.step},
                           {"kind", &row.kind},
                           {"ios", &row.ios},
                           {"model", &row.model},
                           {"service", &row.service},
                           {"surface", &row.surface}}) {
    auto v = rec->required<std::string>(key);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = std::move(*v);
  }
  auto n = rec->required<std::uint64_t>("n");
  if (!n) return std::unexpected(std::move(n.error()));
  row.n = *n;
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return row;
}

// Everything but the receipt id may be absent: a missing map or list reads as empty and a missing
// total as 0. A member that is present but of the wrong type is an error, not a default.
std::expected<Day, json::Error> read_day(const json::Node& node) {
  static const json::Value empty_object = json::Value::object();
  static const json::Value empty_array = json::Value::array();
  auto rec = node.record("struct Day");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Day day;
  auto id = rec->required<std::string>("receipt_id");
  if (!id) return std::unexpected(std::move(id.error()));
  day.receipt_id = std::move(*id);

  auto errors = rec->or_default<json::Node>("errors", json::Node(empty_object));
  if (!errors) return std::unexpected(std::move(errors.error()));
  auto surfaces = errors->members();
  if (!surfaces) return std::unexpected(std::move(surfaces.error()));
  for (const auto& [surface, codes_node] : *surfaces) {
    auto codes = codes_node.members();
    if (!codes) return std::unexpected(std::move(codes.error()));
    auto& into = day.errors[std::string(surface)];
    for (const auto& [code, count_node] : *codes) {
      auto count = count_node.as<std::uint64_t>();
      if (!count) return std::unexpected(std::move(count.error()));
      // Counts are taken as they stand, even above the cap; add_capped pulls such a value down at
      // its next increase.
      into[std::string(code)] = *count;
    }
  }

  auto attempts = rec->or_default<json::Node>("attempts", json::Node(empty_array));
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  auto rows = attempts->elements();
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row_node : *rows) {
    auto row = read_row(row_node);
    if (!row) return std::unexpected(std::move(row.error()));
    day.attempts.push_back(std::move(*row));
  }

  for (auto [key, into] : {std::pair<std::string_view, std::uint64_t*>{"crashes", &day.crashes},
                           {"unclean_exits", &day.unclean_exits},
                           {"reports_dropped", &day.reports_dropped}}) {
    auto v = rec->or_default<std::uint64_t>(key, 0);
    if (!v) return std::unexpected(std::move(v.error()));
    *into = *v;
  }
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return day;
}

}  // namespace

std::int64_t system_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Gives "YYYY-MM-DD" in UTC. The zero padding makes text order equal date order for four-digit
// years, which sendable relies on when it compares keys. Instants before 1970 count as 1970-01-01.
std::string day_key(std::int64_t unix_seconds) {
  // The civil-from-days conversion in 64-bit arithmetic, so every instant
  // the clock can read has a key (std::chrono's year stops at 32767).
  const std::int64_t z = std::max<std::int64_t>(unix_seconds, 0) / kSecondsPerDay + 719'468;
  // An era is 400 years, or 146,097 days, and years here start in March so that a leap day falls
  // at the very end. For 2000-02-29, z is 730484: era 4, doe 146096, yoe 399, doy 365, mp 11, day
  // 29, month 2. The year is 399 + 1600 + 1 = 2000.
  const std::int64_t era = z / 146'097;
  const std::int64_t doe = z - era * 146'097;                                   // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;                        // [1, 31]
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;                         // [1, 12]
  // January and February still belong to the March-based year that began before them, hence the
  // extra one.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string today(std::int64_t now) {
  return day_key(now);
}

// The oldest day sendable still keeps. Clamping before the subtraction prevents overflow on a very
// negative clock; a time within the first 34 days of 1970 ends up at 1970-01-01, since day_key
// clamps again.
std::string day_offset(std::int64_t now) {
  const std::int64_t clamped = std::max<std::int64_t>(now, 0);
  return day_key(clamped - kOffsetSeconds);
}

// Sixteen random bytes written as 32 lowercase hex digits. The loop is needed because getrandom
// may be interrupted by a signal or return fewer bytes than asked; filled marks where the next
// call continues.
std::string receipt_id() {
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without the kernel's randomness there is no safe identifier; a
      // predictable one could link a user's uploads.
      std::fputs("no operating-system randomness for a receipt id\n", stderr);
      std::abort();
    }
  }
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Compares everything except n, because n is the count that grows when equal rows are merged.
bool AttemptRow::same_row(const AttemptRow& o) const {
  return attempt == o.attempt && outcome == o.outcome && step == o.step && kind == o.kind && ios == o.ios &&
         model == o.model && service == o.service && surface == o.surface;
}

// The receipt id doesn't count, so a day that holds nothing else is empty.
bool Day::empty() const {
  return errors.empty() && attempts.empty() && crashes == 0 && unclean_exits == 0 && reports_dropped == 0;
}

std::string encode(const Days& days) {
  // Made an object explicitly: a value left at its default would be written as null when there are
  // no days.
  Ordered map = Ordered::object();
  for (const auto& [key, day] : days) map[key] = day_json(day);
  Ordered root;
  root["days"] = std::move(map);
  return detail::compact(root);
}

// All or nothing: the first error drops the days already read. A document without "days" is valid
// and gives an empty map.
std::expected<Days, json::Error> decode(std::string_view text) {
  auto doc = json::parse(text, json::Limits{.max_bytes = kMaxFileBytes});
  if (!doc) return std::unexpected(std::move(doc.error()));
  static const json::Value empty_object = json::Value::object();
  auto root = json::Node(*doc).record("struct Ledger");
  if (!root) return std::unexpected(std::move(root.error()));
  auto days_node = root->or_default<json::Node>("days", json::Node(empty_object));
  if (!days_node) return std::unexpected(std::move(days_node.error()));
  auto members = days_node->members();
  if (!members) return std::unexpected(std::move(members.error()));
  Days days;
  for (const auto& [key, node] : *members) {
    auto day = read_day(node);
    if (!day) return std::unexpected(std::move(day.error()));
    days.emplace(std::string(key), std::move(*day));
  }
  if (auto done = root->finish(); !done) return std::unexpected(std::move(done.error()));
  return days;
}

Ledger::Ledger(std::optional<std::filesystem::path> path, WallClock clock, Days days)
    : path_(std::move(path)), clock_(std::move(clock)), days_(std::move(days)) {}

// A missing, oversized or malformed file gives an empty ledger rather than an error. Without a
// path the counts live in memory and nothing is read or written.
Ledger Ledger::load(std::optional<std::filesystem::path> path, WallClock clock) {
  Days days;
  if (path) {
    if (auto text = platform::fs::read_text(*path, kMaxFileBytes)) {
      if (auto decoded = decode(*text)) days = std::move(*decoded);
    }
  }
  return Ledger(std::move(path), std::move(clock), std::move(days));
}

// The caller must hold mutex_, and may use the returned reference no longer than that. The receipt
// id is drawn once, when the day's first count arrives, and is then stored with the day.
Day& Ledger::today_locked() {
  const std::string key = today(clock_());
  auto it = days_.find(key);
  if (it == days_.end()) {
    Day day;
    day.receipt_id = receipt_id();
    it = days_.emplace(key, std::move(day)).first;
  }
  return it->second;
}

void Ledger::error(std::string_view surface, std::string_view code) {
  std::lock_guard lock(mutex_);
  Day& day = today_locked();
  std::size_t pairs = 0;
  for (const auto& [s, codes] : day.errors) pairs += codes.size();
  auto& codes = day.errors[std::string(surface)];
  std::string_view chosen = code;
  // A code the surface already has keeps counting under its own name. Once the day holds more than
  // the limit of surface and code pairs, a new code is counted as "other" of its surface. Pairs
  // are summed over all surfaces, and at exactly the limit a new code is still accepted.
  if (!codes.contains(code) && pairs > kMaxPairsBeforeOther) chosen = "other";
  auto it = codes.find(chosen);
  if (it == codes.end()) it = codes.emplace(std::string(chosen), 0).first;
  it->second = add_capped(it->second, 1, kMaxCodeCount);
  dirty_.store(true);
}

void Ledger::attempt(AttemptRow row) {
  std::lock_guard lock(mutex_);
  Day& day = today_locked();
  const auto same = std::find_if(day.attempts.begin(), day.attempts.end(),
                                 [&row](const AttemptRow& r) { return r.same_row(row); });
  // An equal row absorbs the new one: n 2 and n 1 become one row with n 3. When the day is full, a
  // row with no equal is dropped, while existing rows go on counting.
  if (same != day.attempts.end()) {
    same->n = add_capped(same->n, row.n, kMaxRowCount);
  } else if (day.attempts.size() < kMaxRows) {
    day.attempts.push_back(std::move(row));
  }
  dirty_.store(true);
}

void Ledger::total(Total which) {
  std::lock_guard lock(mutex_);
  Day& day = today_locked();
  std::uint64_t& value = which == Total::crashes         ? day.crashes
                         : which == Total::unclean_exits ? day.unclean_exits
                                                         : day.reports_dropped;
  value = add_capped(value, 1, kMaxTotal);
  dirty_.store(true);
}

// An unknown day is ignored. If today is forgotten, the next count starts it again with a new
// receipt id.
void Ledger::forget(std::string_view day) {
  std::lock_guard lock(mutex_);
  if (auto it = days_.find(day); it != days_.end()) days_.erase(it);
  dirty_.store(true);
}

void Ledger::clear() {
  {
    std::lock_guard lock(mutex_);
    days_.clear();
  }
  // The file goes too, or the next load would bring the old counts back. A failed removal is
  // ignored.
  if (path_) {
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
  }
  dirty_.store(false);
}

std::vector<std::pair<std::string, Day>> Ledger::sendable() {
  // The clock is read once, so that today and the cutoff belong to the same instant even around
  // midnight.
  const std::int64_t now = clock_();
  const std::string today_key = today(now);
  const std::string cutoff = day_offset(now);
  std::lock_guard lock(mutex_);
  // The cutoff day itself is kept. Empty past days go first so they don't take up room under
  // kMaxDays; beyond that limit the smallest keys, the oldest days, are dropped. Today stays even
  // when empty, which preserves its receipt id.
  std::erase_if(days_, [&](const auto& entry) {
    const auto& [key, day] = entry;
    return key < cutoff || (key != today_key && day.empty());
  });
  while (days_.size() > kMaxDays) days_.erase(days_.begin());
  std::vector<std::pair<std::string, Day>> out;
  for (const auto& [key, day] : days_) {
    // Today is left out because it is still counting, and so is a key from the future, as after
    // the clock was set back.
    if (key < today_key && !day.empty()) out.emplace_back(key, day);
  }
  return out;
}

void Ledger::write_if_dirty() {
  // The flag is lowered before the snapshot is taken. A count that arrives after the snapshot
  // raises it again and is written next time; lowering it afterwards could lose that count.
  if (!dirty_.exchange(false) || !path_) return;
  std::string text;
  text.reserve(128);
  {
    // The lock covers the encoding alone, so threads that count don't wait for the disk.
    std::lock_guard lock(mutex_);
    text = encode(days_);
  }
  if (auto written = detail::replace_file(*path_, text); !written) {
    TOV_WARN(kTarget, "could not write the error counts", {"error", written.error().describe()});
    // Raised again so that a later call retries with the counts as they are by then.
    dirty_.store(true);
  }
}

Days Ledger::days() const {
  std::lock_guard lock(mutex_);
  return days_;
}

}  // namespace morvane_app::diagnostics::ledger

namespace morvane_app::diagnostics::detail {

// Names must match read_row, which requires all of them.
nlohmann::ordered_json row_json(const ledger::AttemptRow& r) {
  nlohmann::ordered_json j;
  j["attempt"] = r.attempt;
  j["outcome"] = r.outcome;
  j["step"] = r.step;
  j["kind"] = r.kind;
  j["ios"] = r.ios;
  j["model"] = r.model;
  j["service"] = r.service;
  j["surface"] = r.surface;
  j["n"] = r.n;
  return j;
}

// Both levels start as objects, so an empty map is written as {} and not as null.
nlohmann::ordered_json errors_json(const ledger::ErrorCounts& errors) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [surface, codes] : errors) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    for (const auto& [code, count] : codes) c[code] = count;
    out[surface] = std::move(c);
  }
  return out;
}

// An indent of -1 puts everything on one line, and the false leaves non-ASCII text as UTF-8
// instead of escaping it.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace morvane_app::diagnostics::detail

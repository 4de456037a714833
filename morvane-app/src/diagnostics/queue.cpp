/*
 * Holds reports until they are sent, in a bounded list that is mirrored to a file when a path is
 * given. `load` fills the list, `push` adds to it, and `next_due` hands out a copy of an entry
 * that stays queued until the caller reports back by `report_id`, with `later` to postpone it or
 * `done` to remove it. One mutex guards the list and its file, and a change rewrites the file
 * whole.
 */
#include "morvane_app/diagnostics/queue.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "json_forms.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"

namespace morvane_app::diagnostics::queue {

namespace {

namespace json = platform::json;

constexpr std::string_view kTarget = "morvane_app::diagnostics::queue";
// 50 entries of at most 262,144 bytes of bodies in all; escaping can grow a
// body several times over, so the cap leaves room and only refuses what we
// never wrote.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// Counts bodies only; ids and JSON escaping are not part of the limit that `push` keeps.
std::size_t body_bytes(const std::vector<Entry>& entries) {
  std::size_t total = 0;
  for (const auto& e : entries) total += e.body.size();
  return total;
}

std::expected<Entry, json::Error> read_entry(const json::Node& node) {
  auto rec = node.record("struct Entry");
  if (!rec) return std::unexpected(std::move(rec.error()));
  Entry e;
  auto id = rec->required<std::string>("report_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto body = rec->required<std::string>("body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto crash = rec->required<bool>("crash");
  if (!crash) return std::unexpected(std::move(crash.error()));
  auto queued_at = rec->required<std::uint64_t>("queued_at");
  if (!queued_at) return std::unexpected(std::move(queued_at.error()));
  // An entry without `tries` and `next_try` still loads, as never tried and due at once.
  auto tries = rec->or_default<std::uint32_t>("tries", 0);
  if (!tries) return std::unexpected(std::move(tries.error()));
  auto next_try = rec->or_default<std::uint64_t>("next_try", 0);
  if (!next_try) return std::unexpected(std::move(next_try.error()));
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  e.report_id = std::move(*id);
  e.body = std::move(*body);
  e.crash = *crash;
  e.queued_at = *queued_at;
  e.tries = *tries;
  e.next_try = *next_try;
  return e;
}

}  // namespace

// `later` counts the failure before asking, so the first one arrives as 1 and waits 60 seconds.
// From the fifth on the wait stays at six hours.
std::uint64_t retry_delay(std::uint32_t tries) {
  switch (tries) {
    case 0:
    case 1: return 60;
    case 2: return 300;
    case 3: return 1'800;
    case 4: return 7'200;
    default: return 21'600;
  }
}

// The keys must match those in `read_entry`. `body` goes in as a string, so a JSON body is escaped
// rather than nested and comes back unchanged.
std::string encode(std::span<const Entry> entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j;
    j["report_id"] = e.report_id;
    j["body"] = e.body;
    j["crash"] = e.crash;
    j["queued_at"] = e.queued_at;
    j["tries"] = e.tries;
    j["next_try"] = e.next_try;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json root;
  root["entries"] = std::move(list);
  return detail::compact(root);
}

// All or nothing: one bad entry fails the whole text. An object without `entries` gives an empty
// list.
std::expected<std::vector<Entry>, json::Error> decode(std::string_view text) {
  auto doc = json::parse(text, json::Limits{.max_bytes = kMaxFileBytes});
  if (!doc) return std::unexpected(std::move(doc.error()));
  static const json::Value empty_array = json::Value::array();
  auto root = json::Node(*doc).record("struct Entries");
  if (!root) return std::unexpected(std::move(root.error()));
  auto list = root->or_default<json::Node>("entries", json::Node(empty_array));
  if (!list) return std::unexpected(std::move(list.error()));
  auto items = list->elements();
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<Entry> entries;
  entries.reserve(items->size());
  for (const auto& item : *items) {
    auto e = read_entry(item);
    if (!e) return std::unexpected(std::move(e.error()));
    entries.push_back(std::move(*e));
  }
  if (auto done = root->finish(); !done) return std::unexpected(std::move(done.error()));
  return entries;
}

Queue::Queue(std::optional<std::filesystem::path> path, std::vector<Entry> entries)
    : path_(std::move(path)), entries_(std::move(entries)) {}

// A file that cannot be read or decoded gives an empty queue, not an error. Without a path the
// queue lives in memory only.
Queue Queue::load(std::optional<std::filesystem::path> path) {
  std::vector<Entry> entries;
  if (path) {
    if (auto text = platform::fs::read_text(*path, kMaxFileBytes)) {
      if (auto decoded = decode(*text)) entries = std::move(*decoded);
    }
  }
  return Queue(std::move(path), std::move(entries));
}

std::size_t Queue::len() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t Queue::push(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  std::size_t evicted = 0;
  // Ends at the latest with an empty list, which exceeds neither limit, so `begin()` below is
  // always a real entry.
  while (entries_.size() > kMaxEntries || body_bytes(entries_) > kMaxBodyBytes) {
    // New entries go to the back, so this finds the oldest report that is not a crash; crashes go
    // only when nothing else is left. If a full queue holds only crashes, a plain report just
    // pushed is itself the victim and counts as evicted.
    auto victim = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.crash; });
    if (victim == entries_.end()) victim = entries_.begin();
    entries_.erase(victim);
    ++evicted;
  }
  write_locked();
  return evicted;
}

Due Queue::next_due(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  Due due;
  due.expired = std::erase_if(entries_, [now](const Entry& e) {
    // Guards against a clock set back: with `queued_at` 500 and `now` 400 the unsigned difference
    // would wrap to a huge age and drop a fresh report.
    const std::uint64_t age = now > e.queued_at ? now - e.queued_at : 0;
    return age >= kMaxAgeSeconds || e.tries >= kMaxTries;
  });
  // Takes the first due entry in list order, not the one due longest: at `now` 100, a `next_try`
  // of 90 ahead of one of 50 wins.
  const auto it = std::find_if(entries_.begin(), entries_.end(), [now](const Entry& e) { return e.next_try <= now; });
  if (it != entries_.end()) due.entry = *it;
  // Polling touches the disk only when something expired.
  if (due.expired > 0) write_locked();
  return due;
}

void Queue::later(std::string_view report_id, std::uint64_t now, std::optional<std::uint64_t> service_delay) {
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.report_id == report_id; });
  if (it != entries_.end()) {
    // Tries only grow; one that would wrap has long been expired anyway.
    if (it->tries < std::numeric_limits<std::uint32_t>::max()) ++it->tries;
    // A delay from the service replaces the table entirely, even when it is 0.
    const std::uint64_t delay = service_delay ? *service_delay : retry_delay(it->tries);
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Caps the sum instead of letting it wrap, since a wrapped time would lie in the past and make
    // the entry due at once.
    it->next_try = delay > max - now ? max : now + delay;
  }
  write_locked();
}

// An id no longer queued, perhaps evicted by a `push` since it was handed out, is no error.
void Queue::done(std::string_view report_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.report_id == report_id; });
  write_locked();
}

void Queue::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  // Removes the file rather than writing an empty list; `load` treats a missing file as an empty
  // queue.
  if (path_) {
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
  }
}

void Queue::write() {
  std::lock_guard lock(mutex_);
  write_locked();
}

// The caller must hold `mutex_`. A failed write is only logged: the list in memory stays as it is,
// and the next write stores it in full.
void Queue::write_locked() {
  if (!path_) return;
  if (auto written = detail::replace_file(*path_, encode(entries_)); !written) {
    TOV_WARN(kTarget, "could not write the error report queue", {"error", written.error().describe()});
  }
}

std::vector<Entry> Queue::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace morvane_app::diagnostics::queue

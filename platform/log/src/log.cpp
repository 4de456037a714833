/*
 * Turns events into text lines and hands each to a sink, once a pipeline has been installed.
 * Filter texts are split at commas into directives, which a filter keeps sorted so that a lookup
 * can stop at its first match. Installing fills a pipeline and then publishes it through an atomic
 * pointer. Emitting loads that pointer without the install lock, asks the filter, formats the line
 * and takes the pipeline's own lock just for the sink call. Before an install, or after a reset,
 * the pointer is null and events are dropped.
 */
#include "platform/log/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include "platform/text/enum_names.hpp"

namespace platform::log {

namespace detail {
// Zero is `Level::off`, below the number of every real level, so the first test in `TOV_LOG` fails
// cheaply until `install` stores a higher value.
std::atomic<std::uint8_t> max_level{0};
}  // namespace detail

namespace {

struct Pipeline {
  Filter filter;
  Output output;
  std::mutex write_mutex;  // one whole line at a time
};

// The pipeline is installed once and lives until exit; tests may replace it,
// so old ones are kept alive rather than freed under a concurrent reader.
std::atomic<Pipeline*> installed{nullptr};
// Serialises `install` and `reset_for_tests`; emitting threads never take it and rely on the
// atomic pointer alone.
std::mutex install_mutex;
// Owns every pipeline ever installed, while `installed` is just a borrowed pointer into it.
// Nothing is removed here, so a thread that loaded the pointer before a reset can still finish its
// line. Callers must hold `install_mutex`.
std::vector<std::unique_ptr<Pipeline>>& graveyard() {
  static std::vector<std::unique_ptr<Pipeline>> pipelines;
  return pipelines;
}

// A level's name as lines show it; directives spell it in any case.
constexpr std::array<platform::text::EnumName<Level>, 6> kLevelNames{{
    {Level::off, "OFF"},
    {Level::error, "ERROR"},
    {Level::warn, "WARN"},
    {Level::info, "INFO"},
    {Level::debug, "DEBUG"},
    {Level::trace, "TRACE"},
}};
static_assert(platform::text::covers_enum(kLevelNames), "one name per level, in order");

// Upper-cases a copy so that "info" and "Info" both match "INFO" in the table. The `unsigned char`
// parameter matters because `std::toupper` is undefined for negative values.
std::optional<Level> parse_level(std::string_view text) {
  std::string upper(text);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return platform::text::value_named(kLevelNames, upper);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target is a module path: identifiers joined by "::".
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  std::size_t i = 0;
  while (i < target.size()) {
    std::size_t start = i;
    while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '_' ||
                                 target[i] == '-')) {
      ++i;
    }
    // No identifier character was consumed, which rejects a leading "::" as in "::a" and a doubled
    // one as in "a::::b".
    if (i == start) return false;
    if (i == target.size()) return true;
    if (target.substr(i, 2) != "::") return false;
    i += 2;
    // A separator must be followed by another identifier, so "a::" fails here instead of leaving
    // the loop as valid.
    if (i == target.size()) return false;
  }
  return true;
}

std::optional<Directive> parse_directive(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(item);
    if (!level) return std::nullopt;
    // A bare level gets the empty target, which is a prefix of every target: "warn" sets the level
    // for whatever no longer directive matches.
    return Directive{"", *level};
  }
  auto target = trim(item.substr(0, eq));
  auto level = parse_level(trim(item.substr(eq + 1)));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

template <typename OnItem>
void for_each_item(std::string_view text, OnItem on_item) {
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) on_item(item);
    // Must come before `remove_prefix`: `npos + 1` wraps to 0, so the text would never shrink and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

void write_stdout(std::string_view line) {
  std::string with_newline;
  with_newline.reserve(line.size() + 1);
  with_newline.append(line).push_back('\n');
  std::fwrite(with_newline.data(), 1, with_newline.size(), stdout);
  std::fflush(stdout);
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::error: return "\x1b[31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[35m";
    case Level::off: break;
  }
  return "";
}

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view level_name(Level level) {
  return platform::text::name_of(kLevelNames, level, "?");
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest target first, so the first match is the most specific. Among equal
  // targets the later directive wins, as written last.
  // (Insertion sort: lists are a handful of items, and it is stable.)
  std::ranges::reverse(directives_);
  // The strict `<` leaves equal lengths in their reversed order. For "a=info,warn,a=debug" the
  // reversed list is a=debug, warn, a=info; the empty target of warn then moves last, giving
  // a=debug, a=info, warn, so debug decides for "a".
  for (std::size_t i = 1; i < directives_.size(); ++i) {
    for (std::size_t j = i; j > 0 && directives_[j - 1].target.size() < directives_[j].target.size(); --j) {
      std::swap(directives_[j - 1], directives_[j]);
    }
  }
  for (const auto& d : directives_) max_ = std::max(max_, d.max);
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  bool ok = true;
  for_each_item(text, [&](std::string_view item) {
    auto d = parse_directive(item);
    if (!d) {
      ok = false;
      return;
    }
    directives.push_back(std::move(*d));
  });
  // Text with no items, such as "" or " , ", is refused too, so `from_env_value` falls back to the
  // default filter rather than one that logs nothing.
  if (!ok || directives.empty()) return std::nullopt;
  return Filter(std::move(directives));
}

Filter Filter::parse_lenient(std::string_view text) {
  std::vector<Directive> directives;
  for_each_item(text, [&](std::string_view item) {
    if (auto d = parse_directive(item)) directives.push_back(std::move(*d));
  });
  return Filter(std::move(directives));
}

Filter Filter::default_filter() {
  std::vector<Directive> directives{Directive{"", Level::error}};
  auto rest = parse_lenient("morvane_app=info,morvane_core=info");
  // parse_lenient sorted its own directives; their order among themselves
  // does not matter since their targets differ.
  directives.insert(directives.end(), rest.directives().begin(), rest.directives().end());
  return Filter(std::move(directives));
}

Filter Filter::from_env_value(const char* morvane_log) {
  if (morvane_log != nullptr) {
    if (auto parsed = parse(morvane_log)) return std::move(*parsed);
  }
  return default_filter();
}

bool Filter::allows(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) {
      // The first match is final, even when it refuses. With "debug,corvex=warn", an info event
      // from `corvex::usbmuxd` stops at corvex=warn, where 3 <= 2 is false, and never reaches the
      // broader debug.
      return level != Level::off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.max);
    }
  }
  return false;
}

bool install(Filter filter, Output output) {
  std::lock_guard lock(install_mutex);
  if (installed.load() != nullptr) return false;
  if (!output.sink) output.sink = write_stdout;
  auto pipeline = std::make_unique<Pipeline>();
  // Stored ahead of the pointer: a macro that passes this level check early still gets false from
  // `enabled` while `installed` is null.
  detail::max_level.store(static_cast<std::uint8_t>(filter.max_level()));
  pipeline->filter = std::move(filter);
  pipeline->output = std::move(output);
  // Publishes the pipeline only once its filter and output are in place; readers' acquire loads
  // then see both complete. They must not be changed after this, since readers use them without a
  // lock.
  installed.store(pipeline.get());
  graveyard().push_back(std::move(pipeline));
  return true;
}

void reset_for_tests() {
  std::lock_guard lock(install_mutex);
  installed.store(nullptr);
  detail::max_level.store(0);
}

bool enabled(Level level, std::string_view target) {
  auto* p = installed.load(std::memory_order_acquire);
  return p != nullptr && p->filter.allows(level, target);
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  auto secs = static_cast<std::time_t>(unix_micros / 1'000'000);
  auto micros = unix_micros % 1'000'000;
  // Division truncates towards zero, so times before the epoch leave a negative remainder. For -1
  // this gives micros 999999 and secs -1, which prints as 1969-12-31T23:59:59.999999Z.
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (color) {
    fmt::format_to(std::back_inserter(line), "{}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", level_color(level),
                   level_name(level), target, message);
  } else {
    fmt::format_to(std::back_inserter(line), "{:>5} {}: {}", level_name(level), target, message);
  }
  for (const auto& f : fields) {
    if (color) {
      fmt::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m={}", f.name, f.value);
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
    }
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto* p = installed.load(std::memory_order_acquire);
  // Checked again here because `plain` and direct callers do not go through the macros' tests.
  if (p == nullptr || !p->filter.allows(level, target)) return;
  auto line = format_line(now_micros(), level, target, message, fields, p->output.color);
  // Formatting is done before locking, so threads wait for each other only during the sink call.
  // The mutex is not recursive: a sink must not emit an event that passes the filter.
  std::lock_guard lock(p->write_mutex);
  p->output.sink(line);
}

void plain(Level level, std::string_view target, std::string_view message) { emit(level, target, message, {}); }

}  // namespace platform::log

// The process-wide structured logger.
//
// Every library only emits events: a level, a target (the module path of the
// code that emits it, `corvex::usbmuxd`), a short lower-case message and named
// fields. Until a pipeline is installed (once, at start-up) nothing is
// written. The pipeline filters events by target and level and writes one
// whole line per event; it is safe to emit from any thread.
//
//   TOV_INFO("morvane_app", "Tovrelanda starting", {"version", "0.3.5"});
//   TOV_DEBUG("corvex::usbmuxd", "sending plist", {"bytes", log::len(data)});
//
// Never log keys, certificates or pairing data: show such values with
// `len()` so only their length is printed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

// From most to least severe. `off` only appears in filter directives.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Upper-case name of a level: "ERROR", "WARN", ...
[[nodiscard]] std::string_view level_name(Level level);

// One named field of an event; the value is formatted once, at the call.
struct Field {
  std::string_view name;
  std::string value;

  template <typename T>
  Field(std::string_view n, const T& v) : name(n), value(format_value(v)) {}

 private:
  template <typename T>
  static std::string format_value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? "true" : "false";
    } else {
      return fmt::format("{}", v);
    }
  }
};

// Stands for a value that must not be printed (key material, pairing data,
// certificates): only its length appears in the line.
struct Redacted {
  std::size_t length;
};
template <typename Container>
[[nodiscard]] Redacted len(const Container& c) {
  return Redacted{static_cast<std::size_t>(std::size(c))};
}

// A filter directive: events whose target starts with `target` (every target
// when it is empty) pass up to `max`.
struct Directive {
  std::string target;
  Level max = Level::error;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// A list of directives; the most specific (longest) matching target decides.
// An event that no directive covers is not logged.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Strict: one invalid item rejects the whole text.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  // Lenient: invalid items are skipped.
  [[nodiscard]] static Filter parse_lenient(std::string_view text);
  // The default: ERROR for every target, then "morvane_app=info,morvane_core=info".
  [[nodiscard]] static Filter default_filter();
  // The filter the process uses: `MORVANE_LOG` when set and valid, else the default.
  [[nodiscard]] static Filter from_env_value(const char* morvane_log);

  [[nodiscard]] bool allows(Level level, std::string_view target) const;
  // The most verbose level any directive enables.
  [[nodiscard]] Level max_level() const { return max_; }
  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  Level max_ = Level::off;
};

// Where lines go and how they look.
struct Output {
  bool color = true;
  // Receives each finished line without its newline; defaults to standard output.
  std::function<void(std::string_view)> sink;
};

// Installs the process-wide pipeline. Returns false when one is already
// installed (the caller decides how fatal that is).
[[nodiscard]] bool install(Filter filter, Output output);

// Test support: removes the installed pipeline so a test can install its own.
void reset_for_tests();

[[nodiscard]] bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Plain levelled records from components that log without fields pass
// through the same filter.
void plain(Level level, std::string_view target, std::string_view message);

// Formats one line exactly as the pipeline writes it (without the newline).
// `unix_micros` is the event time in microseconds since the epoch, UTC.
[[nodiscard]] std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                                      std::string_view message, std::initializer_list<Field> fields,
                                      bool color);

namespace detail {
// The most verbose level the installed filter enables; `off` when none is.
extern std::atomic<std::uint8_t> max_level;
}  // namespace detail

}  // namespace platform::log

template <>
struct fmt::formatter<platform::log::Redacted> : fmt::formatter<std::string_view> {
  auto format(const platform::log::Redacted& r, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "<{} bytes>", r.length);
  }
};

#define TOV_LOG(level_, target_, message_, ...)                                                   \
  do {                                                                                            \
    if (static_cast<std::uint8_t>(level_) <=                                                      \
            ::platform::log::detail::max_level.load(std::memory_order_relaxed) &&                 \
        ::platform::log::enabled(level_, target_)) {                                              \
      ::platform::log::emit(level_, target_, message_, {__VA_ARGS__});                            \
    }                                                                                             \
  } while (0)

#define TOV_ERROR(target_, message_, ...) TOV_LOG(::platform::log::Level::error, target_, message_, __VA_ARGS__)
#define TOV_WARN(target_, message_, ...) TOV_LOG(::platform::log::Level::warn, target_, message_, __VA_ARGS__)
#define TOV_INFO(target_, message_, ...) TOV_LOG(::platform::log::Level::info, target_, message_, __VA_ARGS__)
#define TOV_DEBUG(target_, message_, ...) TOV_LOG(::platform::log::Level::debug, target_, message_, __VA_ARGS__)
#define TOV_TRACE(target_, message_, ...) TOV_LOG(::platform::log::Level::trace, target_, message_, __VA_ARGS__)

// Crash capture as the application uses it: every fatal program error
// (an uncaught exception on any thread, std::terminate, SIGSEGV, SIGBUS,
// SIGABRT, SIGFPE, SIGILL, SIGTRAP) leaves one file in the "crashes" folder
// of the diagnostics folder, and the report sender turns the waiting files
// into reports with source "crash".
//
// The file is written at the crash by platform/crash, which may run in a
// signal handler and therefore neither allocates nor redacts: it holds the
// raw message, thread and return addresses. The next time the files are
// read (`pending`, at the sender's first pass after a launch) each raw file
// is finished: its frames are named from the symbol tables, the crash
// machinery and start-up frames are cut off, every text is redacted and cut
// to its budget, and the file is rewritten atomically as a `CrashFile`.
// While reports are off no file is written.
//
// A task that ends with an exception is a failure the process survives: it
// is written the same way from the runtime's failure hook, and `SURVIVED`
// wakes the sender at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane_app/diagnostics/diagnostics.hpp"
#include "morvane_app/diagnostics/facts.hpp"
#include "morvane_app/diagnostics/payload.hpp"
#include "morvane_app/diagnostics/redact.hpp"
#include "platform/crash/crash.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/notify.hpp"

namespace morvane_app::diagnostics::crash {

inline constexpr std::size_t kMessageChars = 1'000;
inline constexpr std::size_t kLocationChars = 200;
inline constexpr std::size_t kThreadChars = 64;
inline constexpr std::size_t kFrameChars = 200;
inline constexpr std::size_t kMaxFrames = 64;
// A finished file is cut to this size by dropping frames from the end.
inline constexpr std::size_t kMaxFileBytes = 16'384;
// Files kept waiting; older ones are deleted unread.
inline constexpr std::size_t kMaxWaiting = 5;

// One crash file.
struct CrashFile {
  std::uint8_t v = 1;
  std::uint64_t at_unix = 0;
  std::string surface = "launch";
  payload::Crash crash;
  std::optional<facts::Phone> phone;

  // {"v":1,"at_unix","surface","crash","phone"} without white space.
  [[nodiscard]] std::string encode() const;
  // "v", "at_unix", "surface" and "crash" required, "phone" optional (null),
  // other keys skipped; a repeated key, a wrong type or trailing text is an
  // error.
  [[nodiscard]] static std::expected<CrashFile, platform::json::Error> decode(std::string_view text);

  friend bool operator==(const CrashFile&, const CrashFile&) = default;
};

// The crash signal: raised after a failure the process survived. Keeps one
// pending wake when nobody waits.
extern platform::runtime::Notify SURVIVED;

// The facts of the last phone that produced facts; crash files carry them.
void set_last_phone(std::optional<facts::Phone> phone);
[[nodiscard]] std::optional<facts::Phone> last_phone();

// Installs the hook once per process, writing into `folder` while `ENABLED`
// reads true; keeps a copy of the redactor for finishing files. Later calls
// change nothing. Also routes task failures of the runtime here.
void install(const std::filesystem::path& folder, const redact::Redactor& redactor);

// The waiting crash files, at most five, oldest name first: files named
// "*.json" (lower case) in `folder`; beyond five the oldest are deleted
// unread; raw files are finished and rewritten; a file that cannot be read
// is skipped and left alone; one that does not parse is deleted. Blocking.
[[nodiscard]] std::vector<std::pair<std::filesystem::path, CrashFile>> pending(const std::filesystem::path& folder);

// A raw record as a crash file: frames named, cut, texts redacted.
[[nodiscard]] CrashFile finish(const platform::crash::Record& record, const redact::Redactor& redactor,
                               platform::crash::Symbolizer& symbolizer);

// The frames kept of a backtrace, innermost first: those after the last
// frame of the crash machinery (all when there is none), up to the first
// start-up or runtime frame, a run of one repeated frame kept once, at
// most 64.
[[nodiscard]] std::vector<std::string> cut(std::span<const std::string> names);

}  // namespace morvane_app::diagnostics::crash

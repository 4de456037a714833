// A process-wide record of fatal program errors: an uncaught exception
// (std::terminate on any thread), std::terminate itself, and the fatal
// signals SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL and SIGTRAP each write one
// small JSON record into a folder before the process goes down the way it
// would have without us. The next launch reads the records (`read_record`), names
// the frames (`Symbolizer`) and redacts them; nothing here interprets or
// cleans the texts.
//
//   platform::crash::install({.folder = dir / "crashes", .enabled = &on, .notes = {"surface", "phone"}});
//   platform::crash::set_note("surface", "\"app\"");      // whenever it changes
//
// The crash path is async-signal-safe: it runs on the failing thread inside a
// signal handler or the terminate handler and uses only memory reserved at
// start (no allocation), no locks (notes are read through a sequence counter
// and given up when a writer is busy), and only system calls (backtrace() is
// warmed up at install so it loads nothing at a crash). Each record is
// written under a temporary name, flushed and renamed, so a reader never
// sees half a record. A failure inside the crash path on the same thread is
// not recorded again.
//
// Afterwards the handler that was installed before ours runs (the default
// action when there was none), so the exit status, the signal and core dumps
// stay what they would have been: for a fault raised by an instruction the
// previous disposition is put back and the instruction runs again; a signal
// sent by a process or by abort(), and any SIGTRAP (a trap instruction has
// already run when it arrives), is sent again. std::terminate ends in the
// terminate handler installed before ours.
//
// Record (one compact JSON object, at most `kMaxRecordBytes`; frames past
// what fits are left out):
//   {"v":1,"raw":true,"at_unix":<s>,"kind":"signal"|"terminate"|"failure",
//    "message":"…","thread":"<name>"|null,"main":<bool>,"uptime_s":<s>,
//    "notes":{"<name>":<json>|null,…},"frames":[["<module path>",<file offset>],…]}
// File name: "<at_unix>-<8 lower-case hex digits>.json".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::crash {

inline constexpr std::size_t kMaxRecordBytes = 16 * 1024;
// Return addresses captured per record, innermost first; the reader cuts
// the crash machinery and the start-up frames off and keeps fewer.
inline constexpr std::size_t kMaxFrames = 128;
// Bytes of a message kept (an exception's what(), say); the rest is cut.
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxNotes = 4;
inline constexpr std::size_t kMaxNoteNameBytes = 16;
inline constexpr std::size_t kMaxNoteBytes = 2048;

struct Options {
  // Where records go; created (with its parents) when a record is written.
  std::filesystem::path folder;
  // Records are written only while this reads true; null: always.
  const std::atomic<bool>* enabled = nullptr;
  // Names of the notes every record carries (at most kMaxNotes, each at
  // most kMaxNoteNameBytes of ASCII letters, digits and '_').
  std::vector<std::string> notes;
};

// Installs the handlers once per process, chaining to those found. False,
// changing nothing, when already installed or when the options are invalid
// (an empty folder, too long a path, a bad note name). Call it from normal
// code at start-up, before any thread that may crash matters.
bool install(const Options& options);
[[nodiscard]] bool installed();

// Sets note `name` to a JSON text (the caller makes it valid JSON; empty is
// null). A value longer than kMaxNoteBytes, or a name not given at install,
// leaves the note unchanged and answers false. Thread-safe; writers take a
// lock of their own, the crash path never waits for them.
bool set_note(std::string_view name, std::string_view json);

// Writes a record of kind "failure" for an error the process survives (a
// task that ended with an exception), on the calling thread, with its
// backtrace. Normal code only. True when a record was written.
bool record_failure(std::string_view message);

// One frame of a record: the file mapped at the return address and the
// offset into that file ("" and the address itself when nothing was mapped
// there).
struct Frame {
  std::string module;
  std::uint64_t offset = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// A record as read back.
struct Record {
  std::uint64_t at_unix = 0;
  std::string kind;
  std::string message;
  std::optional<std::string> thread;
  bool main = false;
  std::uint64_t uptime_s = 0;
  // Each note's JSON value (null for an unset note), by name.
  std::vector<std::pair<std::string, nlohmann::json>> notes;
  std::vector<Frame> frames;
};

// Whether `text` is a record of this layer (a JSON object whose "raw" is
// true); a record is read with `read_record`.
[[nodiscard]] bool is_record(const nlohmann::json& document);
// Reads a record strictly (repeated keys, wrong types, trailing text are
// refused); the error text names what was wrong.
[[nodiscard]] std::expected<Record, std::string> read_record(std::string_view text);

// Names frames after the symbol tables of the files they point into (the
// full symbol table when the file has one, else the dynamic one), demangled.
// Files are opened read-only and only when they are regular ELF files; a
// frame that cannot be named is "<file name>+0x<offset>" (the file's name
// without its folders), or "0x<address>" without a file. Caches each file's
// layout; not thread-safe.
class Symbolizer {
 public:
  [[nodiscard]] std::vector<std::string> names(const std::vector<Frame>& frames);
};

}  // namespace platform::crash

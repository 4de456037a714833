// The crash path. Everything reached from `on_signal` and `on_terminate`
// until the previous handler runs must be async-signal-safe: static memory
// only, system calls only, no locks. The helpers below write into fixed
// buffers and never fail loudly: a record that cannot be written is simply
// not there.
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/crash/crash.hpp"

namespace platform::crash {

namespace {

// SIGTRAP is how a library's own assertion ends (a trap instruction, int3 on
// x86-64), besides a `kill -TRAP`.
constexpr std::array<int, 6> kSignals = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP};
// A stack overflow leaves no stack to handle SIGSEGV on.
constexpr std::size_t kAltStackBytes = 64 * 1024;
// Two crashes at once each get their own buffers; a third gives up.
constexpr std::size_t kSlots = 2;
constexpr std::size_t kPathBytes = PATH_MAX;
// /proc/self/maps is read in pieces of this size.
constexpr std::size_t kMapsChunk = 4096;

// --- state fixed at install ---------------------------------------------

std::atomic<bool> g_installed{false};
char g_folder[kPathBytes];
const std::atomic<bool>* g_enabled = nullptr;
struct sigaction g_previous[NSIG];
std::terminate_handler g_previous_terminate = nullptr;
// The process's own name, which every thread starts with: a thread still
// carrying it was never named.
char g_process_name[16];
timespec g_started{};
alignas(16) char g_alt_stack[kAltStackBytes];

// --- notes: written by normal code, read by the crash path ---------------

struct Note {
  char name[kMaxNoteNameBytes + 1];
  // Odd while a writer is changing the value.
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<std::size_t> length{0};
  std::atomic<char> value[kMaxNoteBytes];
};
Note g_notes[kMaxNotes];
std::size_t g_note_count = 0;
std::mutex g_note_writers;

// --- per-crash buffers --------------------------------------------------

struct FrameSlot {
  std::uintptr_t address;
  std::uint64_t offset;
  char module[256];
};

struct Slot {
  std::atomic<bool> busy{false};
  char text[kMaxRecordBytes];
  void* addresses[kMaxFrames];
  FrameSlot frames[kMaxFrames];
  char maps[kMapsChunk];
  char line[kPathBytes + 128];
  char note[kMaxNoteBytes];
  char path[kPathBytes + 64];
  char temp[kPathBytes + 64];
};
Slot g_slots[kSlots];

// Whether this thread is inside the crash path, and whether it has written
// its record (a terminate handler's abort() must not add a second one).
// Initial-exec TLS is reached without calling into the dynamic loader.
[[gnu::tls_model("initial-exec")]] thread_local bool t_in_path = false;
[[gnu::tls_model("initial-exec")]] thread_local bool t_recorded = false;

// --- small async-signal-safe helpers -------------------------------------

std::size_t c_length(const char* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

// Appends to a fixed buffer; once something does not fit, everything after
// it is dropped and `full` stays set.
struct Writer {
  char* data;
  std::size_t capacity;
  std::size_t size = 0;
  bool full = false;

  void raw(const char* s, std::size_t n) {
    if (full || n > capacity - size) {
      full = true;
      return;
    }
    std::memcpy(data + size, s, n);
    size += n;
  }
  void raw(const char* s) { raw(s, std::strlen(s)); }
  void ch(char c) { raw(&c, 1); }

  void number(std::uint64_t v) {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char out[20];
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    raw(out, n);
  }

  void hex_escape(unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char out[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
    raw(out, 6);
  }

  // A JSON string: quotes, backslashes and control characters escaped; a
  // byte that does not start a valid UTF-8 sequence becomes U+FFFD, so the
  // record always parses as JSON.
  void string(const char* s, std::size_t n) {
    ch('"');
    std::size_t i = 0;
    while (i < n) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        ch('\\');
        ch(static_cast<char>(c));
        ++i;
      } else if (c < 0x20 || c == 0x7F) {
        hex_escape(c);
        ++i;
      } else if (c < 0x80) {
        ch(static_cast<char>(c));
        ++i;
      } else {
        const std::size_t len = utf8_length(s + i, n - i);
        if (len == 0) {
          hex_escape(0xFFFD);
          ++i;
        } else {
          raw(s + i, len);
          i += len;
        }
      }
    }
    ch('"');
  }

  // The length of the valid UTF-8 sequence at `s`, or 0.
  static std::size_t utf8_length(const char* s, std::size_t left) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return 0;
    }
    if (len > left) return 0;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[k]);
      if ((b & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return 0;
    }
    return len;
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

bool parse_hex(const char*& p, const char* end, std::uint64_t& out) {
  out = 0;
  const char* start = p;
  while (p < end) {
    const char c = *p;
    unsigned v;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    out = (out << 4) | v;
    ++p;
  }
  return p != start;
}

void skip_field(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
// Frames whose address lies in the mapping get its file and file offset.
void match_line(const char* line, std::size_t n, FrameSlot* frames, std::size_t count) {
  const char* p = line;
  const char* end = line + n;
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
  std::uint64_t offset = 0;
  if (!parse_hex(p, end, start) || p >= end || *p != '-') return;
  ++p;
  if (!parse_hex(p, end, stop)) return;
  while (p < end && *p == ' ') ++p;
  skip_field(p, end);  // permissions
  if (!parse_hex(p, end, offset)) return;
  while (p < end && *p == ' ') ++p;
  skip_field(p, end);  // device
  skip_field(p, end);  // inode
  const char* path = p;
  const std::size_t path_len = static_cast<std::size_t>(end - p);
  for (std::size_t i = 0; i < count; ++i) {
    FrameSlot& f = frames[i];
    if (f.module[0] != '\0' || f.address < start || f.address >= stop) continue;
    // Anonymous and special mappings ("[vdso]", "[stack]") name no file.
    if (path_len == 0 || path[0] != '/') continue;
    const std::size_t keep = path_len < sizeof f.module - 1 ? path_len : sizeof f.module - 1;
    std::memcpy(f.module, path, keep);
    f.module[keep] = '\0';
    f.offset = f.address - start + offset;
  }
}

// Finds each frame's mapping by streaming /proc/self/maps line by line.
void map_frames(Slot& slot, std::size_t count) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t line_len = 0;
  bool line_too_long = false;
  for (;;) {
    const ssize_t got = ::read(fd, slot.maps, sizeof slot.maps);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = slot.maps[i];
      if (c == '\n') {
        if (!line_too_long) match_line(slot.line, line_len, slot.frames, count);
        line_len = 0;
        line_too_long = false;
      } else if (line_len < sizeof slot.line) {
        slot.line[line_len++] = c;
      } else {
        line_too_long = true;
      }
    }
  }
  if (line_len > 0 && !line_too_long) match_line(slot.line, line_len, slot.frames, count);
  ::close(fd);
}

// Copies the note's value into `out` when no writer is busy with it; the
// length, or -1 when it is unset or could not be read whole.
long read_note(const Note& note, char* out) {
  const std::uint32_t before = note.sequence.load(std::memory_order_acquire);
  if (before & 1u) return -1;
  std::size_t n = note.length.load(std::memory_order_relaxed);
  if (n > kMaxNoteBytes) return -1;
  for (std::size_t i = 0; i < n; ++i) out[i] = note.value[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (note.sequence.load(std::memory_order_relaxed) != before) return -1;
  return n == 0 ? -1 : static_cast<long>(n);
}

std::uint32_t random_suffix() {
  std::uint32_t r = 0;
  if (::syscall(SYS_getrandom, &r, sizeof r, 1 /* GRND_NONBLOCK */) == static_cast<long>(sizeof r)) return r;
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(t.tv_nsec) ^ static_cast<std::uint32_t>(::syscall(SYS_gettid) << 16);
}

// Creates the folder and its missing parents.
void make_folders(char* path) {
  const std::size_t n = c_length(path, kPathBytes);
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || path[i] == '/') {
      const char saved = path[i];
      path[i] = '\0';
      (void)::mkdir(path, 0777);
      path[i] = saved;
    }
  }
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(fd, data, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// "<folder>/<name>" into `out`; false when it does not fit.
bool join(char* out, std::size_t cap, const char* name, std::size_t name_len) {
  const std::size_t f = c_length(g_folder, kPathBytes);
  if (f + 1 + name_len + 1 > cap) return false;
  std::memcpy(out, g_folder, f);
  out[f] = '/';
  std::memcpy(out + f + 1, name, name_len);
  out[f + 1 + name_len] = '\0';
  return true;
}

bool store(Slot& slot, std::uint64_t at_unix) {
  char name[64];
  Writer w{name, sizeof name};
  w.number(at_unix);
  w.ch('-');
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint32_t r = random_suffix();
  for (int shift = 28; shift >= 0; shift -= 4) w.ch(kHex[(r >> shift) & 0xF]);
  w.raw(".json");
  char temp_name[80];
  Writer t{temp_name, sizeof temp_name};
  t.ch('.');
  t.raw(name, w.size);
  t.raw(".tmp");
  if (w.full || t.full) return false;
  if (!join(slot.path, sizeof slot.path, name, w.size) || !join(slot.temp, sizeof slot.temp, temp_name, t.size)) {
    return false;
  }

  make_folders(g_folder);
  const int fd = ::open(slot.temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::size_t n = c_length(slot.text, sizeof slot.text);
  const bool ok = write_all(fd, slot.text, n) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(slot.temp, slot.path) != 0) {
    ::unlink(slot.temp);
    return false;
  }
  // The rename reaches the disk with the folder's own flush.
  const int dir = ::open(g_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

// The address of the instruction a signal interrupted, or 0.
std::uintptr_t interrupted_at(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Builds and stores one record. `message` need not be terminated. With
// `interrupted` (the address a signal interrupted), the frames of the
// handler and the signal trampoline before it are left out.
bool write_record(const char* kind, const char* message, std::size_t message_len, std::uintptr_t interrupted = 0) {
  Slot* slot = nullptr;
  for (auto& s : g_slots) {
    if (!s.busy.exchange(true, std::memory_order_acquire)) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) return false;

  const int count = ::backtrace(slot->addresses, static_cast<int>(kMaxFrames));
  std::size_t first = 0;
  std::size_t frames = count > 0 ? static_cast<std::size_t>(count) : 0;
  for (std::size_t i = 0; interrupted != 0 && i < frames; ++i) {
    if (reinterpret_cast<std::uintptr_t>(slot->addresses[i]) == interrupted) {
      first = i;
      break;
    }
  }
  frames -= first;
  for (std::size_t i = 0; i < frames; ++i) {
    slot->frames[i].address = reinterpret_cast<std::uintptr_t>(slot->addresses[first + i]);
    slot->frames[i].offset = slot->frames[i].address;
    slot->frames[i].module[0] = '\0';
  }
  map_frames(*slot, frames);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t at_unix = now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0;
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  const std::uint64_t uptime = mono.tv_sec > g_started.tv_sec ? static_cast<std::uint64_t>(mono.tv_sec - g_started.tv_sec)
                                                              : 0;
  // A second that has not fully passed is not counted.
  const std::uint64_t uptime_s = (uptime > 0 && mono.tv_nsec < g_started.tv_nsec) ? uptime - 1 : uptime;

  char thread[17] = {};
  (void)::prctl(PR_GET_NAME, thread, 0, 0, 0);
  const bool is_main = ::syscall(SYS_gettid) == ::getpid();

  Writer w{slot->text, sizeof slot->text - 1};
  w.raw("{\"v\":1,\"raw\":true,\"at_unix\":");
  w.number(at_unix);
  w.raw(",\"kind\":");
  w.string(kind, std::strlen(kind));
  w.raw(",\"message\":");
  w.string(message, message_len < kMaxMessageBytes ? message_len : kMaxMessageBytes);
  w.raw(",\"thread\":");
  if (is_main) {
    w.raw("\"main\"");
  } else if (thread[0] == '\0' || std::strncmp(thread, g_process_name, sizeof thread) == 0) {
    w.raw("null");
  } else {
    w.string(thread, c_length(thread, 16));
  }
  w.raw(is_main ? ",\"main\":true" : ",\"main\":false");
  w.raw(",\"uptime_s\":");
  w.number(uptime_s);
  w.raw(",\"notes\":{");
  for (std::size_t i = 0; i < g_note_count; ++i) {
    if (i > 0) w.ch(',');
    w.string(g_notes[i].name, c_length(g_notes[i].name, kMaxNoteNameBytes));
    w.ch(':');
    const long n = read_note(g_notes[i], slot->note);
    if (n > 0) {
      w.raw(slot->note, static_cast<std::size_t>(n));
    } else {
      w.raw("null");
    }
  }
  w.raw("},\"frames\":[");
  // Frames go in while they fit with the closing "]}".
  constexpr std::size_t kClosing = 2;
  for (std::size_t i = 0; i < frames && !w.full; ++i) {
    char frame[320];
    Writer f{frame, sizeof frame};
    if (i > 0) f.ch(',');
    f.ch('[');
    f.string(slot->frames[i].module, c_length(slot->frames[i].module, sizeof slot->frames[i].module));
    f.ch(',');
    f.number(slot->frames[i].offset);
    f.ch(']');
    if (f.full || f.size + kClosing > w.capacity - w.size) break;
    w.raw(frame, f.size);
  }
  w.raw("]}");
  bool stored = false;
  if (!w.full) {
    slot->text[w.size] = '\0';
    stored = store(*slot, at_unix);
  }
  slot->busy.store(false, std::memory_order_release);
  return stored;
}

bool recording_enabled() {
  return g_installed.load(std::memory_order_acquire) &&
         (g_enabled == nullptr || g_enabled->load(std::memory_order_relaxed));
}

// Puts the disposition found at install back and lets it act: a fault from
// an instruction repeats when the handler returns; a signal that was sent
// (si_code <= 0: kill, raise, abort) is sent again and arrives once this
// handler returns, as the signal is blocked while it runs. A trap is
// reported after its instruction has run, so returning would go on past it:
// it is always sent again.
void chain(int sig, const siginfo_t* info) {
  struct sigaction previous = g_previous[sig];
  // Ignoring a fault would run the faulting instruction forever.
  if (previous.sa_handler == SIG_IGN) {
    previous.sa_handler = SIG_DFL;
    previous.sa_flags = 0;
  }
  ::sigaction(sig, &previous, nullptr);
  if (sig == SIGTRAP || info == nullptr || info->si_code <= 0) ::raise(sig);
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!t_in_path && !t_recorded) {
    t_in_path = true;
    if (recording_enabled()) {
      char message[64];
      Writer w{message, sizeof message};
      w.raw("fatal signal ");
      w.raw(signal_name(sig));
      (void)write_record("signal", message, w.size, interrupted_at(context));  // nothing more to try at a crash
    }
    t_recorded = true;
    t_in_path = false;
  }
  chain(sig, info);
  errno = saved_errno;
}

// "std::runtime_error: what" for the exception being handled, or the reason
// there is none. Runs in the terminate handler: normal code, allocation
// allowed, but it writes only into `out`.
std::size_t describe_current(char* out, std::size_t cap) {
  Writer w{out, cap};
  const std::exception_ptr current = std::current_exception();
  if (!current) {
    w.raw("std::terminate called without an active exception");
    return w.size;
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  char* demangled = nullptr;
  if (type != nullptr) {
    int status = 0;
    demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    w.raw(demangled != nullptr ? demangled : type->name());
    std::free(demangled);
  } else {
    w.raw("an exception");
  }
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    const char* what = e.what();
    w.raw(": ");
    // Keep what fits of a long message.
    const std::size_t n = std::strlen(what);
    const std::size_t room = w.capacity - w.size;
    w.raw(what, n < room ? n : room);
  } catch (...) {
  }
  return w.size;
}

[[noreturn]] void on_terminate() {
  if (!t_in_path && !t_recorded) {
    t_in_path = true;
    if (recording_enabled()) {
      static char message[kMaxMessageBytes];
      const std::size_t n = describe_current(message, sizeof message);
      (void)write_record("terminate", message, n);  // nothing more to try at a crash
    }
    // Also when nothing was written: the abort() that follows is the same
    // failure, not a second one.
    t_recorded = true;
    t_in_path = false;
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

bool valid_note_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNoteNameBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool install(const Options& options) {
  const std::string folder = options.folder.string();
  if (folder.empty() || folder.size() >= kPathBytes - 80 || options.notes.size() > kMaxNotes) return false;
  for (const auto& n : options.notes) {
    if (!valid_note_name(n)) return false;
  }
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);
  if (g_installed.load()) return false;

  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  g_enabled = options.enabled;
  for (std::size_t i = 0; i < options.notes.size(); ++i) {
    std::memcpy(g_notes[i].name, options.notes[i].c_str(), options.notes[i].size() + 1);
  }
  g_note_count = options.notes.size();
  // The main thread's name, which threads inherit when nobody names them
  // (/proc/self is the main thread's entry whichever thread asks).
  if (const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const ssize_t got = ::read(fd, g_process_name, sizeof g_process_name - 1);
    ::close(fd);
    for (ssize_t i = 0; i < got; ++i) {
      if (g_process_name[i] == '\n') g_process_name[i] = '\0';
    }
  }
  ::clock_gettime(CLOCK_MONOTONIC, &g_started);

  // backtrace() loads the unwinder on its first call; do that now, not in a
  // signal handler.
  void* warm[4];
  (void)::backtrace(warm, 4);

  // A handler for stack overflows needs a stack of its own; keep one that a
  // sanitizer set up.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    (void)::sigaltstack(&alt, nullptr);
  }

  for (int sig : kSignals) {
    struct sigaction action{};
    action.sa_sigaction = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(sig, &action, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(&on_terminate);
  g_installed.store(true, std::memory_order_release);
  return true;
}

bool installed() {
  return g_installed.load(std::memory_order_acquire);
}

bool set_note(std::string_view name, std::string_view json) {
  if (json.size() > kMaxNoteBytes || !g_installed.load(std::memory_order_acquire)) return false;
  for (std::size_t i = 0; i < g_note_count; ++i) {
    Note& note = g_notes[i];
    if (name != std::string_view(note.name, c_length(note.name, kMaxNoteNameBytes))) continue;
    std::lock_guard lock(g_note_writers);
    const std::uint32_t s = note.sequence.load(std::memory_order_relaxed);
    note.sequence.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t k = 0; k < json.size(); ++k) note.value[k].store(json[k], std::memory_order_relaxed);
    note.length.store(json.size(), std::memory_order_relaxed);
    note.sequence.store(s + 2, std::memory_order_release);
    return true;
  }
  return false;
}

bool record_failure(std::string_view message) {
  if (t_in_path || !recording_enabled()) return false;
  t_in_path = true;
  const bool stored = write_record("failure", message.data(), message.size());
  t_in_path = false;
  return stored;
}

}  // namespace platform::crash

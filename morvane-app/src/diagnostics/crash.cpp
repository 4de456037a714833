#include "morvane_app/diagnostics/crash.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <system_error>

#include "files.hpp"
#include "json_forms.hpp"
#include "platform/fs/fs.hpp"
#include "platform/runtime/runtime.hpp"

namespace morvane_app::diagnostics::crash {

platform::runtime::Notify SURVIVED;

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// A finished file is at most 16 KiB unless its frames alone do not explain
// the size; anything far larger is not ours.
constexpr std::size_t kMaxReadBytes = 1024 * 1024;

// The last phone's facts, with the crash records' note kept in step under
// the same lock.
std::mutex g_phone_mutex;
std::optional<facts::Phone> g_phone;

// Set once by `install`; read without a lock afterwards.
std::atomic<const redact::Redactor*> g_redactor{nullptr};

// Frames of the machinery that records or raises a fatal error: the kept
// part starts after the last of them.
constexpr std::array<std::string_view, 15> kMachineryNames = {
    "abort", "raise", "gsignal", "pthread_kill", "__pthread_kill", "__pthread_kill_implementation",
    "__pthread_kill_internal", "__restore_rt", "std::terminate", "__cxa_throw", "__cxa_rethrow",
    "__cxa_call_terminate", "__clang_call_terminate", "__assert_fail", "__assert_fail_base",
};
constexpr std::array<std::string_view, 6> kMachineryPrefixes = {
    "platform::crash::",  "__cxxabiv1::", "_Unwind_", "__gnu_cxx::__verbose_terminate_handler",
    "platform::runtime::", "morvane_app::diagnostics::crash::",
};
// Frames where a thread or the program starts, or the runtime resumes a
// task: nothing from there outwards says anything about the failure.
constexpr std::array<std::string_view, 10> kStopPrefixes = {
    "__libc_start", "_start", "start_thread", "clone", "execute_native_thread_routine",
    "std::thread::", "std::__invoke", "asio::detail::", "asio::io_context::", "asan_thread_start",
};

// The name without its parameter list: "ns::f(int)" gives "ns::f".
std::string_view base_of(std::string_view name) {
  const auto paren = name.find('(');
  return paren == std::string_view::npos ? name : name.substr(0, paren);
}

bool is_machinery(std::string_view name) {
  std::string_view base = base_of(name);
  // A sanitizer build reaches abort, raise and the like through its own
  // interceptor of the same name ("___interceptor_abort" under TSan).
  for (std::string_view interceptor : {"___interceptor_", "__interceptor_"}) {
    if (base.starts_with(interceptor)) {
      base.remove_prefix(interceptor.size());
      break;
    }
  }
  if (std::find(kMachineryNames.begin(), kMachineryNames.end(), base) != kMachineryNames.end()) return true;
  return std::any_of(kMachineryPrefixes.begin(), kMachineryPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

bool is_stop(std::string_view name) {
  return std::any_of(kStopPrefixes.begin(), kStopPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

std::string note_of(const std::optional<facts::Phone>& phone) {
  return phone ? detail::compact(phone->to_json()) : std::string();
}

void on_task_failure(std::string_view description) {
  if (platform::crash::record_failure(description)) SURVIVED.notify();
}

const redact::Redactor& redactor_for_files() {
  if (const auto* r = g_redactor.load(std::memory_order_acquire)) return *r;
  // Files left by an earlier run read before `install` (a test, or the
  // switch turning reports off) are still scrubbed by the fixed patterns.
  static const redact::Redactor fallback(std::nullopt, std::nullopt, std::nullopt);
  return fallback;
}

std::string_view surface_of(const platform::crash::Record& record) {
  for (const auto& [name, value] : record.notes) {
    if (name != "surface" || !value.is_string()) continue;
    const auto& s = value.get_ref<const std::string&>();
    if (s == "app" || s == "onboarding") return s;
  }
  return "launch";
}

std::optional<facts::Phone> phone_of(const platform::crash::Record& record) {
  for (const auto& [name, value] : record.notes) {
    if (name != "phone" || value.is_null()) continue;
    auto phone = facts::Phone::read(json::Node(value));
    if (phone) return std::move(*phone);
  }
  return std::nullopt;
}

}  // namespace

std::string CrashFile::encode() const {
  nlohmann::ordered_json j;
  j["v"] = v;
  j["at_unix"] = at_unix;
  j["surface"] = surface;
  j["crash"] = crash.to_json();
  j["phone"] = phone ? phone->to_json() : nlohmann::ordered_json(nullptr);
  return detail::compact(j);
}

std::expected<CrashFile, json::Error> CrashFile::decode(std::string_view text) {
  auto doc = json::parse(text, {.max_bytes = kMaxReadBytes});
  if (!doc) return std::unexpected(std::move(doc.error()));
  const json::Node root(*doc);
  if (!root.value().is_object()) return std::unexpected(root.error(json::Error::Kind::invalid_type, "struct CrashFile"));
  auto rec = root.record("struct CrashFile");
  if (!rec) return std::unexpected(std::move(rec.error()));
  CrashFile f;
  auto v = rec->required<std::uint8_t>("v");
  if (!v) return std::unexpected(std::move(v.error()));
  auto at = rec->required<std::uint64_t>("at_unix");
  if (!at) return std::unexpected(std::move(at.error()));
  auto surface = rec->required<std::string>("surface");
  if (!surface) return std::unexpected(std::move(surface.error()));
  auto crash = rec->required<json::Node>("crash");
  if (!crash) return std::unexpected(std::move(crash.error()));
  auto record = payload::Crash::read(*crash);
  if (!record) return std::unexpected(std::move(record.error()));
  auto phone = rec->optional<json::Node>("phone");
  if (!phone) return std::unexpected(std::move(phone.error()));
  if (*phone && !(*phone)->is_null()) {
    auto p = facts::Phone::read(**phone);
    if (!p) return std::unexpected(std::move(p.error()));
    f.phone = std::move(*p);
  }
  f.v = *v;
  f.at_unix = *at;
  f.surface = std::move(*surface);
  f.crash = std::move(*record);
  return f;
}

void set_last_phone(std::optional<facts::Phone> phone) {
  std::lock_guard lock(g_phone_mutex);
  (void)platform::crash::set_note("phone", note_of(phone));  // false only before install
  g_phone = std::move(phone);
}

std::optional<facts::Phone> last_phone() {
  std::lock_guard lock(g_phone_mutex);
  return g_phone;
}

void install(const fs::path& folder, const redact::Redactor& redactor) {
  // Builds the redactor's lazily compiled patterns now rather than when the
  // first file is finished.
  (void)redactor.clean("warm", {}, 8);
  static std::once_flag once;
  std::call_once(once, [&] {
    g_redactor.store(new redact::Redactor(redactor), std::memory_order_release);  // lives for the process
    if (!platform::crash::install({.folder = folder, .enabled = &ENABLED, .notes = {"surface", "phone"}})) return;
    set_surface(SURFACE.load());
    set_last_phone(last_phone());
    platform::runtime::set_task_failure_hook(&on_task_failure);
  });
}

std::vector<std::string> cut(std::span<const std::string> names) {
  std::size_t start = 0;
  for (std::size_t i = names.size(); i > 0; --i) {
    if (is_machinery(names[i - 1])) {
      start = i;
      break;
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = start; i < names.size() && out.size() < kMaxFrames; ++i) {
    if (is_stop(names[i])) {
      // An optimised build inlines a thread's body into the frame that
      // starts it: keep that frame (its name carries the body's) rather
      // than send no frame at all.
      if (out.empty()) out.push_back(names[i]);
      break;
    }
    // A recursion keeps one entry for each run of the same frame.
    if (!out.empty() && out.back() == names[i]) continue;
    out.push_back(names[i]);
    // The program's own entry is the last frame that is ours.
    if (base_of(names[i]) == "main") break;
  }
  return out;
}

CrashFile finish(const platform::crash::Record& record, const redact::Redactor& redactor,
                 platform::crash::Symbolizer& symbolizer) {
  CrashFile f;
  f.at_unix = record.at_unix;
  f.surface = std::string(surface_of(record));
  f.phone = phone_of(record);
  f.crash.message = redactor.clean(record.message, {}, kMessageChars);
  if (record.thread) f.crash.thread = redactor.clean(*record.thread, {}, kThreadChars);
  // Signals and std::terminate end the process whatever thread they meet;
  // only a failed task is survived.
  f.crash.survived = record.kind == "failure";
  f.crash.uptime_s = record.uptime_s;
  const auto names = symbolizer.names(record.frames);
  for (const auto& frame : cut(names)) f.crash.backtrace.push_back(redactor.clean(frame, {}, kFrameChars));
  while (!f.crash.backtrace.empty() && f.encode().size() > kMaxFileBytes) f.crash.backtrace.pop_back();
  return f;
}

std::vector<std::pair<fs::path, CrashFile>> pending(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Exactly ".json": a name that is only ".json" has no extension.
    if (p.extension() == ".json") paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  while (paths.size() > kMaxWaiting) {
    fs::remove(paths.front(), ec);  // a file that cannot be deleted is dropped from the list all the same
    paths.erase(paths.begin());
  }

  std::vector<std::pair<fs::path, CrashFile>> out;
  platform::crash::Symbolizer symbolizer;
  for (const auto& p : paths) {
    auto text = platform::fs::read_text(p, kMaxReadBytes);
    if (!text) continue;
    if (auto raw = platform::crash::read_record(*text)) {
      CrashFile f = finish(*raw, redactor_for_files(), symbolizer);
      // From now on the file on disk holds only the cleaned record.
      (void)platform::fs::write_atomic(p, f.encode());
      out.emplace_back(p, std::move(f));
      continue;
    }
    auto f = CrashFile::decode(*text);
    if (!f) {
      fs::remove(p, ec);
      continue;
    }
    out.emplace_back(p, std::move(*f));
  }
  return out;
}

}  // namespace morvane_app::diagnostics::crash

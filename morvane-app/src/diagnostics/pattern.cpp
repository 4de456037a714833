#include "pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace morvane_app::diagnostics::detail {

namespace {

// The White_Space property, as class members.
constexpr std::string_view kWhiteSpace =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Word characters: Alphabetic, marks, decimal digits, connector punctuation
// and the two join controls.
constexpr std::string_view kWord = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";

// The redaction rules are linear or nearly so in their input (the costly
// shapes are cut short in the pattern texts themselves), so a search that
// needs this many steps is an attack or a bug. Checked: 64 KiB of log text
// and of the benchmark's adversarial text scrub within a tenth of it.
constexpr std::uint32_t kMatchLimit = 2'000'000;
// Only the interpreter (phone-name patterns) recurses; their patterns are
// flat.
constexpr std::uint32_t kDepthLimit = 10'000;
// KiB of heap the interpreter may use for its backtracking frames.
constexpr std::uint32_t kHeapLimitKiB = 16 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

// Match buffers and limits of one thread: match data and a JIT stack may not
// be shared by concurrent searches.
struct ThreadResources {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;

  ThreadResources() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    data = pcre2_match_data_create(kMaxGroups + 1, nullptr);
    if (context) {
      pcre2_set_match_limit(context, kMatchLimit);
      pcre2_set_depth_limit(context, kDepthLimit);
      pcre2_set_heap_limit(context, kHeapLimitKiB);
      if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
  }
  ~ThreadResources() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  ThreadResources(const ThreadResources&) = delete;
  ThreadResources& operator=(const ThreadResources&) = delete;

  [[nodiscard]] bool ready() const { return context && stack && data; }
};

ThreadResources& resources() {
  thread_local ThreadResources r;
  return r;
}

}  // namespace

std::optional<std::string_view> Match::group(int i) const {
  const Group& g = groups[static_cast<std::size_t>(i)];
  if (g.start == Group::npos) return std::nullopt;
  return subject.substr(g.start, g.end - g.start);
}

void append_escaped(std::string& pattern, char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    pattern.push_back(static_cast<char>(c));
  } else {
    pattern += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
  }
}

std::string to_pcre2(std::string_view text) {
  const std::string boundary =
      fmt::format("(?:(?<=[{0}])(?![{0}])|(?<![{0}])(?=[{0}]))", kWord);
  std::string out;
  out.reserve(text.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      if (!in_class && e == 's') {
        out += fmt::format("[{}]", kWhiteSpace);
      } else if (!in_class && e == 'S') {
        out += fmt::format("[^{}]", kWhiteSpace);
      } else if (!in_class && e == 'b') {
        out += boundary;
      } else if (in_class && e == 's') {
        out += kWhiteSpace;
      } else if (in_class && e == 'S') {
        // A complement inside a class has no plain spelling; no rule needs it.
        std::fputs("a redaction pattern compiles\n", stderr);
        std::abort();
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      continue;
    }
    out.push_back(c);
    if (!in_class && c == '[') {
      in_class = true;
      // A ']' right after the opening (or after '^') is a member.
      if (i + 1 < text.size() && text[i + 1] == '^') out.push_back(text[++i]);
      if (i + 1 < text.size() && text[i + 1] == ']') out.push_back(text[++i]);
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

std::optional<Pattern> Pattern::compile(std::string_view text, Jit jit) {
  const std::string translated = to_pcre2(text);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (!code) return std::nullopt;
  std::shared_ptr<pcre2_real_code_8> owned(code, [](pcre2_code* c) { pcre2_code_free(c); });
  std::uint32_t groups = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups) != 0 || groups > kMaxGroups) return std::nullopt;
  // Without JIT (not built in, or no executable memory) the interpreter
  // gives the same answers, only slower.
  if (jit == Jit::yes) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Pattern(std::move(owned));
}

Pattern Pattern::fixed(std::string_view text) {
  auto p = compile(text);
  if (!p) {
    std::fputs("a redaction pattern compiles\n", stderr);
    std::abort();
  }
  return std::move(*p);
}

Search Pattern::find(std::string_view subject, std::size_t from, Match& match) const {
  ThreadResources& r = resources();
  if (!r.ready()) return Search::gave_up;
  // PCRE2 10.42 refuses a null subject even when it is empty.
  const char* data = subject.data() ? subject.data() : "";
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(data), subject.size(), from,
                             PCRE2_NO_UTF_CHECK, r.data, r.context);
  if (rc == PCRE2_ERROR_NOMATCH) return Search::none;
  if (rc < 0) return Search::gave_up;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(r.data);
  match.subject = subject;
  for (std::size_t i = 0; i < match.groups.size(); ++i) {
    const bool set = static_cast<int>(i) < rc && ovector[2 * i] != PCRE2_UNSET;
    match.groups[i] = set ? Group{ovector[2 * i], ovector[2 * i + 1]} : Group{};
  }
  // \K could make a match end before it starts; no rule uses it, and a
  // reversed span must never reach the caller.
  if (match.groups[0].end < match.groups[0].start) return Search::gave_up;
  return Search::found;
}

}  // namespace morvane_app::diagnostics::detail

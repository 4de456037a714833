// The regular-expression engine behind redaction: PCRE2 in UTF mode with
// Unicode properties and JIT, wrapped so that the redaction rules read as
// their pattern texts and fail closed.
//
// Pattern texts are written in one dialect with these meanings, whatever
// PCRE2's own defaults:
//   - `\s` is a character with the Unicode White_Space property and `\S` its
//     complement (PCRE2's `\s` also takes U+180E, which is no longer space);
//   - `\b` is a boundary between a word character (Alphabetic, a mark, a
//     decimal digit, connector punctuation or a join control) and anything
//     else or either edge of the text (PCRE2's `\b` counts marks as non-word,
//     so "José" written with a combining accent would end before the accent);
//   - `\d` is any Unicode decimal digit, `(?i)` folds case by Unicode rules;
//   - `^` and `$` match only at the very start and end of the whole text;
//   - alternation and repetition are leftmost-first, as in any backtracking
//     engine.
//
// Every search runs under a match limit, a heap limit and a bounded JIT
// stack. A search that hits one of them reports `gave_up`; the redaction
// rules then withhold the whole text rather than let it out half scrubbed.
//
// A compiled `Pattern` is immutable and may be used from any number of
// threads at once; each thread keeps its own match buffers.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace morvane_app::diagnostics::detail {

// Capture groups a rule may use; more fail to compile.
inline constexpr int kMaxGroups = 4;

struct Group {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t start = npos;
  std::size_t end = npos;
};

// One match in `subject`: byte offsets of the whole match and of its groups.
struct Match {
  std::string_view subject;
  std::array<Group, kMaxGroups + 1> groups;  // [0] is the whole match

  [[nodiscard]] std::size_t start() const { return groups[0].start; }
  [[nodiscard]] std::size_t end() const { return groups[0].end; }
  [[nodiscard]] std::string_view text() const { return subject.substr(start(), end() - start()); }
  [[nodiscard]] std::string_view before() const { return subject.substr(0, start()); }
  [[nodiscard]] std::string_view after() const { return subject.substr(end()); }
  // The text of group `i`; none when it took no part in the match.
  [[nodiscard]] std::optional<std::string_view> group(int i) const;
};

enum class Search : std::uint8_t {
  found,
  none,
  gave_up,  // a limit was hit (or the engine failed): treat the text as unsafe
};

class Pattern {
 public:
  // Fixed patterns run on every report and are compiled to machine code;
  // patterns built for one call (a phone name) are not worth the JIT's time.
  enum class Jit : std::uint8_t { yes, no };

  // Compiles `text` (the dialect above); none when it does not compile or
  // uses more than kMaxGroups groups.
  [[nodiscard]] static std::optional<Pattern> compile(std::string_view text, Jit jit = Jit::yes);
  // The same for a pattern text fixed in the program: a failure is a
  // programming error and aborts with "a redaction pattern compiles".
  [[nodiscard]] static Pattern fixed(std::string_view text);

  // Searches `subject` (valid UTF-8) from byte offset `from` (a character
  // boundary). `\G` in the pattern matches at `from`; lookbehinds see the
  // text before it.
  [[nodiscard]] Search find(std::string_view subject, std::size_t from, Match& match) const;

 private:
  explicit Pattern(std::shared_ptr<pcre2_real_code_8> code) : code_(std::move(code)) {}
  std::shared_ptr<pcre2_real_code_8> code_;
};

// The dialect above in PCRE2's own syntax.
[[nodiscard]] std::string to_pcre2(std::string_view text);

// A character as a pattern that matches exactly it (ASCII letters and digits
// as they are, everything else as `\x{..}`).
void append_escaped(std::string& pattern, char32_t c);

}  // namespace morvane_app::diagnostics::detail

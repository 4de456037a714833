// One left-to-right rewrite of a text by a pattern: the step shape of every
// redaction rule.
#pragma once

#include <string>
#include <string_view>

#include "pattern.hpp"
#include "text.hpp"

namespace morvane_app::diagnostics::detail {

// The largest rewrite buffer a thread keeps between calls: room for a text
// at the input cap with its placeholders.
inline constexpr std::size_t kKeepBufferBytes = 256 * 1024;

struct RewriteBuffers {
  std::string out;
  std::string replacement;
};
// One pair per thread, shared by every rule (a step never runs inside
// another's decision).
inline RewriteBuffers& rewrite_buffers() {
  thread_local RewriteBuffers buffers;
  return buffers;
}

// A replacement text in which "$1" … "$4" stand for capture groups (empty
// when the group took no part); every other character is copied.
struct Template {
  std::string_view text;

  bool operator()(const Match& m, std::string& out) const {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '0' + kMaxGroups) {
        if (const auto g = m.group(text[i + 1] - '0')) out += *g;
        ++i;
      } else {
        out.push_back(text[i]);
      }
    }
    return true;
  }
};

// Rewrites every match of `pattern` in `text`, left to right without
// overlap, each search resuming where the previous match ended. `decide`
// (const Match&, std::string& replacement) -> bool appends a match's
// replacement and returns true, or returns false to keep the match as it
// is. Every decision sees the text as it was before this step. A text
// without replacements is left untouched (not copied). Returns false when
// the engine gave up; `text` is then unspecified and must not be used.
// When `glued` is given, it is set if a replaced match had a character
// other than white space right before or right after it.
//
// The rewritten text is built in a buffer of this thread that is swapped
// with `text`, so a pass of many steps reuses two buffers instead of
// allocating (and the allocator returning to the system) a text-sized one
// per step.
template <typename Decide>
[[nodiscard]] bool rewrite(std::string& text, const Pattern& pattern, Decide&& decide, bool* glued = nullptr) {
  RewriteBuffers& buffers = rewrite_buffers();
  std::string& out = buffers.out;
  std::string& replacement = buffers.replacement;
  const std::string_view t = text;
  out.clear();
  bool rewritten = false;
  std::size_t last = 0;  // end of the text already in `out`
  Match m;
  for (std::size_t from = 0; from <= t.size();) {
    const Search found = pattern.find(t, from, m);
    if (found == Search::gave_up) return false;
    if (found == Search::none) break;
    replacement.clear();
    if (decide(m, replacement)) {
      if (!rewritten) out.reserve(t.size());
      rewritten = true;
      if (glued && !*glued) {
        const auto before = last_char(m.before());
        const auto after = first_char(m.after());
        *glued = (before && !is_white_space(*before)) || (after && !is_white_space(*after));
      }
      out.append(t.substr(last, m.start() - last));
      out += replacement;
      last = m.end();
    }
    if (m.end() > m.start()) {
      from = m.end();
    } else {
      // An empty match: step over one character so the search moves on.
      if (m.end() >= t.size()) break;
      from = m.end() + 1;
      while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
    }
  }
  if (!rewritten) return true;
  out.append(t.substr(last));
  text.swap(out);
  // Keep a huge one-off buffer from staying with the thread.
  if (out.capacity() > kKeepBufferBytes) std::string().swap(out);
  return true;
}

}  // namespace morvane_app::diagnostics::detail

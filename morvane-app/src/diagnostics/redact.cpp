#include "morvane_app/diagnostics/redact.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "pattern.hpp"
#include "platform/bytes/utf8.hpp"
#include "rewrite.hpp"
#include "text.hpp"

namespace morvane_app::diagnostics {

namespace detail {

// The build-path steps of one build layout; absent steps are skipped.
struct BuildPatterns {
  std::optional<Pattern> registry;
  std::optional<Pattern> checkout;
  std::optional<Pattern> toolchain;
  std::string toolchain_replacement;  // the compiler tag and '/'
  std::optional<Pattern> workspace;
};

}  // namespace detail

namespace redact {

using detail::Match;
using detail::Pattern;
using detail::rewrite;
using detail::Template;

namespace {

// ---------------------------------------------------------------------------
// Pattern texts. Where a rule begins with a long run of one character class
// and can fail late, a backtracking engine would rescan that run from every
// later start inside it: quadratic time on a long run. Two additions keep
// such rules linear without changing what they match:
//   - `(*SKIP)` after a possessive run whose end does not depend on where
//     the run began: every later start inside the run reaches the same end
//     and fails the same way, so the search resumes after the run;
//   - `(?:^|(?<=\s)|\G)` before a leading `\S*`: a start inside a run of
//     non-space characters can only fail where the run's own start (or the
//     end of the previous match) has already failed.
// A possessive `*+` or `++` stands only where the next item can never match
// the repeated class, so giving back characters could never help.
//
// The engine cannot see past a word-boundary assertion to the characters a
// match must start with, so it would try the assertion at every position.
// Where a rule starts with an optional quote and a boundary before a word,
// `(?:"|(?=[…]))` spells the same start with its possible first characters
// (the quote, or the first letter of the word; `(?i)` covers their cases),
// which lets the engine skip straight to candidates: five to ten times
// faster on log text.

constexpr std::string_view kKeys =
    R"re(serial(?:_?number)?|udid|unique_?device_?id|ecid|unique_?chip_?id|device_?name|wi_?fi_?(?:mac_?)?address|bluetooth_?address|host_?id|system_?buid)re";
// A quoted string ends at its first unescaped quote, so it has exactly one
// way to match and may be possessive (which also keeps a long string from
// growing the engine's backtracking stack).
constexpr std::string_view kQuoted = R"re("(?:[^"\\]++|\\.)*+")re";

std::string value_pattern() {
  return std::string(R"re([A-Za-z]+\(\s*(?:)re") + std::string(kQuoted) + R"re(|[^\s,;)]*)\s*\)|)re" +
         std::string(kQuoted) + R"re(|<redacted>|[^\s,;)}\]"]+)re";
}

std::string keyed(std::string_view head, std::string_view tail) {
  return std::string(head) + std::string(kKeys) + std::string(tail);
}

struct Patterns {
  Pattern home = Pattern::fixed(R"re(/(?:Users|home)/[^/\\\s"'<>:]+|[A-Za-z]:[\\/]+Users[\\/]+[^/\\\s"'<>:]+)re");
  Pattern url = Pattern::fixed(
      R"re((?i)(?=[a-z])\b([a-z][a-z0-9+.-]*+(*SKIP)://)(?:[^\s/?#"'<>@]*@)?([^\s/?#"'<>@]+)(/<redacted>|[/?#][^\s"'<>()]*)?)re");
  Pattern email = Pattern::fixed(R"re([A-Za-z0-9._%+-]++(*SKIP)@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})re");
  Pattern plist_pair = Pattern::fixed(
      keyed(R"re((?i)<key>\s*()re", R"re()\s*</key>\s*<(?:string|integer|data)>[^<]*</(?:string|integer|data)>)re"));
  Pattern name_pair = Pattern::fixed(R"re((?i)(?:"|(?=d))\b(device_?name)\b"?\s*[:=]\s*([^,;\n\r)}\]]+))re");
  Pattern pair = Pattern::fixed(keyed(R"re((?i)(?:"|(?=[suedwbh]))\b()re", R"re()\b"?\s*[:=]\s*(?:)re") + value_pattern() + ")");
  Pattern tuple = Pattern::fixed(keyed(R"re((?i)(?:"|(?=[suedwbh]))\b()re", R"re()\b"?\(\s*(?:)re") + std::string(kQuoted) +
                                 R"re(|<redacted>|[^\s,;)]+)\s*\))re");
  Pattern lat_lon = Pattern::fixed(
      R"re((?i)(?:"|(?=l))\b(lat|latitude|lon|lng|longitude)\b"?\s*[:=]\s*(?:<coordinate>|-?\d{1,3}(?:\.\d+)?))re");
  Pattern number_pair = Pattern::fixed(R"re((-?\d{1,3}\.\d{2,})\s*,\s*(-?\d{1,3}\.\d{2,}))re");
  Pattern unix_path = Pattern::fixed(R"re(/[^\s"'<>(),;:]+)re");
  Pattern windows_path = Pattern::fixed(R"re([A-Za-z]:[\\/][^\s"'<>|]*)re");
  Pattern unc_path = Pattern::fixed(R"re(\\\\[^\s"'<>|\\]+\\[^\s"'<>|]*)re");
  Pattern udid = Pattern::fixed(R"re([0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16})re");
  Pattern uuid = Pattern::fixed(R"re([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})re");
  Pattern jwt = Pattern::fixed(R"re((?=e)\beyJ[A-Za-z0-9_-]{4,}+(*SKIP)\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)re");
  Pattern hex_prefixed = Pattern::fixed(R"re(\b0x[0-9A-Fa-f]{9,}\b)re");
  Pattern hex_run = Pattern::fixed(R"re([0-9A-Fa-f]{32,})re");
  Pattern base64 = Pattern::fixed(R"re([A-Za-z0-9+_-]{24,}={0,2})re");
  Pattern mac = Pattern::fixed(R"re([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5})re");
  Pattern ipv4 = Pattern::fixed(R"re((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))re");
  Pattern ipv6 = Pattern::fixed(R"re([0-9A-Fa-f:]{2,39}(?:%[A-Za-z0-9._]+)?)re");
  Pattern long_number = Pattern::fixed(R"re(\d{12,})re");
};

// Built once, on first use; thread-safe by the rules of function statics.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}
const Pattern& package_family() {
  static const Pattern p = Pattern::fixed(R"re(^[A-Za-z0-9]+_[a-z0-9]{13}$)re");
  return p;
}
const Pattern& version_before() {
  static const Pattern p = Pattern::fixed(R"re((?i)(?:version|build|itunes|devices|service)\s*[:=]?\s*$)re");
  return p;
}
const Pattern& pairing() {
  static const Pattern p = Pattern::fixed(
      R"re((?i)-{5}BEGIN [A-Z0-9 ]+-{5}|(?:host|root|device)_?(?:private_?key|certificate)|escrow_?bag|device_?public_?key)re");
  return p;
}
const Pattern& frame_hash() {
  static const Pattern p = Pattern::fixed(R"re(::h[0-9a-f]{16}\b)re");
  return p;
}

// ---------------------------------------------------------------------------
// Character tests of the conditional rules.

bool ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool ascii_alnum(char32_t c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_hex(char32_t c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The character just before and just after a match.
std::optional<char32_t> char_before(const Match& m) {
  return detail::last_char(m.before());
}
std::optional<char32_t> char_after(const Match& m) {
  return detail::first_char(m.after());
}

template <typename Test>
bool is(std::optional<char32_t> c, Test test) {
  return c && test(*c);
}

// A decimal number written with ASCII digits; none otherwise.
std::optional<double> parse_decimal(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
std::optional<unsigned> parse_octet(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool whole_match(const Pattern& p, std::string_view text, bool& gave_up) {
  Match m;
  const auto found = p.find(text, 0, m);
  if (found == detail::Search::gave_up) gave_up = true;
  return found == detail::Search::found;
}

// Step 5: values left to the general key rule (quoted, already redacted, or
// written as a call).
bool name_value_kept(std::string_view value) {
  const auto first = detail::first_char(value);
  if (first && (detail::is_white_space(*first) || *first == '"')) return true;
  if (value.starts_with("<redacted>")) return true;
  const std::size_t paren = value.find('(');
  if (paren == std::string_view::npos) return false;
  if (value.find('(', 1) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < paren; ++i) {
    const char c = value[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The pass. Each step returns false when the engine gave up.

// Passes before a text that keeps changing is withheld; three were the most
// any text needed in fuzzing.
constexpr int kMaxPasses = 4;

// One pass of the 22 steps. `glued` is set when a step after the first
// replaced a match that touches other text (no white space or edge beside
// it). Returns false when the engine gave up.
bool scrub_pass(std::string& text, bool& glued) {
  const Patterns& p = patterns();
  bool gave_up = false;

  const auto home = [](const Match& m, std::string& out) {
    if (!free_before(m.before(), U".~-")) return false;
    out += "~";
    return true;
  };
  const auto url = [](const Match& m, std::string& out) {
    out += *m.group(1);
    out += *m.group(2);
    const auto tail = m.group(3);
    if (tail && !tail->empty() && *tail != "/") {
      out += "/<redacted>";
    } else if (tail) {
      out += *tail;
    }
    return true;
  };
  const auto name_pair = [](const Match& m, std::string& out) {
    if (name_value_kept(*m.group(2))) return false;
    out += *m.group(1);
    out += ": <redacted>";
    return true;
  };
  const auto number_pair = [](const Match& m, std::string& out) {
    const auto digit_or_dot = [](char32_t c) { return ascii_digit(c) || c == '.'; };
    if (is(char_before(m), digit_or_dot) || is(char_after(m), digit_or_dot)) return false;
    const auto a = parse_decimal(*m.group(1));
    const auto b = parse_decimal(*m.group(2));
    if (!a || !b || std::fabs(*a) > 180.0 || std::fabs(*b) > 180.0) return false;
    out += "<coordinate>";
    return true;
  };
  const auto path_after = [](std::u32string_view extra) {
    return [extra](const Match& m, std::string& out) {
      if (!free_before(m.before(), extra)) return false;
      out += "<path>";
      return true;
    };
  };
  const auto standalone_as = [](std::string_view placeholder) {
    return [placeholder](const Match& m, std::string& out) {
      if (!standalone(m.before(), m.after())) return false;
      out += placeholder;
      return true;
    };
  };
  const auto token = [&gave_up](const Match& m, std::string& out) {
    const auto token_char = [](char32_t c) { return ascii_alnum(c) || c == '+' || c == '_' || c == '-'; };
    if (is(char_before(m), token_char)) return false;
    if (is(char_after(m), [&](char32_t c) { return token_char(c) || c == '='; })) return false;
    bool upper = false, lower = false, digit = false;
    for (char c : m.text()) {
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      digit |= c >= '0' && c <= '9';
    }
    if (!(upper && lower && digit)) return false;
    if (whole_match(package_family(), m.text(), gave_up)) return false;
    out += "<token>";
    return true;
  };
  const auto mac = [](const Match& m, std::string& out) {
    const auto neighbour = [](char32_t c) { return ascii_hex(c) || c == ':' || c == '-'; };
    if (is(char_before(m), neighbour) || is(char_after(m), neighbour)) return false;
    out += "<mac>";
    return true;
  };
  const auto ipv4 = [&gave_up](const Match& m, std::string& out) {
    if (!free_before(m.before(), U".")) return false;
    const std::string_view after = m.after();
    if (!after.empty() && ascii_digit(static_cast<unsigned char>(after[0]))) return false;
    if (after.size() >= 2 && after[0] == '.' && ascii_digit(static_cast<unsigned char>(after[1]))) return false;
    for (int g = 1; g <= 4; ++g) {
      const auto octet = parse_octet(*m.group(g));
      if (!octet || *octet > 255) return false;
    }
    if (m.text() == "0.0.0.0" || m.text() == "127.0.0.1") return false;
    if (whole_match(version_before(), detail::last_chars(m.before(), 24), gave_up)) return false;
    out += "<ip>";
    return true;
  };
  const auto ipv6 = [](const Match& m, std::string& out) {
    if (!free_before(m.before(), U":.%")) return false;
    if (is(char_after(m), [](char32_t c) { return detail::is_alphanumeric(c) || c == '_' || c == ':' || c == '%'; })) {
      return false;
    }
    const std::string_view t = m.text();
    if (t == "::" || t == "::1" || t == "0.0.0.0" || t == "127.0.0.1") return false;
    if (!is_ipv6(t)) return false;
    out += "<ip>";
    return true;
  };
  const auto long_number = [](const Match& m, std::string& out) {
    if (is(char_before(m), ascii_digit) || is(char_after(m), ascii_digit)) return false;
    out += "<number>";
    return true;
  };

  // Every step but the first notes a replacement glued to other text: the
  // first cannot have freed anything for a step before it.
  const bool ok = rewrite(text, p.home, home) &&                                            //
                  rewrite(text, p.url, url, &glued) &&                                      //
                  rewrite(text, p.email, Template{"<email>"}, &glued) &&                    //
                  rewrite(text, p.plist_pair, Template{"$1: <redacted>"}, &glued) &&        //
                  rewrite(text, p.name_pair, name_pair, &glued) &&                          //
                  rewrite(text, p.pair, Template{"$1: <redacted>"}, &glued) &&              //
                  rewrite(text, p.tuple, Template{"$1: <redacted>"}, &glued) &&             //
                  rewrite(text, p.lat_lon, Template{"$1: <coordinate>"}, &glued) &&         //
                  rewrite(text, p.number_pair, number_pair, &glued) &&                      //
                  rewrite(text, p.unix_path, path_after(U".~:/<>\\-"), &glued) &&          //
                  rewrite(text, p.windows_path, path_after(U""), &glued) &&                 //
                  rewrite(text, p.unc_path, path_after(U"\\"), &glued) &&                  //
                  rewrite(text, p.udid, standalone_as("<udid>"), &glued) &&                 //
                  rewrite(text, p.uuid, standalone_as("<uuid>"), &glued) &&                 //
                  rewrite(text, p.jwt, Template{"<token>"}, &glued) &&                      //
                  rewrite(text, p.hex_prefixed, Template{"<hex>"}, &glued) &&               //
                  rewrite(text, p.hex_run, standalone_as("<hex>"), &glued) &&               //
                  rewrite(text, p.base64, token, &glued) && !gave_up &&                     //
                  rewrite(text, p.mac, mac, &glued) &&                                      //
                  rewrite(text, p.ipv4, ipv4, &glued) && !gave_up &&                        //
                  rewrite(text, p.ipv6, ipv6, &glued) &&                                    //
                  rewrite(text, p.long_number, long_number, &glued);
  return ok && !gave_up;
}

// The pass, repeated while it changes the text. A rule can free what an
// earlier rule had to keep: "x00a4:83:e7:12:34:56" keeps its MAC address
// (a hexadecimal digit before it) and "ab…123456789012…ef" its hexadecimal
// run (a letter before it) until a later rule replaces the neighbour, and a
// single pass would then let them out. Only a replacement glued to other
// text can free anything, so most texts take one pass. A text still
// changing after kMaxPasses is withheld.
bool scrub_in_place(std::string& text) {
  bool glued = false;
  if (!scrub_pass(text, glued)) return false;
  if (!glued) return true;
  std::string before;
  for (int passes = 1; passes < kMaxPasses; ++passes) {
    before = text;
    if (!scrub_pass(text, glued)) return false;
    if (text == before) return true;
  }
  return false;
}

// The text cut for scrubbing (see kInputCap); none when it is too long and
// has no white space to cut at.
std::optional<std::string_view> within_cap(std::string_view text) {
  if (text.size() <= kInputCap) return text;
  std::optional<std::size_t> cut;
  for (std::size_t i = 0; i <= kInputCap;) {
    const std::size_t at = i;
    const auto c = platform::next_code_point(text, i);
    if (!c) break;  // valid UTF-8 by now; stop rather than loop
    if (detail::is_white_space(*c)) cut = at;
  }
  if (!cut) return std::nullopt;
  return text.substr(0, *cut);
}

// A folder as a pattern: either separator, any case, anywhere in a text.
std::shared_ptr<const Pattern> literal(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path.size() < 3) return nullptr;
  std::string pattern = "(?i)";
  for (std::size_t i = 0; i < path.size();) {
    const auto c = platform::next_code_point(path, i);
    if (!c) return nullptr;
    if (*c == '/' || *c == '\\') {
      pattern += R"([/\\])";
    } else {
      detail::append_escaped(pattern, *c);
    }
  }
  auto p = Pattern::compile(pattern);
  if (!p) return nullptr;
  return std::make_shared<const Pattern>(std::move(*p));
}

std::shared_ptr<const Pattern> user_pattern(std::string_view name) {
  name = detail::trim_white_space(name);
  if (detail::char_count(name) < 3) return nullptr;
  for (std::string_view word : kPlaceholderWords) {
    if (detail::equal_ignoring_ascii_case(name, word)) return nullptr;
  }
  std::string escaped;
  std::string first;  // the first character alone, for the start lookahead (see above)
  for (std::size_t i = 0; i < name.size();) {
    const auto c = platform::next_code_point(name, i);
    if (!c) return nullptr;
    detail::append_escaped(escaped, *c);
    if (first.empty()) first = escaped;
  }
  const std::string pattern = "(?i)(?=" + first + R"()\b)" + escaped + R"(\b)";
  auto p = Pattern::compile(pattern);
  if (!p) return nullptr;
  return std::make_shared<const Pattern>(std::move(*p));
}

// A phone name as a pattern: any case, and any of the three apostrophes for
// each one (the phone's own name often has a typographic one, our texts a
// straight one). None for a name that is skipped.
std::optional<Pattern> phone_name_pattern(std::string_view raw) {
  std::string storage;
  const std::string_view name = detail::trim_white_space(detail::valid_utf8(raw, storage));
  if (detail::char_count(name) < 3 || detail::equal_ignoring_ascii_case(name, "iphone")) return std::nullopt;
  std::string pattern = "(?i)";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = platform::next_code_point(name, i);
    if (!c) return std::nullopt;
    if (*c == U'\'' || *c == U'\u2018' || *c == U'\u2019') {
      pattern += R"(['\x{2018}\x{2019}])";
    } else {
      detail::append_escaped(pattern, *c);
    }
  }
  return Pattern::compile(pattern, Pattern::Jit::no);
}

std::shared_ptr<const detail::BuildPatterns> build_patterns(const BuildLayout& layout) {
  auto b = std::make_shared<detail::BuildPatterns>();
  // Starting only where a run of non-space characters starts (or where the
  // previous match ended) keeps the leading `\S*` linear; see above.
  constexpr std::string_view run_start = R"((?:^|(?<=\s)|\G))";
  if (layout.package_cache) {
    b->registry = Pattern::compile(std::string(run_start) + R"(\S*[/\\])" + *layout.package_cache +
                                   R"([/\\]registry[/\\]src[/\\][^/\\\s]+[/\\])");
    b->checkout = Pattern::compile(std::string(run_start) + R"(\S*[/\\])" + *layout.package_cache +
                                   R"([/\\]git[/\\]checkouts[/\\]([^/\\\s]+?)-[0-9a-f]+[/\\][0-9a-f]+[/\\])");
  }
  if (layout.compiler_tag) {
    std::string tag;
    for (std::size_t i = 0; i < layout.compiler_tag->size();) {
      const auto c = platform::next_code_point(*layout.compiler_tag, i);
      if (!c) break;
      detail::append_escaped(tag, *c);
    }
    b->toolchain = Pattern::compile("/" + tag + "/[0-9a-f]+/");
    b->toolchain_replacement = *layout.compiler_tag + "/";
  }
  if (layout.packages_folder) {
    b->workspace = Pattern::compile(std::string(run_start) + R"(\S*?[/\\]()" + *layout.packages_folder +
                                    R"([/\\]morvane-))");
  }
  return b;
}

const std::shared_ptr<const detail::BuildPatterns>& this_build() {
  static const auto b = build_patterns(BuildLayout::of_this_build());
  return b;
}

}  // namespace

BuildLayout BuildLayout::of_this_build() {
  BuildLayout layout;
  std::string folder;
  const std::string_view name = TOV_SOURCE_FOLDER_NAME;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = platform::next_code_point(name, i);
    if (!c) return layout;
    detail::append_escaped(folder, *c);
  }
  if (!folder.empty()) layout.packages_folder = std::move(folder);
  return layout;
}

Redactor::Redactor(std::optional<std::string_view> home, std::optional<std::string_view> user_name,
                   std::optional<std::string_view> app_data)
    : build_(this_build()) {
  if (app_data) app_data_ = literal(*app_data);
  if (home) home_ = literal(*home);
  if (user_name) user_ = user_pattern(*user_name);
}

Redactor::Redactor(std::optional<std::string_view> home, std::optional<std::string_view> user_name,
                   std::optional<std::string_view> app_data, const BuildLayout& layout)
    : Redactor(home, user_name, app_data) {
  build_ = build_patterns(layout);
}

std::string Redactor::clean(std::string_view raw, std::span<const std::string> phone_names,
                            std::size_t max_chars) const {
  const std::string withheld(kWithheld);
  std::string storage;
  const auto capped = within_cap(detail::valid_utf8(raw, storage));
  if (!capped) return withheld;
  std::string text(*capped);

  Match m;
  if (pairing().find(text, 0, m) != detail::Search::none) return withheld;

  for (const std::string& name : phone_names) {
    const auto p = phone_name_pattern(name);
    if (p && !rewrite(text, *p, Template{"<iphone name>"})) return withheld;
  }

  const detail::BuildPatterns& b = *build_;
  const auto step = [&text](const std::optional<Pattern>& p, std::string_view replacement) {
    return !p || rewrite(text, *p, Template{replacement});
  };
  const auto machine = [&text](const std::shared_ptr<const Pattern>& p, std::string_view replacement) {
    return !p || rewrite(text, *p, Template{replacement});
  };
  const auto this_machine = [&] {
    return machine(app_data_, "<app data>") && machine(home_, "~") && machine(user_, "<user>");
  };
  const bool ok = step(b.registry, "") && step(b.checkout, "$1/") && step(b.toolchain, b.toolchain_replacement) &&
                  step(b.workspace, "$1") && rewrite(text, frame_hash(), Template{""}) && this_machine() &&
                  scrub_in_place(text) &&
                  // The pattern pass can free what the steps before it left
                  // alone: "alice123456789012" becomes "alice<number>", a
                  // whole-word login name. Removing a build prefix or a frame
                  // hash can join a PEM marker ("-----BEGIN A::h…-----").
                  // So this machine's names go once more, and key material
                  // found now still withholds the text.
                  this_machine();
  if (!ok || pairing().find(text, 0, m) != detail::Search::none) return withheld;

  text.resize(detail::first_chars(text, max_chars).size());
  return text;
}

std::string scrub(std::string_view raw) {
  std::string storage;
  const auto capped = within_cap(detail::valid_utf8(raw, storage));
  if (!capped) return std::string(kWithheld);
  std::string text(*capped);
  if (!scrub_in_place(text)) return std::string(kWithheld);
  return text;
}

bool free_before(std::string_view before, std::u32string_view extra) {
  const auto c = detail::last_char(before);
  if (!c) return true;
  return !(detail::is_alphanumeric(*c) || *c == U'_' || extra.find(*c) != std::u32string_view::npos);
}

bool standalone(std::string_view before, std::string_view after) {
  return !is(detail::last_char(before), ascii_alnum) && !is(detail::first_char(after), ascii_alnum);
}

bool is_ipv6(std::string_view candidate) {
  const std::string_view addr = candidate.substr(0, candidate.find('%'));
  if (addr.find(':') == std::string_view::npos) return false;
  bool digit = false;
  for (char c : addr) digit |= c >= '0' && c <= '9';
  if (!digit) return false;

  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t at = addr.find("::", from);
    if (at == std::string_view::npos) {
      parts.push_back(addr.substr(from));
      break;
    }
    parts.push_back(addr.substr(from, at - from));
    from = at + 2;
  }
  if (parts.size() > 2) return false;

  std::size_t groups = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    for (std::size_t from = 0;;) {
      const std::size_t colon = part.find(':', from);
      const std::string_view group = part.substr(from, colon == std::string_view::npos ? part.npos : colon - from);
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!ascii_hex(static_cast<unsigned char>(c))) return false;
      }
      ++groups;
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
  }
  // Collected first, judged after: a single group is no address.
  if (groups < 2) return false;
  return parts.size() == 2 ? groups <= 7 : groups == 8;
}

}  // namespace redact
}  // namespace morvane_app::diagnostics

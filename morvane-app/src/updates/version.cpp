// The order in which releases are offered: semantic-version precedence, and
// then, unlike Semantic Versioning itself, the build metadata, so that a
// rebuild of the same version (1.2.3+2 after 1.2.3+1) is still offered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_app/updates/updates.hpp"

namespace morvane_app::updates {
namespace {

// The identifiers are views into the parsed text, so that text must outlive the Version. An empty
// pre means a release without a pre-release part.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
  bool has_build = false;
};

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Leading zeros are refused, but "0" itself is valid. The limit of 19 digits keeps the sum from
// overflowing: the largest such number is just under 10^19, and 64 bits hold about 1.8 * 10^19.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Empty pieces are kept: "a..b" gives three and an empty string gives one. The callers refuse
// them, so "1.2.3+" and "1..3" don't parse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// "1.2.3-rc.1+7" gives the core 1, 2, 3, pre {rc, 1} and build {7}. A prefix as in "v1.2.3" makes
// the whole text invalid.
std::optional<Version> parse(std::string_view text) {
  Version v;
  // The build part is cut off first because it may contain hyphens: in "1.2.3+a-b" the hyphen
  // doesn't start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.has_build = true;
    v.build = split(text.substr(plus + 1), '.');
    for (auto id : v.build) {
      if (!identifier_chars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!identifier_chars(id)) return std::nullopt;
      // Leading zeros are refused only in all-digit identifiers, so "01" fails and "0a" passes.
      // Build identifiers have no such limit.
      if (digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

// For text this compares character codes, so digits sort before capitals and capitals before small
// letters.
int cmp(auto a, auto b) { return a < b ? -1 : a > b ? 1 : 0; }

// Numeric identifiers of any length by value: fewer significant digits is
// smaller, then digit by digit.
int cmp_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const auto sa = strip(a), sb = strip(b);
  // Without zeros in front, the longer number is the larger: "9" is below "10". At equal length,
  // text order is also numeric order.
  if (sa.size() != sb.size()) return cmp(sa.size(), sb.size());
  return cmp(sa, sb);
}

// The first differing identifier decides, and an all-digit one ranks below one with letters.
int cmp_pre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return cmp(a.empty(), b.empty());  // none ranks above some
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = digits(a[i]), nb = digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = cmp_numeric(a[i], b[i]);
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = cmp(a[i], b[i]);
    }
    if (c != 0) return c;
  }
  // With a common beginning the longer list ranks higher, so rc is below rc.1.
  return cmp(a.size(), b.size());
}

int cmp_build(const Version& a, const Version& b) {
  // A version with build metadata ranks above the same one without it, so 1.2.3+1 is offered to
  // 1.2.3.
  if (a.has_build != b.has_build) return a.has_build ? 1 : -1;
  for (std::size_t i = 0; i < a.build.size() && i < b.build.size(); ++i) {
    const bool na = digits(a.build[i]), nb = digits(b.build[i]);
    int c = 0;
    if (na && nb) {
      c = cmp_numeric(a.build[i], b.build[i]);
      // Equal values: fewer leading zeros first (1 < 01 < 001).
      if (c == 0) c = cmp(a.build[i].size(), b.build[i].size());
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = cmp(a.build[i], b.build[i]);
    }
    if (c != 0) return c;
  }
  return cmp(a.build.size(), b.build.size());
}

}  // namespace

// True only if remote ranks strictly above running, so equal or older versions are not offered,
// nor is anything when either text fails to parse. From 1.2.3+1 to 1.2.3+2, the core and
// pre-release compare equal and the build decides, 2 over 1.
bool offered(std::string_view running, std::string_view remote) {
  const auto r = parse(running);
  const auto o = parse(remote);
  if (!r || !o) return false;
  // Remote is the first argument throughout, so a positive result means newer. Zero counts as
  // false and passes on to the next part.
  if (int c = cmp(o->major, r->major)) return c > 0;
  if (int c = cmp(o->minor, r->minor)) return c > 0;
  if (int c = cmp(o->patch, r->patch)) return c > 0;
  if (int c = cmp_pre(o->pre, r->pre)) return c > 0;
  return cmp_build(*o, *r) > 0;
}

}  // namespace morvane_app::updates

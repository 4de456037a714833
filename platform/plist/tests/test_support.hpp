// Helpers shared by the property-list tests.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/plist.hpp"

namespace plist_test {

using namespace platform;
using namespace platform::plist;

inline Bytes bytes_of(std::string_view s) {
  return to_bytes(s);
}

// Strict comparison for tests: kinds must match, reals compare by bits (NaN
// equals NaN, -0.0 differs from 0.0), dictionary order matters. Returns an
// empty string when equal, else the path of the first difference.
inline std::string diff(const Value& a, const Value& b, const std::string& path = "$") {
  // Must come first: the cases below dereference accessors of `b` chosen by the kind of `a`. It
  // also keeps an integer 1 apart from a real 1.0.
  if (a.kind() != b.kind()) {
    return fmt::format("{}: {} vs {}", path, kind_name(a.kind()), kind_name(b.kind()));
  }
  switch (a.kind()) {
    case Kind::real: {
      double x = *a.as_real(), y = *b.as_real();
      // NaNs can differ in their bits, so they are matched before the bit comparison.
      if (std::isnan(x) && std::isnan(y)) return {};
      if (std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y)) {
        return fmt::format("{}: {} vs {}", path, x, y);
      }
      return {};
    }
    case Kind::date: {
      double x = a.as_date()->seconds_since_2001, y = b.as_date()->seconds_since_2001;
      if (std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y) && !(std::isnan(x) && std::isnan(y))) {
        return fmt::format("{}: date {} vs {}", path, x, y);
      }
      return {};
    }
    case Kind::array: {
      const auto &x = *a.as_array(), &y = *b.as_array();
      if (x.size() != y.size()) return fmt::format("{}: length {} vs {}", path, x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        // The path grows with each level, for example "$.List[2]", and the first difference found
        // ends the search.
        if (auto d = diff(x[i], y[i], fmt::format("{}[{}]", path, i)); !d.empty()) return d;
      }
      return {};
    }
    case Kind::dictionary: {
      const auto &x = a.as_dict()->entries(), &y = b.as_dict()->entries();
      if (x.size() != y.size()) return fmt::format("{}: {} entries vs {}", path, x.size(), y.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Compares position by position, so the same entries in another order count as different.
        // The message gives the index, as the two keys disagree.
        if (x[i].key != y[i].key) return fmt::format("{}: key #{} differs", path, i);
        if (auto d = diff(x[i].value, y[i].value, fmt::format("{}.{}", path, x[i].key)); !d.empty()) return d;
      }
      return {};
    }
    default:
      // The remaining kinds have no special cases and rely on Value's own equality.
      if (!(a == b)) return fmt::format("{}: {} vs {}", path, debug_text(a), debug_text(b));
      return {};
  }
}

// The innermost empty array counts as level 1, so the loop wraps it depth - 1 times: 3 gives
// [[[]]]. A depth of 0 gives the same as 1.
inline Value nested_arrays(std::size_t depth) {
  Value v = Array{};
  for (std::size_t i = 1; i < depth; ++i) v = Array{std::move(v)};
  return v;
}

}  // namespace plist_test

// Helpers the fuzz targets share to state what their round trips promise.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/plist/value.hpp"

namespace fuzz_support {

// True when `pred` holds for `value` or anything inside it.
template <typename Pred>
bool any_inside(const platform::plist::Value& value, const Pred& pred) {
  if (pred(value)) return true;
  if (const auto* a = value.as_array()) {
    for (const auto& e : *a) {
      if (any_inside(e, pred)) return true;
    }
  } else if (const auto* d = value.as_dict()) {
    for (const auto& e : *d) {
      if (any_inside(e.value, pred)) return true;
    }
  }
  return false;
}

// A UID cannot be archived; the string "$null" is archived as the null
// reference and reads back as an empty dictionary. Values holding either
// make no round trip by design.
inline bool archives_as_is(const platform::plist::Value& value) {
  return !any_inside(value, [](const platform::plist::Value& v) {
    const auto* s = v.as_string();
    return v.as_uid().has_value() || (s != nullptr && *s == "$null");
  });
}

// A broken promise: says which, then crashes so the fuzzer keeps the input
// and the corpus replay fails.
[[noreturn]] inline void broken(const char* promise) {
  std::fprintf(stderr, "round trip broken: %s\n", promise);
  std::abort();
}

}  // namespace fuzz_support

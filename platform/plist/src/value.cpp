/*
 * Implements lookup, comparison and text rendering for property-list values. A value is a variant
 * whose index is its kind, so the alternatives and the name tables must stay in the order of their
 * enums. A dictionary is a row of entries searched from the front, which keeps insertion order and
 * lets insert replace the value of a key that is already there. The renderer walks the tree by
 * kind and reads each value through the typed getters, which give an empty result for any other
 * kind.
 */
#include "platform/plist/value.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/plist/error.hpp"
#include "platform/text/quoted.hpp"
#include "platform/text/enum_names.hpp"

namespace platform::plist {

// `Value::kind()` is the variant's index.
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::integer), Value::Storage>, Integer>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::date), Value::Storage>, Date>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Kind::dictionary), Value::Storage>, Dictionary>);
// The dictionary must stay the last kind: an alternative added after it without a matching kind
// fails here.
static_assert(std::variant_size_v<Value::Storage> == static_cast<std::size_t>(Kind::dictionary) + 1);

// The sign flag decides how the same 64 bits are read. With all bits set, a negative integer
// prints as -1 and a non-negative one as 18446744073709551615.
std::string Integer::to_string() const {
  if (negative_) return fmt::format("{}", static_cast<std::int64_t>(bits_));
  return fmt::format("{}", bits_);
}

namespace {

constexpr std::array<platform::text::EnumName<Kind>, 9> kKindNames{{
    {Kind::boolean, "boolean"},
    {Kind::integer, "integer"},
    {Kind::real, "real"},
    {Kind::string, "string"},
    {Kind::data, "data"},
    {Kind::date, "date"},
    {Kind::uid, "uid"},
    {Kind::array, "array"},
    {Kind::dictionary, "dictionary"},
}};
static_assert(platform::text::covers_enum(kKindNames), "one name per value kind, in order");

}  // namespace

std::string_view kind_name(Kind kind) { return platform::text::name_of(kKindNames, kind, "unknown"); }

// Goes through insert, so a key listed twice keeps its first position and ends up with its last
// value.
Dictionary::Dictionary(std::initializer_list<DictEntry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) insert(e.key, e.value);
}

const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// The pointer leads into the entry storage, so a later insert or erase may leave it dangling.
Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// True means a new entry was added at the end, false that an existing one had its value replaced
// in its old place. Each call scans the entries first, so filling a large dictionary this way
// takes quadratic time.
bool Dictionary::insert(std::string key, Value value) {
  if (auto* existing = find(key)) {
    *existing = std::move(value);
    return false;
  }
  entries_.push_back(DictEntry{std::move(key), std::move(value)});
  return true;
}

// Later entries move up one place, so the order is kept. The loop must stop right after the erase,
// which invalidates the iterator.
bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void Dictionary::reserve(std::size_t n) {
  entries_.reserve(n);
}

// Order counts: the same keys and values inserted in another order compare unequal.
bool operator==(const Dictionary& a, const Dictionary& b) {
  return a.entries_ == b.entries_;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Kinds are not converted into each other: a real 3.0 gives nothing here, just as an integer 3
// gives nothing from as_real.
std::optional<std::int64_t> Value::as_int() const {
  if (const auto* i = std::get_if<Integer>(&v_)) return i->as_i64();
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_uint() const {
  if (const auto* i = std::get_if<Integer>(&v_)) return i->as_u64();
  return std::nullopt;
}

std::optional<double> Value::as_real() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<Date> Value::as_date() const {
  if (const auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

std::optional<Uid> Value::as_uid() const {
  if (const auto* u = std::get_if<Uid>(&v_)) return *u;
  return std::nullopt;
}

// Null means either that the value is not a dictionary or that the key is absent; callers who must
// tell these apart need to check the kind.
const Value* Value::find(std::string_view key) const {
  const auto* d = as_dict();
  return d ? d->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  auto* d = as_dict();
  return d ? d->find(key) : nullptr;
}

// The variant compares the kind before the content, so integer 1 and real 1.0 differ. A real NaN
// is unequal even to itself.
bool operator==(const Value& a, const Value& b) {
  return a.v_ == b.v_;
}

namespace {

void indent(std::string& out, std::size_t level) {
  out.append(2 * level, ' ');
}

// Recursion is bounded by the depth the value was built with; values from the
// readers are at most `Limits::max_depth` deep. `hidden`: the keys whose string
// values are shown by their length only; `secret`: `v` is such a value.
void render(std::string& out, const Value& v, std::size_t level, std::span<const std::string_view> hidden,
            bool secret) {
  // The count is in bytes, not characters: a hidden "é" in UTF-8 shows as <2 bytes>.
  if (secret && v.as_string()) {
    out += fmt::format("<{} bytes>", v.as_string()->size());
    return;
  }
  switch (v.kind()) {
    case Kind::boolean: out += *v.as_bool() ? "true" : "false"; break;
    case Kind::integer: out += v.as_integer()->to_string(); break;
    case Kind::real: {
      double d = *v.as_real();
      // Whole reals keep one decimal so that they do not read as integers: 3 prints as 3.0. The
      // bound stops fixed notation from spelling out hundreds of digits for something like 1e300,
      // and infinity and NaN take the general form below.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e16) {
        out += fmt::format("{:.1f}", d);
      } else {
        out += fmt::format("{}", d);
      }
      break;
    }
    case Kind::string: platform::text::append_quoted(out, *v.as_string()); break;
    case Kind::data: out += fmt::format("<{} bytes>", v.as_data()->size()); break;
    case Kind::date: out += fmt::format("Date({})", v.as_date()->seconds_since_2001); break;
    case Kind::uid: out += fmt::format("Uid({})", v.as_uid()->value); break;
    case Kind::array: {
      const auto& a = *v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += "[\n";
      for (const auto& e : a) {
        indent(out, level + 1);
        // An element has no key, so it starts unmasked; the list is still passed on for
        // dictionaries further down.
        render(out, e, level + 1, hidden, false);
        out += ",\n";
      }
      indent(out, level);
      out += "]";
      break;
    }
    case Kind::dictionary: {
      const auto& d = *v.as_dict();
      if (d.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (const auto& e : d) {
        indent(out, level + 1);
        platform::text::append_quoted(out, e.key);
        out += ": ";
        // Decided anew for each entry by an exact match on its own key, so a hidden name works at
        // any depth.
        render(out, e.value, level + 1, hidden, std::ranges::find(hidden, e.key) != hidden.end());
        out += ",\n";
      }
      indent(out, level);
      out += "}";
      break;
    }
  }
}

}  // namespace

std::string debug_text(const Value& value) { return debug_text(value, {}); }

std::string debug_text(const Value& value, std::span<const std::string_view> hidden_keys) {
  std::string out;
  // The top value has no key that could be hidden, hence false.
  render(out, value, 0, hidden_keys, false);
  return out;
}

// The XML writer has no input position to report and passes 0, so its errors end in "at byte 0".
std::string Error::describe() const {
  return fmt::format("{} at byte {}", message_, offset_);
}

namespace {

constexpr std::array<platform::text::EnumName<Error::Kind>, 14> kErrorKindNames{{
    {Error::Kind::truncated, "truncated"},
    {Error::Kind::malformed, "malformed"},
    {Error::Kind::unsupported, "unsupported"},
    {Error::Kind::forbidden_markup, "forbidden_markup"},
    {Error::Kind::invalid_utf8, "invalid_utf8"},
    {Error::Kind::invalid_value, "invalid_value"},
    {Error::Kind::out_of_range, "out_of_range"},
    {Error::Kind::duplicate_key, "duplicate_key"},
    {Error::Kind::bad_reference, "bad_reference"},
    {Error::Kind::cycle, "cycle"},
    {Error::Kind::depth_exceeded, "depth_exceeded"},
    {Error::Kind::too_many_objects, "too_many_objects"},
    {Error::Kind::too_large, "too_large"},
    {Error::Kind::unencodable, "unencodable"},
}};
// Stops the build when an error kind is added or moved without its name following.
static_assert(platform::text::covers_enum(kErrorKindNames), "one name per error kind, in order");

}  // namespace

std::string_view kind_name(Error::Kind kind) { return platform::text::name_of(kErrorKindNames, kind, "unknown"); }

}  // namespace platform::plist

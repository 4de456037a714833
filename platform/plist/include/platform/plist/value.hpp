// The in-memory property-list value and its parts.
//
// A `Value` is one of: boolean, integer, real, string (UTF-8), data, date,
// UID, array or dictionary. Dictionaries keep insertion order, because the
// device protocols care about key order on the wire, and look keys up by a
// linear scan (they are small; the decoders check large ones for duplicate
// keys on their own). Every accessor returns a pointer or an optional and never
// throws, so callers test a reply's shape with plain `if`s.
//
// Values are plain data: copyable, movable, no sharing. Not synchronised; a
// value may be read from several threads at once but not written meanwhile.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/bytes/bytes.hpp"

namespace platform::plist {

// An integer in the whole range a property list can carry: INT64_MIN up to
// UINT64_MAX. Binary property lists keep values above INT64_MAX as 16-byte
// integers, so neither int64 nor uint64 alone can hold every document.
// The representation is canonical (a non-negative value is always unsigned),
// so a value that arrived as a signed 5 equals an unsigned 5.
class Integer {
 public:
  constexpr Integer() = default;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr Integer(T v) {  // NOLINT(google-explicit-constructor): integers convert freely
    if constexpr (std::is_signed_v<T>) {
      negative_ = v < 0;
      bits_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      bits_ = static_cast<std::uint64_t>(v);
    }
  }

  [[nodiscard]] constexpr bool is_negative() const { return negative_; }
  // The value when it fits the type, else empty.
  [[nodiscard]] constexpr std::optional<std::int64_t> as_i64() const {
    if (!negative_ && bits_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
  }
  [[nodiscard]] constexpr std::optional<std::uint64_t> as_u64() const {
    if (negative_) return std::nullopt;
    return bits_;
  }
  // The low 64 bits in two's complement (what an 8-byte field holds).
  [[nodiscard]] constexpr std::uint64_t bits() const { return bits_; }
  // Plain decimal text, with a leading '-' for negatives.
  [[nodiscard]] std::string to_string() const;

  friend constexpr bool operator==(const Integer&, const Integer&) = default;
  friend constexpr std::strong_ordering operator<=>(const Integer& a, const Integer& b) {
    if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.negative_) return static_cast<std::int64_t>(a.bits_) <=> static_cast<std::int64_t>(b.bits_);
    return a.bits_ <=> b.bits_;
  }

 private:
  std::uint64_t bits_ = 0;
  bool negative_ = false;
};

// A point in time as seconds since 2001-01-01T00:00:00Z, the epoch binary
// property lists store (as a float64). XML property lists carry whole seconds.
struct Date {
  // Seconds between the Unix epoch and the property-list epoch.
  static constexpr double unix_offset = 978307200.0;

  double seconds_since_2001 = 0.0;

  [[nodiscard]] static constexpr Date from_unix_seconds(double s) { return Date{s - unix_offset}; }
  [[nodiscard]] constexpr double unix_seconds() const { return seconds_since_2001 + unix_offset; }
  friend constexpr bool operator==(const Date&, const Date&) = default;
};

// A keyed-archive object reference (binary property lists only; the XML form
// spells it as a one-entry dictionary {"CF$UID": n}).
struct Uid {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(const Uid&, const Uid&) = default;
};

enum class Kind : std::uint8_t { boolean, integer, real, string, data, date, uid, array, dictionary };

// Lower-case name of a kind ("boolean", "integer", ...), for error texts of callers.
[[nodiscard]] std::string_view kind_name(Kind kind);

class Value;
struct DictEntry;
using Array = std::vector<Value>;

namespace detail {
// Lets the readers append entries whose keys they have already proven unique,
// without the linear lookup of `insert` (quadratic on a large dictionary).
struct DictionaryBuilder;
}  // namespace detail

// An ordered dictionary: entries stay in insertion order; keys are unique.
class Dictionary {
 public:
  using iterator = std::vector<DictEntry>::iterator;
  using const_iterator = std::vector<DictEntry>::const_iterator;

  // The special members and the small inline ones are defined below, once
  // `DictEntry` is complete (a dictionary holds values, which hold dictionaries).
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  // Entries in the given order; a repeated key keeps its first position and
  // the last value, as `insert` does.
  Dictionary(std::initializer_list<DictEntry> entries);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  [[nodiscard]] iterator begin();
  [[nodiscard]] iterator end();
  [[nodiscard]] const std::vector<DictEntry>& entries() const { return entries_; }

  // The value under `key`, or nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets `key` to `value`. A new key goes last; an existing key keeps its
  // position and gets the new value. Returns true when the key was new.
  bool insert(std::string key, Value value);
  // Removes `key` (the others keep their order). Returns true when it was there.
  bool erase(std::string_view key);
  void reserve(std::size_t n);
  void clear();

  // Equal when both hold the same keys with equal values in the same order.
  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  friend struct detail::DictionaryBuilder;
  std::vector<DictEntry> entries_;
};

class Value {
 public:
  using Storage = std::variant<bool, Integer, double, std::string, Bytes, Date, Uid, Array, Dictionary>;

  // The boolean false.
  Value() = default;
  template <std::same_as<bool> B>
  Value(B b) : v_(std::in_place_type<bool>, b) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : v_(std::in_place_type<Integer>, Integer(i)) {}            // NOLINT(google-explicit-constructor)
  Value(Integer i) : v_(i) {}                                            // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                                             // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}                             // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}  // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}       // NOLINT(google-explicit-constructor)
  Value(Bytes b) : v_(std::move(b)) {}                                   // NOLINT(google-explicit-constructor)
  Value(Date d) : v_(d) {}                                               // NOLINT(google-explicit-constructor)
  Value(Uid u) : v_(u) {}                                                // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}                                   // NOLINT(google-explicit-constructor)
  Value(Dictionary d) : v_(std::move(d)) {}                              // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Storage& storage() const { return v_; }
  [[nodiscard]] Storage& storage() { return v_; }

  // Each accessor answers only for its own kind (no conversions between
  // kinds: an integer is not a real, a string "1" is not an integer).
  [[nodiscard]] std::optional<bool> as_bool() const;
  [[nodiscard]] const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  // An integer that fits int64 / uint64.
  [[nodiscard]] std::optional<std::int64_t> as_int() const;
  [[nodiscard]] std::optional<std::uint64_t> as_uint() const;
  [[nodiscard]] std::optional<double> as_real() const;
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const Bytes* as_data() const { return std::get_if<Bytes>(&v_); }
  [[nodiscard]] std::optional<Date> as_date() const;
  [[nodiscard]] std::optional<Uid> as_uid() const;
  [[nodiscard]] const Array* as_array() const { return std::get_if<Array>(&v_); }
  [[nodiscard]] Array* as_array() { return std::get_if<Array>(&v_); }
  [[nodiscard]] const Dictionary* as_dict() const { return std::get_if<Dictionary>(&v_); }
  [[nodiscard]] Dictionary* as_dict() { return std::get_if<Dictionary>(&v_); }

  // The entry under `key` when this is a dictionary that has it, else nullptr.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);

  // Same kind and equal contents (reals compare as doubles: NaN != NaN).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

struct DictEntry {
  std::string key;
  Value value;
  friend bool operator==(const DictEntry&, const DictEntry&) = default;
};

inline Dictionary::Dictionary() = default;
inline Dictionary::~Dictionary() = default;
inline Dictionary::Dictionary(const Dictionary&) = default;
inline Dictionary::Dictionary(Dictionary&&) noexcept = default;
inline Dictionary& Dictionary::operator=(const Dictionary&) = default;
inline Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
inline std::size_t Dictionary::size() const {
  return entries_.size();
}
inline bool Dictionary::empty() const {
  return entries_.empty();
}
inline Dictionary::const_iterator Dictionary::begin() const {
  return entries_.begin();
}
inline Dictionary::const_iterator Dictionary::end() const {
  return entries_.end();
}
inline Dictionary::iterator Dictionary::begin() {
  return entries_.begin();
}
inline Dictionary::iterator Dictionary::end() {
  return entries_.end();
}
inline void Dictionary::clear() {
  entries_.clear();
}

// A readable, indented rendering for logs and debug texts: one entry per line,
// strings quoted, data shown only by its length ("<16 bytes>") so log lines
// never carry keys or certificates.
[[nodiscard]] std::string debug_text(const Value& value);
// The same, with the string values of the dictionary entries whose key is one
// of `hidden_keys` shown only by their length as well: values that identify a
// computer or a person stay out of log lines.
[[nodiscard]] std::string debug_text(const Value& value, std::span<const std::string_view> hidden_keys);

}  // namespace platform::plist

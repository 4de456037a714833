// The strict JSON reader every document reader of the app goes through.
//
// nlohmann's plain `json::parse` keeps one of two members with the same name
// without a word, so a tampered or hand-edited file could say two things at
// once. `parse` builds the document through the SAX interface instead and
// refuses a repeated member name in any object, at any depth, as well as
// anything but white space after the value, a byte order mark, comments,
// invalid UTF-8, documents nested too deep and documents too large.
//
// On top of it, `Node` and `Record` read typed members with the rules all
// our documents share:
//   - members are matched by exact, case-sensitive name; unknown ones are
//     skipped;
//   - a record may also be written as an array of its members in declared
//     order (trailing optional members may be left out);
//   - integers must be written as integers (1.0 is not one), are refused
//     when negative for unsigned kinds and when out of range for the kind;
//   - a floating-point member accepts any JSON number.
//
//   auto doc = json::parse(text);
//   if (!doc) return std::unexpected(doc.error());
//   auto rec = json::Node(*doc).record("struct Settings");
//   if (!rec) ...
//   auto v = rec->required<std::uint8_t>("v");
//   auto enabled = rec->or_default<bool>("enabled", true);
//   auto note = rec->optional<std::string>("note");   // absent or null: none
//   if (auto done = rec->finish(); !done) ...          // array form: nothing left over
//
// Errors name where the fault sits (a path such as `packs[2].bounds`) and
// what was expected, with a fixed message; they never quote a value of the
// document, which may hold secrets. No function here throws.
//
// Lifetime: a `Node` or `Record` points into the `Value` it was made from,
// which must outlive it. Nothing here is shared between threads; distinct
// documents may be read on distinct threads.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

using Value = nlohmann::json;

class Error {
 public:
  enum class Kind : std::uint8_t {
    syntax,           // not JSON: bad token, invalid UTF-8, trailing bytes, empty input
    too_large,        // the text is longer than the size cap
    too_deep,         // arrays and objects nest deeper than the depth cap
    duplicate_field,  // an object names the same member twice
    missing_field,    // a required member is absent
    invalid_type,     // a value of another JSON type than the one expected
    invalid_value,    // right type, but not allowed: negative or out of range
    invalid_length,   // an array with too few or too many elements
  };

  Kind kind = Kind::syntax;
  // Where: "" for the document itself, else members and indices such as
  // `packs[2].bounds`. Names longer than a short cap or with unusual
  // characters are shortened and escaped.
  std::string path;
  // What was expected, for type, value and length errors: "u8", "a string",
  // "struct RemoteTiles", ...
  std::string expected;
  // Byte offset in the text, for syntax errors.
  std::size_t offset = 0;

  // The fixed text of the kind: "duplicate field", "missing field", ...
  [[nodiscard]] std::string_view message() const;
  // The message with its context, for logs and error reports:
  // "invalid type at packs[0].bytes, expected u64".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const Error&, const Error&) = default;
};

struct Limits {
  // Larger texts are refused before parsing. A parsed document takes several
  // times its text in memory, so the default bounds what a hostile peer can
  // make us allocate; it covers every document the app reads (the largest,
  // the road pack catalogue, is refused above 4 MiB anyway).
  std::size_t max_bytes = 4 * 1024 * 1024;
  // Our documents nest at most about six levels; the cap keeps deeply nested
  // input from costing stack or time anywhere downstream.
  std::size_t max_depth = 64;
};

// Parses one whole JSON text strictly (see the top of this file).
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text, const Limits& limits = {});

class Record;

namespace detail {
template <typename T>
struct is_std_vector : std::false_type {};
template <typename T>
struct is_std_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_std_array : std::false_type {};
template <typename T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <typename T>
inline constexpr bool is_integer_kind = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

// "u8", "i64", ...: the names the error texts use for integer kinds.
template <typename T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Reads an integer within [min, max]; the result fits any integer kind whose
// range is [min, max].
std::expected<std::int64_t, Error> read_signed(const Value& v, const std::string& path, std::int64_t min,
                                               std::int64_t max, std::string_view name);
std::expected<std::uint64_t, Error> read_unsigned(const Value& v, const std::string& path, std::uint64_t max,
                                                  std::string_view name);
}  // namespace detail

// One value of a parsed document together with its path, for error texts.
class Node {
 public:
  // The document root; `value` must outlive the node.
  explicit Node(const Value& value) : value_(&value) {}
  Node(const Value& value, std::string path) : value_(&value), path_(std::move(path)) {}

  [[nodiscard]] const Value& value() const { return *value_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool is_null() const { return value_->is_null(); }

  // The value as T. T is one of: std::string, bool, double (any number),
  // an integer kind (std::uint8_t … std::int64_t: a JSON integer within its
  // range), std::vector<U> or std::array<U, N> of such (an array of exactly
  // N elements), or Node (the value as it is).
  template <typename T>
  [[nodiscard]] std::expected<T, Error> as() const;

  // The elements of an array, in order.
  [[nodiscard]] std::expected<std::vector<Node>, Error> elements() const;
  // The members of an object used as a map (names chosen by the writer, such
  // as day keys), in ascending name order.
  [[nodiscard]] std::expected<std::vector<std::pair<std::string_view, Node>>, Error> members() const;
  // The name of an enumeration value: a string ("walking"), or the
  // equivalent single-key object whose one member is null
  // ({"walking": null}). Whether the name is one of the enumeration's is the
  // caller's to check. Anything else is an error: another type (expecting
  // "a string"), an object with no or several members, or a member that is
  // not null (expecting "null"). The name lives in the document.
  [[nodiscard]] std::expected<std::string_view, Error> enum_name() const;
  // Opens the value as the record `name` (e.g. "struct Published"): an object
  // or an array of its members in declared order. Anything else is an
  // invalid_type error expecting `name`.
  [[nodiscard]] std::expected<Record, Error> record(std::string_view name) const;

  // An error at this node, for checks the caller makes itself (an unknown
  // enumeration text: `node.error(Error::Kind::invalid_value, "city or country")`).
  [[nodiscard]] Error error(Error::Kind kind, std::string_view expected) const;

  // The path of a member or element of this node.
  [[nodiscard]] std::string member_path(std::string_view key) const;
  [[nodiscard]] std::string element_path(std::size_t index) const;

 private:
  const Value* value_;
  std::string path_;
};

// Reads the members of one record in declared order. In the object form each
// member is looked up by name; in the array form the n-th read takes the n-th
// element, so read every member the record declares, in order, and call
// `finish` at the end.
class Record {
 public:
  // A required member: absent (or, in the array form, past the end) is an
  // error, and so is null unless T is Node.
  template <typename T>
  [[nodiscard]] std::expected<T, Error> required(std::string_view key);
  // An optional member: absent or null gives none.
  template <typename T>
  [[nodiscard]] std::expected<std::optional<T>, Error> optional(std::string_view key);
  // A member with a default: absent gives `fallback`; null is a type error.
  template <typename T>
  [[nodiscard]] std::expected<T, Error> or_default(std::string_view key, T fallback);

  // A member as it is given, null included: none only when absent. For
  // members that may be left out but must not be null when given, which
  // `optional` cannot tell apart.
  [[nodiscard]] std::optional<Node> present(std::string_view key) { return next(key); }

  // In the array form, refuses elements beyond the members read.
  [[nodiscard]] std::expected<void, Error> finish() const;

  [[nodiscard]] const Node& node() const { return node_; }

 private:
  friend class Node;
  Record(Node node, std::string_view name) : node_(std::move(node)), name_(name) {}

  // The member's node, or none when absent; advances the array position.
  std::optional<Node> next(std::string_view key);
  Error missing(std::string_view key) const;

  Node node_;
  std::string name_;
  std::size_t position_ = 0;  // array form: members read so far
};

// ---------------------------------------------------------------------------

template <typename T>
std::expected<T, Error> Node::as() const {
  if constexpr (std::same_as<T, Node>) {
    return *this;
  } else if constexpr (std::same_as<T, std::string>) {
    if (const auto* s = value_->get_ptr<const std::string*>()) return *s;
    return std::unexpected(error(Error::Kind::invalid_type, "a string"));
  } else if constexpr (std::same_as<T, bool>) {
    if (const auto* b = value_->get_ptr<const bool*>()) return *b;
    return std::unexpected(error(Error::Kind::invalid_type, "a boolean"));
  } else if constexpr (std::same_as<T, double>) {
    if (!value_->is_number()) return std::unexpected(error(Error::Kind::invalid_type, "f64"));
    return value_->template get<double>();
  } else if constexpr (detail::is_integer_kind<T> && std::is_signed_v<T>) {
    auto v = detail::read_signed(*value_, path_, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (detail::is_integer_kind<T>) {
    auto v = detail::read_unsigned(*value_, path_, std::numeric_limits<T>::max(), detail::integer_name<T>());
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (detail::is_std_vector<T>::value) {
    auto items = elements();
    if (!items) return std::unexpected(std::move(items.error()));
    T out;
    out.reserve(items->size());
    for (const auto& item : *items) {
      auto v = item.template as<typename T::value_type>();
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (detail::is_std_array<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    auto items = elements();
    if (!items) return std::unexpected(std::move(items.error()));
    if (items->size() != n) {
      return std::unexpected(error(Error::Kind::invalid_length, "an array of length " + std::to_string(n)));
    }
    T out{};
    for (std::size_t i = 0; i < n; ++i) {
      auto v = (*items)[i].template as<typename T::value_type>();
      if (!v) return std::unexpected(std::move(v.error()));
      out[i] = std::move(*v);
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "json::Node::as: unsupported type");
  }
}

template <typename T>
std::expected<T, Error> Record::required(std::string_view key) {
  auto member = next(key);
  if (!member) return std::unexpected(missing(key));
  return member->template as<T>();
}

template <typename T>
std::expected<std::optional<T>, Error> Record::optional(std::string_view key) {
  auto member = next(key);
  if (!member || member->is_null()) return std::optional<T>{};
  auto v = member->template as<T>();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>{std::move(*v)};
}

template <typename T>
std::expected<T, Error> Record::or_default(std::string_view key, T fallback) {
  auto member = next(key);
  if (!member) return fallback;
  return member->template as<T>();
}

}  // namespace platform::json

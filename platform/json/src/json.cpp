#include "platform/json/json.hpp"

#include <exception>
#include <new>

#include <fmt/format.h>

namespace platform::json {

namespace {

// Member names are part of paths in error texts. They come from the
// document, so a hostile one could be huge or hold control characters:
// keep short plain names as they are and escape and shorten the rest.
constexpr std::size_t kMaxNameInPath = 64;

bool plain_name(std::string_view key) {
  if (key.empty() || key.size() > kMaxNameInPath) return false;
  for (unsigned char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_member(std::string& path, std::string_view key) {
  if (plain_name(key)) {
    if (!path.empty()) path += '.';
    path += key;
    return;
  }
  path += "[\"";
  auto shown = key.substr(0, kMaxNameInPath);
  for (unsigned char c : shown) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      path += static_cast<char>(c);
    } else {
      path += fmt::format("\\x{:02x}", c);
    }
  }
  if (key.size() > shown.size()) path += "...";
  path += "\"]";
}

void append_index(std::string& path, std::size_t index) {
  path += fmt::format("[{}]", index);
}

// Builds the document from SAX events, like nlohmann's own DOM builder, but
// refuses a member name already present in the object being built and
// nesting deeper than the cap. Returning false from an event stops the
// parser; the reason is kept in `error`.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  StrictBuilder(Value& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  std::optional<Error> error;

  bool null() { return put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(Value(v)) != nullptr; }
  bool string(string_t& v) { return put(Value(std::move(v))) != nullptr; }
  // Only binary input formats produce these; JSON text never does.
  bool binary(binary_t& /*v*/) { return fail(Error::Kind::syntax, {}); }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Value& object = *stack_.back().container;
    if (object.contains(k)) {
      std::string path = current_path();
      append_member(path, k);
      error = Error{Error::Kind::duplicate_field, std::move(path), {}, 0};
      return false;
    }
    pending_ = &object[k];
    stack_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& /*ex*/) {
    // The token and the exception text quote the input; keep only where.
    // nlohmann counts the position from 1 after reading the bad character.
    if (!error) error = Error{Error::Kind::syntax, {}, {}, position > 0 ? position - 1 : 0};
    return false;
  }

 private:
  struct Level {
    Value* container;
    std::string key;  // objects: the member being read, for paths
  };

  // Stores a value where the parser stands and returns it.
  Value* put(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back().container;
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool open(Value&& container) {
    if (stack_.size() >= max_depth_) return fail(Error::Kind::too_deep, {});
    Value* placed = put(std::move(container));
    stack_.push_back(Level{placed, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fail(Error::Kind kind, std::string expected) {
    error = Error{kind, current_path(), std::move(expected), 0};
    return false;
  }

  // The path of the value being read: each open container contributes the
  // member or element under which the next one sits.
  std::string current_path() const {
    std::string path;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const Value& c = *stack_[i].container;
      bool innermost = i + 1 == stack_.size();
      if (c.is_array()) {
        if (!innermost) append_index(path, c.size() - 1);
      } else if (!innermost) {
        append_member(path, stack_[i].key);
      }
    }
    return path;
  }

  Value& root_;
  std::size_t max_depth_;
  std::vector<Level> stack_;
  Value* pending_ = nullptr;  // the object member awaiting its value
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::string_view Error::message() const {
  switch (kind) {
    case Kind::syntax: return "not valid JSON";
    case Kind::too_large: return "document too large";
    case Kind::too_deep: return "document nested too deep";
    case Kind::duplicate_field: return "duplicate field";
    case Kind::missing_field: return "missing field";
    case Kind::invalid_type: return "invalid type";
    case Kind::invalid_value: return "invalid value";
    case Kind::invalid_length: return "invalid length";
  }
  return "invalid JSON document";
}

std::string Error::describe() const {
  std::string out(message());
  if (kind == Kind::syntax) {
    out += fmt::format(" at byte {}", offset);
    return out;
  }
  if (!path.empty()) {
    out += " at ";
    out += path;
  }
  if (!expected.empty()) {
    out += ", expected ";
    out += expected;
  }
  return out;
}

std::expected<Value, Error> parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) return std::unexpected(Error{Error::Kind::too_large, {}, {}, 0});
  // nlohmann skips a leading byte order mark; JSON texts must not carry one
  // and nothing we read is written with one, so it is an error like any
  // other stray byte.
  if (text.starts_with(kBom)) return std::unexpected(Error{Error::Kind::syntax, {}, {}, 0});
  // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0x"
  // would pass as "{}". A NUL is never valid in a JSON text (inside strings
  // it must be escaped), so refuse it where it stands.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(Error{Error::Kind::syntax, {}, {}, nul});
  }
  Value root;
  StrictBuilder builder(root, limits.max_depth);
  try {
    bool ok = Value::sax_parse(text, &builder, Value::input_format_t::json, /*strict=*/true,
                               /*ignore_comments=*/false);
    if (ok) return root;
    if (builder.error) return std::unexpected(std::move(*builder.error));
    return std::unexpected(Error{Error::Kind::syntax, {}, {}, 0});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error{Error::Kind::too_large, {}, {}, 0});
  } catch (const std::exception&) {
    // The SAX parser reports through parse_error rather than throwing; this
    // only guards the boundary.
    return std::unexpected(Error{Error::Kind::syntax, {}, {}, 0});
  }
}

namespace detail {

std::expected<std::int64_t, Error> read_signed(const Value& v, const std::string& path, std::int64_t min,
                                               std::int64_t max, std::string_view name) {
  // nlohmann keeps non-negative integers as unsigned and negative ones as
  // signed; anything with a fraction, an exponent or beyond 64 bits is a
  // float, which an integer member refuses outright.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max))
      return std::unexpected(Error{Error::Kind::invalid_value, path, std::string(name), 0});
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return std::unexpected(Error{Error::Kind::invalid_value, path, std::string(name), 0});
    return i;
  }
  return std::unexpected(Error{Error::Kind::invalid_type, path, std::string(name), 0});
}

std::expected<std::uint64_t, Error> read_unsigned(const Value& v, const std::string& path, std::uint64_t max,
                                                  std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return std::unexpected(Error{Error::Kind::invalid_value, path, std::string(name), 0});
    return u;
  }
  if (v.is_number_integer()) {
    // Only negative integers are stored as signed; "-0" reads as 0.
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::unexpected(Error{Error::Kind::invalid_value, path, std::string(name), 0});
    return static_cast<std::uint64_t>(i);
  }
  return std::unexpected(Error{Error::Kind::invalid_type, path, std::string(name), 0});
}

}  // namespace detail

Error Node::error(Error::Kind kind, std::string_view expected) const {
  return Error{kind, path_, std::string(expected), 0};
}

std::string Node::member_path(std::string_view key) const {
  std::string p = path_;
  append_member(p, key);
  return p;
}

std::string Node::element_path(std::size_t index) const {
  std::string p = path_;
  append_index(p, index);
  return p;
}

std::expected<std::vector<Node>, Error> Node::elements() const {
  if (!value_->is_array()) return std::unexpected(error(Error::Kind::invalid_type, "a sequence"));
  std::vector<Node> out;
  out.reserve(value_->size());
  for (std::size_t i = 0; i < value_->size(); ++i) out.emplace_back((*value_)[i], element_path(i));
  return out;
}

std::expected<std::vector<std::pair<std::string_view, Node>>, Error> Node::members() const {
  if (!value_->is_object()) return std::unexpected(error(Error::Kind::invalid_type, "a map"));
  std::vector<std::pair<std::string_view, Node>> out;
  out.reserve(value_->size());
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    // key() is the map's own key, which lives as long as the document.
    const std::string& key = it.key();
    out.emplace_back(std::string_view(key), Node(*it, member_path(key)));
  }
  return out;
}

std::expected<std::string_view, Error> Node::enum_name() const {
  if (const auto* s = value_->get_ptr<const std::string*>()) return std::string_view(*s);
  if (!value_->is_object()) return std::unexpected(error(Error::Kind::invalid_type, "a string"));
  if (value_->size() != 1) return std::unexpected(error(Error::Kind::invalid_value, "an object with a single key"));
  const auto member = value_->begin();
  // A name stands for a value that carries nothing, so its member is null.
  if (!member->is_null()) {
    return std::unexpected(Error{Error::Kind::invalid_type, member_path(member.key()), "null", 0});
  }
  return std::string_view(member.key());
}

std::expected<Record, Error> Node::record(std::string_view name) const {
  if (!value_->is_object() && !value_->is_array()) return std::unexpected(error(Error::Kind::invalid_type, name));
  return Record(*this, name);
}

std::optional<Node> Record::next(std::string_view key) {
  const Value& v = node_.value();
  if (v.is_array()) {
    std::size_t at = position_++;
    if (at >= v.size()) return std::nullopt;
    return Node(v[at], node_.element_path(at));
  }
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return Node(*it, node_.member_path(key));
}

Error Record::missing(std::string_view key) const {
  if (node_.value().is_array()) return node_.error(Error::Kind::invalid_length, name_);
  return Error{Error::Kind::missing_field, node_.member_path(key), {}, 0};
}

std::expected<void, Error> Record::finish() const {
  const Value& v = node_.value();
  if (v.is_array() && v.size() > position_) return std::unexpected(node_.error(Error::Kind::invalid_length, name_));
  return {};
}

}  // namespace platform::json

/*
 * Translates property-list values to and from the NSKeyedArchiver layout, a flat "$objects" list
 * whose entries refer to each other by index. Encoding walks the value depth first and appends
 * children before the container that refers to them, passing one growing list through the
 * recursion. Decoding starts from the UID under "$top" and rebuilds the tree by following indexes,
 * while a record of the current path and running totals turn cycles and oversized expansions into
 * errors. Failures travel as ConverterError values through std::expected.
 */
#include "keyed_archive/keyed_archive.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/plist.hpp"
#include "platform/text/quoted.hpp"

namespace keyed_archive {

using platform::Bytes;
using platform::ByteSpan;
using platform::plist::DictEntry;
using platform::plist::Kind;

// Which payload is read depends on the kind: two texts, one text, the number, or nothing. Inside
// the member functions Kind names the error's own enumeration, which hides the property-list Kind
// imported above.
std::string ConverterError::message() const {
  switch (kind_) {
    case Kind::PlistError: return fmt::format("Plist error: {}", text_);
    case Kind::WrongValueType: return fmt::format("Expected '{}' key to be a type of '{}'", text_, text2_);
    case Kind::MissingHeaderKey: return fmt::format("Missing '{}' header key", text_);
    case Kind::UnsupportedArchiver: return "Unsupported archiver. Only 'NSKeyedArchiver' is supported";
    case Kind::UnsupportedArchiverVersion: return "Unsupported archiver version. Only '100000' is supported";
    case Kind::InvalidObjectReference:
      return fmt::format("Invalid object reference ({}). The data may be corrupt.", number_);
    case Kind::InvalidObjectEncoding:
      return fmt::format("Invalid object encoding ({}). The data may be corrupt.", number_);
    case Kind::InvalidClassReference:
      return fmt::format("Invalid class reference ({}). The data may be corrupt.", text_);
    case Kind::ExpectedUIDValue: return fmt::format("Expected uid value for key {}", text_);
  }
  return "keyed archive error";
}

std::string ConverterError::debug() const {
  switch (kind_) {
    case Kind::PlistError: return fmt::format("PlistError({})", platform::text::quoted(text_));
    case Kind::WrongValueType:
      return fmt::format("WrongValueType({}, {})", platform::text::quoted(text_), platform::text::quoted(text2_));
    case Kind::MissingHeaderKey: return fmt::format("MissingHeaderKey({})", platform::text::quoted(text_));
    case Kind::UnsupportedArchiver: return "UnsupportedArchiver";
    case Kind::UnsupportedArchiverVersion: return "UnsupportedArchiverVersion";
    case Kind::InvalidObjectReference: return fmt::format("InvalidObjectReference({})", number_);
    case Kind::InvalidObjectEncoding: return fmt::format("InvalidObjectEncoding({})", number_);
    case Kind::InvalidClassReference: return fmt::format("InvalidClassReference({})", platform::text::quoted(text_));
    case Kind::ExpectedUIDValue: return fmt::format("ExpectedUIDValue({})", platform::text::quoted(text_));
  }
  return "ConverterError";
}

// --- encoding -------------------------------------------------------------

namespace {

constexpr std::string_view kNull = "$null";

// The encoder only appends, so a returned index stays valid: pushed onto a list of three, a value
// gets Uid{3}.
Uid append(Array& objects, Value v) {
  objects.push_back(std::move(v));
  return Uid{objects.size() - 1};
}

}  // namespace

// Finds or adds the entry that describes a class, so containers of one class share it. The search
// is linear over the whole list and runs once per encoded container. Only the first name in
// "$classes" is compared.
Uid create_class_reference(std::string_view class_name, Array& objects) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto* classes = objects[i].find("$classes");
    if (!classes || !classes->as_array() || classes->as_array()->empty()) continue;
    const auto* first = classes->as_array()->front().as_string();
    if (first && *first == class_name) return Uid{i};
  }
  Dictionary entry;
  entry.insert("$classes", Array{Value(class_name)});
  entry.insert("$classname", Value(class_name));
  return append(objects, std::move(entry));
}

// Keys go through encode_object like values and take slots of their own. Encoding pair by pair
// keeps NS.keys[i] and NS.objects[i] together. For {"a": 1} on a fresh list the slots are 1 for
// "a", 2 for the number, 3 for the class and 4 for the dictionary, whose UID is returned.
std::expected<Uid, ConverterError> encode_dictionary(const Dictionary& dictionary, Array& objects) {
  Array keys;
  Array values;
  keys.reserve(dictionary.size());
  values.reserve(dictionary.size());
  for (const auto& e : dictionary) {
    auto k = encode_object(Value(e.key), objects);
    if (!k) return k;
    auto v = encode_object(e.value, objects);
    if (!v) return v;
    keys.emplace_back(*k);
    values.emplace_back(*v);
  }
  const Uid cls = create_class_reference("NSDictionary", objects);
  Dictionary object;
  object.insert("$class", cls);
  object.insert("NS.keys", std::move(keys));
  object.insert("NS.objects", std::move(values));
  return append(objects, std::move(object));
}

// Requires slot 0 of objects to hold "$null" already, because null is returned as Uid{0} without
// looking. On error the list keeps whatever was appended so far, so the caller must discard it.
std::expected<Uid, ConverterError> encode_object(const Value& value, Array& objects) {
  switch (value.kind()) {
    case Kind::string:
      if (*value.as_string() == kNull) return Uid{0};
      return append(objects, value);
    case Kind::boolean:
    case Kind::integer:
    case Kind::real:
    case Kind::data:
    case Kind::date:
      // Stored as themselves; equal values are not shared.
      return append(objects, value);
    case Kind::array: {
      Array uids;
      uids.reserve(value.as_array()->size());
      for (const auto& element : *value.as_array()) {
        auto uid = encode_object(element, objects);
        if (!uid) return uid;
        uids.emplace_back(*uid);
      }
      const Uid cls = create_class_reference("NSArray", objects);
      Dictionary object;
      object.insert("$class", cls);
      object.insert("NS.objects", std::move(uids));
      return append(objects, std::move(object));
    }
    case Kind::dictionary: return encode_dictionary(*value.as_dict(), objects);
    // A UID has meaning only as an index within one archive, so a value containing one is refused
    // at any nesting depth. The 0 in the error is a fixed number, not the position of the UID.
    case Kind::uid: break;
  }
  return std::unexpected(ConverterError::invalid_object_encoding(0));
}

std::expected<Value, ConverterError> encode(const Value& value) {
  // Seeds slot 0 before any encoding, which the Uid{0} shortcut in encode_object depends on.
  Array objects{Value(kNull)};
  Dictionary archive;
  archive.insert("$archiver", "NSKeyedArchiver");
  archive.insert("$version", 100000);
  auto root = encode_object(value, objects);
  if (!root) return std::unexpected(root.error());
  archive.insert("$top", Dictionary{{"root", *root}});
  archive.insert("$objects", std::move(objects));
  return archive;
}

std::expected<void, ConverterError> encode_to_bytes(const Value& value, Bytes& out) {
  auto archive = encode(value);
  if (!archive) return std::unexpected(archive.error());
  // The writer refuses only text that is not UTF-8 (and nesting deeper than
  // any value this system builds); report it rather than abort.
  auto written = platform::plist::write_binary(*archive, out);
  if (!written) return std::unexpected(ConverterError::plist_error(written.error().describe()));
  return {};
}

std::expected<Bytes, ConverterError> encode_to_bytes(const Value& value) {
  Bytes out;
  out.reserve(8192);
  auto r = encode_to_bytes(value, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

// --- decoding -------------------------------------------------------------

std::string key_text(const Value& key) {
  // Decoded dictionary keys are text, so keys of different types can meet: integer 2 and real 2.0
  // both give "2".
  if (const auto* s = key.as_string()) return *s;
  if (const auto* i = key.as_integer()) return i->to_string();
  if (auto r = key.as_real()) {
    // Shortest text that reads back to the same number, in plain decimal:
    // 1e21 is "1000000000000000000000", 2.0 is "2".
    if (std::isnan(*r)) return "NaN";
    if (std::isinf(*r)) return *r < 0 ? "-inf" : "inf";
    // Holds any finite double in fixed notation: the smallest magnitudes need about 327 characters
    // (sign, "0." and 324 decimals), the largest only 309 digits and a sign.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *r, std::chars_format::fixed);
    if (ec == std::errc{}) return std::string(buf, end);
  }
  return platform::plist::debug_text(key);
}

namespace {

std::unexpected<ConverterError> bad_encoding(std::uint64_t n) {
  return std::unexpected(ConverterError::invalid_object_encoding(n));
}
std::unexpected<ConverterError> bad_reference(std::uint64_t n) {
  return std::unexpected(ConverterError::invalid_object_reference(n));
}

// One decoding: follows UIDs through the object list, refusing cycles and
// counting what it produces against the limits.
class Decoder {
 public:
  Decoder(const Array& objects, const DecodeLimits& limits)
      : objects_(objects), limits_(limits), on_path_(objects.size(), false) {}

  std::expected<Value, ConverterError> object(std::uint64_t index, std::size_t depth) {
    // An index past the list is an encoding error, while cycles and exceeded limits are reference
    // errors. The check must come before on_path_[index], which has exactly one flag per object.
    if (index >= objects_.size()) return bad_encoding(index);
    // An object that is already being decoded further up this path reaches
    // itself: a cycle. Shared objects that are not on the path are fine and
    // decode once per reference (bounded by the budget below).
    if (on_path_[index] || depth >= limits_.max_depth) return bad_reference(index);
    // Set only while this object is being expanded. Clearing it afterwards, on failure too, lets a
    // sibling refer to the same object: in an array of UIDs 3 and 3, the second visit finds the
    // flag clear.
    on_path_[index] = true;
    auto result = object_at(index, depth);
    on_path_[index] = false;
    return result;
  }

 private:
  // Counts a value about to be produced (a copy of `v`, with everything in it).
  bool charge(const Value& v, std::size_t depth = 0) {
    // Runs before the copy is made, so a value over the limits is refused without being
    // duplicated. Depth starts at 0 for each copy, separately from the depth of the reference
    // path, and strings and data return before it is tested.
    if (++values_ > limits_.max_values) return false;
    if (const auto* s = v.as_string()) return add_bytes(s->size());
    if (const auto* d = v.as_data()) return add_bytes(d->size());
    if (depth > limits_.max_depth) return false;
    if (const auto* a = v.as_array()) {
      for (const auto& e : *a) {
        if (!charge(e, depth + 1)) return false;
      }
    } else if (const auto* d = v.as_dict()) {
      for (const auto& e : *d) {
        if (!add_bytes(e.key.size()) || !charge(e.value, depth + 1)) return false;
      }
    }
    return true;
  }
  bool add_bytes(std::size_t n) {
    payload_ += n;
    return payload_ <= limits_.max_payload_bytes;
  }

  // UIDs nested inside the copied value stay UIDs; nothing is followed here. The index names the
  // object that holds v, for the error.
  std::expected<Value, ConverterError> copy(std::uint64_t index, const Value& v) {
    if (!charge(v)) return bad_reference(index);
    return v;
  }

  // Gives an empty name when any step from "$class" to "$classname" is absent or of the wrong
  // type. An empty name matches none of the searches in object_at, so such a dictionary is
  // returned as archived.
  std::string class_name(const Dictionary& object) const {
    const auto* cls = object.find("$class");
    if (!cls) return {};
    auto uid = cls->as_uid();
    if (!uid || uid->value >= objects_.size()) return {};
    const auto* entry = objects_[uid->value].as_dict();
    if (!entry) return {};
    const auto* name = entry->find("$classname");
    if (!name || !name->as_string()) return {};
    return *name->as_string();
  }

  std::expected<Value, ConverterError> object_at(std::uint64_t index, std::size_t depth) {
    const Value& o = objects_[index];
    // An entry that is itself a UID is followed while this index stays marked, so two entries
    // pointing at each other end in an error instead of endless recursion.
    if (auto uid = o.as_uid()) return object(uid->value, depth + 1);
    // Null becomes an empty dictionary, but only as an entry of the object list; the text "$null"
    // written directly inside a plain array is copied as a string.
    if (const auto* s = o.as_string(); s && *s == kNull) {
      if (++values_ > limits_.max_values) return bad_reference(index);
      return Dictionary{};
    }
    if (const auto* a = o.as_array()) {
      if (++values_ > limits_.max_values) return bad_reference(index);
      Array out;
      for (const auto& element : *a) {
        if (auto uid = element.as_uid()) {
          auto v = object(uid->value, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        } else {
          auto v = copy(index, element);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
      }
      return out;
    }
    const auto* d = o.as_dict();
    if (!d) return copy(index, o);  // string, number, boolean, date, data

    // Classes are matched by substring, so NSMutableString takes the String branch, while NSDate
    // does not contain "Data" and reaches the last line. A String or Data object without a usable
    // payload continues to the later tests.
    const std::string name = class_name(*d);
    if (name.find("String") != std::string::npos) {
      if (const auto* v = d->find("NS.string"); v && v->as_string()) return copy(index, *v);
    }
    if (name.find("Data") != std::string::npos) {
      if (const auto* v = d->find("NS.data"); v && v->as_data()) return copy(index, *v);
    }
    if (name.find("Dictionary") != std::string::npos) return dictionary(index, *d, depth);
    if (name.find("Array") != std::string::npos || name.find("Set") != std::string::npos) {
      if (++values_ > limits_.max_values) return bad_reference(index);
      Array out;
      const auto* members = d->find("NS.objects");
      if (!members || !members->as_array()) return out;
      for (const auto& element : *members->as_array()) {
        auto uid = element.as_uid();
        // Unlike the plain-array case above, members that are not UIDs are dropped here.
        if (!uid) continue;
        auto v = object(uid->value, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    return copy(index, o);  // an unknown class: the archived dictionary as it is
  }

  std::expected<Value, ConverterError> dictionary(std::uint64_t index, const Dictionary& d, std::size_t depth) {
    if (++values_ > limits_.max_values) return bad_reference(index);
    Dictionary out;
    const auto* keys = d.find("NS.keys");
    const auto* values = d.find("NS.objects");
    if (!keys || !values || !keys->as_array() || !values->as_array()) return out;
    const auto& ks = *keys->as_array();
    const auto& vs = *values->as_array();
    // Unequal lists are cut to the shorter one: three keys and two objects give at most two
    // entries.
    const std::size_t n = std::min(ks.size(), vs.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto ku = ks[i].as_uid();
      auto vu = vs[i].as_uid();
      if (!ku || !vu) continue;
      auto key = object(ku->value, depth + 1);
      if (!key) return key;
      auto value = object(vu->value, depth + 1);
      if (!value) return value;
      // A later entry with the same key text replaces the value in place.
      if (out.insert(key_text(*key), std::move(*value)) && out.size() > limits_.max_dictionary_entries) {
        return bad_reference(index);
      }
    }
    return out;
  }

  // Both references must outlive the decoder, as they do in decode_object, where it lives for one
  // call.
  const Array& objects_;
  const DecodeLimits& limits_;
  std::vector<bool> on_path_;
  // Totals for the whole decode, never reduced: a shared object is charged again at each
  // reference, which is what bounds the expansion of a small archive.
  std::size_t values_ = 0;
  std::size_t payload_ = 0;
};

}  // namespace

std::expected<Value, ConverterError> decode_object(const Array& objects, std::uint64_t index,
                                                   const DecodeLimits& limits) {
  Decoder decoder(objects, limits);
  return decoder.object(index, 0);
}

std::expected<Value, ConverterError> decode_archive(const Value& archive, const DecodeLimits& limits) {
  // The numbers 0 to 3 tell which step failed: not a dictionary, no "$objects" array, no "$top"
  // dictionary, no root UID. "$archiver" and "$version" are not read.
  if (!archive.as_dict()) return bad_encoding(0);
  const auto* objects = archive.find("$objects");
  if (!objects || !objects->as_array()) return bad_encoding(1);
  const auto* top = archive.find("$top");
  if (!top || !top->as_dict()) return bad_encoding(2);
  const auto* root = top->find("root");
  if (!root || !root->as_uid()) return bad_encoding(3);
  return decode_object(*objects->as_array(), root->as_uid()->value, limits);
}

std::expected<Value, ConverterError> from_bytes(ByteSpan bytes, const DecodeLimits& limits) {
  auto value = platform::plist::parse(bytes);
  // Not a property list: the number is the offset where reading failed.
  if (!value) return bad_encoding(value.error().offset());
  return decode_archive(*value, limits);
}

}  // namespace keyed_archive

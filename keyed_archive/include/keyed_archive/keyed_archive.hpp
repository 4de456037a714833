// The keyed-archive codec: property-list values in Apple's NSKeyedArchiver
// layout, serialised as binary property lists.
//
// The instruments protocol carries selectors, arguments and replies this way.
// An archive is the dictionary {"$archiver": "NSKeyedArchiver", "$version":
// 100000, "$top": {"root": UID}, "$objects": [...]}; every UID is an index
// into "$objects", whose element 0 is "$null". Strings, numbers, booleans,
// dates and data are stored as themselves; arrays and dictionaries as
// NSArray / NSDictionary objects whose members are UIDs.
//
// Pure functions: no I/O, no shared state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace keyed_archive {

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Uid;
using platform::plist::Value;

// The codec's error, and the archive error the device side carries inside
// its instruments error. Encoding and decoding raise `InvalidObjectEncoding`
// (bad structure, an index outside "$objects", a UID value to archive) and
// `InvalidObjectReference` (a reference cycle, or an archive that would
// decode past the bounds of `DecodeLimits`); `PlistError` reports bytes that
// are not a readable property list, or a writer failure. The other variants
// complete the vocabulary and are not raised.
class ConverterError {
 public:
  enum class Kind : std::uint8_t {
    PlistError,        // text()
    WrongValueType,    // text() (key), text2() (expected type name)
    MissingHeaderKey,  // text() (key)
    UnsupportedArchiver,
    UnsupportedArchiverVersion,
    InvalidObjectReference,  // number()
    InvalidObjectEncoding,   // number()
    InvalidClassReference,   // text()
    ExpectedUIDValue,        // text() (key)
  };

  [[nodiscard]] static ConverterError invalid_object_encoding(std::uint64_t n) {
    return ConverterError(Kind::InvalidObjectEncoding, n);
  }
  [[nodiscard]] static ConverterError invalid_object_reference(std::uint64_t n) {
    return ConverterError(Kind::InvalidObjectReference, n);
  }
  [[nodiscard]] static ConverterError plist_error(std::string text) {
    return ConverterError(Kind::PlistError, std::move(text));
  }
  [[nodiscard]] static ConverterError wrong_value_type(std::string key, std::string expected) {
    ConverterError e(Kind::WrongValueType, std::move(key));
    e.text2_ = std::move(expected);
    return e;
  }
  // Kinds without payload.
  explicit ConverterError(Kind kind) : kind_(kind) {}
  // Kinds with one text payload (PlistError, MissingHeaderKey,
  // InvalidClassReference, ExpectedUIDValue).
  ConverterError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // InvalidObjectReference or InvalidObjectEncoding.
  ConverterError(Kind kind, std::uint64_t number) : kind_(kind), number_(number) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint64_t number() const { return number_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::string& text2() const { return text2_; }

  // "Invalid object encoding (9). The data may be corrupt."
  [[nodiscard]] std::string message() const;
  // The kind's name with its payload: "InvalidObjectEncoding(9)".
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ConverterError&, const ConverterError&) = default;

 private:
  Kind kind_;
  std::uint64_t number_ = 0;
  std::string text_;
  std::string text2_;
};

// Bounds of one decoding. An archive is a graph: objects may be shared and
// each reference produces a copy, so a small archive could otherwise expand
// without limit. Cycles are refused outright.
struct DecodeLimits {
  // Nesting of archived objects along one path of references.
  std::size_t max_depth = 128;
  // Values produced by one decoding, scalars and containers alike.
  std::size_t max_values = std::size_t{1} << 18;
  // String and data bytes produced by one decoding.
  std::size_t max_payload_bytes = std::size_t{32} << 20;
  // Entries of one decoded dictionary. The value type's dictionary inserts
  // with a linear lookup, so this keeps a hostile dictionary from costing
  // quadratic time; instruments replies hold a few dozen entries.
  std::size_t max_dictionary_entries = 8192;
};

// Archives `value` and serialises the archive as a binary property list.
[[nodiscard]] std::expected<platform::Bytes, ConverterError> encode_to_bytes(const Value& value);
// As above, appending to a buffer the caller owns.
[[nodiscard]] std::expected<void, ConverterError> encode_to_bytes(const Value& value, platform::Bytes& out);
// Builds the archive dictionary without serialising it.
[[nodiscard]] std::expected<Value, ConverterError> encode(const Value& value);
// Appends `value` and everything it holds to `objects`; returns its UID. A
// string "$null" is not stored (UID 0); a UID value cannot be archived.
[[nodiscard]] std::expected<Uid, ConverterError> encode_object(const Value& value, Array& objects);
[[nodiscard]] std::expected<Uid, ConverterError> encode_dictionary(const Dictionary& dictionary, Array& objects);
// The UID of the class entry for `class_name`, appended when none exists yet.
[[nodiscard]] Uid create_class_reference(std::string_view class_name, Array& objects);

// Reads archive bytes (binary or XML property list) back into a plain value.
[[nodiscard]] std::expected<Value, ConverterError> from_bytes(platform::ByteSpan bytes,
                                                              const DecodeLimits& limits = {});
// Decodes an archive dictionary.
[[nodiscard]] std::expected<Value, ConverterError> decode_archive(const Value& archive,
                                                                  const DecodeLimits& limits = {});
// Decodes the object at `index` of an object list.
[[nodiscard]] std::expected<Value, ConverterError> decode_object(const Array& objects, std::uint64_t index,
                                                                 const DecodeLimits& limits = {});

// The text a dictionary key of another kind than string decodes to: plain
// decimal for integers and reals (no exponent; "2" for 2.0), the value's
// debug text otherwise.
[[nodiscard]] std::string key_text(const Value& key);

}  // namespace keyed_archive

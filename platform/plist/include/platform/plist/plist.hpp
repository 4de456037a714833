// Property-list readers and writers: XML ("plist 1.0"), binary ("bplist00")
// and, for reading only, the OpenStep text form.
//
// All functions are pure and thread-safe (no shared state): bytes in, a value
// out, or a value in and bytes appended to a buffer the caller owns. Readers
// never allocate on the document's word alone: counts, lengths and offsets are
// checked against the bytes present and against `Limits` first.
#pragma once

#include <expected>

#include "platform/bytes/bytes.hpp"
#include "platform/plist/error.hpp"
#include "platform/plist/value.hpp"

namespace platform::plist {

enum class Format : std::uint8_t { xml, binary, openstep };

// The form of a document: binary when it begins with "bplist00"; XML when,
// after an optional UTF-8 byte-order mark and white space, it begins with
// "<?xml", "<!" or "<plist"; otherwise OpenStep text.
[[nodiscard]] Format detect_format(ByteSpan bytes);

// Reads a document of the detected form.
[[nodiscard]] std::expected<Value, Error> parse(ByteSpan bytes, const Limits& limits = {});

// XML: UTF-8 only. A DOCTYPE may name an external DTD, which is never
// fetched; an internal subset, entity declarations and entity references other
// than the five predefined ones are refused, and nothing is expanded beyond
// those and numeric character references. A dictionary of exactly one entry
// "CF$UID" holding an integer below 2^32 reads as a UID, as Apple's reader does.
[[nodiscard]] std::expected<Value, Error> parse_xml(ByteSpan bytes, const Limits& limits = {});

// Binary "bplist00". Objects referred to from several places are copied into
// each place; a container that reaches itself is refused (`cycle`).
[[nodiscard]] std::expected<Value, Error> parse_binary(ByteSpan bytes, const Limits& limits = {});

// OpenStep text: { key = value; }, ( a, b ), quoted and bare strings, <hex
// data>, comments. Every scalar reads as a string or data, as the form has no
// other scalar kinds.
[[nodiscard]] std::expected<Value, Error> parse_openstep(ByteSpan bytes, const Limits& limits = {});

// Appends an XML document: the XML declaration, the DOCTYPE line, <plist
// version="1.0">, then the value indented with one tab per level, dictionary
// keys in insertion order. Fails (`invalid_utf8`, `unencodable`,
// `depth_exceeded`) on a string that is not UTF-8 or holds a control character
// XML cannot carry, a date outside years 1..9999 or not finite, or nesting
// deeper than `limits.max_depth`; `out` is left as it was on failure.
[[nodiscard]] std::expected<void, Error> write_xml(const Value& value, Bytes& out, const Limits& limits = {});

// Appends a binary document: minimal integer, reference and offset sizes,
// non-ASCII strings as UTF-16BE, integers above INT64_MAX as 16-byte integers,
// no sharing of equal objects. Fails (`invalid_utf8`, `depth_exceeded`) as
// write_xml; `out` is left as it was on failure.
[[nodiscard]] std::expected<void, Error> write_binary(const Value& value, Bytes& out, const Limits& limits = {});

// Convenience forms of the writers into a fresh buffer.
[[nodiscard]] std::expected<Bytes, Error> to_xml(const Value& value);
[[nodiscard]] std::expected<Bytes, Error> to_binary(const Value& value);

}  // namespace platform::plist

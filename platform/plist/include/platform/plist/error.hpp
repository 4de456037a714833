// The one error type of the property-list reader and writers, and the limits
// the readers enforce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::plist {

// A reader or writer failure: what went wrong, where (byte offset into the
// document; 0 for writer failures) and a fixed text. The text is chosen from
// constants in the codec and never quotes the document: property lists carry
// pairing keys and certificates, and errors end up in logs and reports.
class Error {
 public:
  enum class Kind : std::uint8_t {
    truncated,         // the document ends inside a value, tag, table or trailer
    malformed,         // a syntax or structure fault
    unsupported,       // well-formed but not taken: binary null/set/fill, a foreign encoding
    forbidden_markup,  // a DTD internal subset, or an entity other than the predefined ones
    invalid_utf8,      // text that is not UTF-8 (or UTF-16 with a lone surrogate)
    invalid_value,     // a number, date, base64 or escape that does not make a value
    out_of_range,      // an integer, UID or date beyond what the value type or format holds
    duplicate_key,     // a dictionary names one key twice
    bad_reference,     // a binary offset or object reference outside the document
    cycle,             // a binary container that contains itself
    depth_exceeded,    // nesting deeper than the limit
    too_many_objects,  // more values than the limit
    too_large,         // a document or payload bigger than the limit
    unencodable,       // writer: a value this format cannot carry
  };

  // `message` must be a string literal (it is kept by view).
  constexpr Error(Kind kind, std::size_t offset, std::string_view message)
      : kind_(kind), offset_(offset), message_(message) {}

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr std::size_t offset() const { return offset_; }
  // The fixed text of this failure ("duplicate dictionary key", ...).
  [[nodiscard]] constexpr std::string_view message() const { return message_; }
  // "<message> at byte <offset>".
  [[nodiscard]] std::string describe() const;

  friend constexpr bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::size_t offset_;
  std::string_view message_;
};

[[nodiscard]] std::string_view kind_name(Error::Kind kind);

// Bounds every reader checks before it allocates. The defaults take any
// property list the device protocols or a disk-image build manifest produce,
// with a wide margin, and stop hostile documents well before memory runs out.
struct Limits {
  // Nesting of arrays and dictionaries; a container at top level is depth 1.
  // Readers and writers recurse once per level, so this also bounds the stack
  // (at 256 levels under 1 MiB even in a sanitizer build; threads have 8 MiB).
  std::size_t max_depth = 256;
  // Values produced by one read, scalars and containers alike.
  std::size_t max_objects = std::size_t{1} << 20;
  // Size of the document handed to a reader.
  std::size_t max_document_bytes = std::size_t{64} << 20;
  // String and data bytes produced by one read. A binary document may refer
  // to one large object many times; each reference produces a copy, so the
  // output is bounded separately from the input.
  std::size_t max_payload_bytes = std::size_t{256} << 20;
};

}  // namespace platform::plist

// Remote XPC: the value tree, the message wrapper and their byte encoding.
//
// Remote XPC messages travel inside HTTP/2 DATA frames: a 24-byte header
// (magic, flags, body length, message identifier) and an optional body that
// holds one tree of typed values. Everything here works on byte buffers in
// memory: no I/O, no logging, no shared state. Values are plain data, safe
// to move between threads; decoding and encoding are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corvex::xpc {

// Wire constants.
inline constexpr std::uint32_t kMessageMagic = 0x29B00B92;
inline constexpr std::uint32_t kBodyMagic = 0x42133742;
inline constexpr std::uint32_t kBodyVersion = 5;
inline constexpr std::size_t kMessageHeaderLength = 24;

// The largest body a message may announce. Discovery answers are a few tens
// of kilobytes; the cap keeps a caller that gathers DATA frames until a
// message is whole from buffering without end on a hostile length.
inline constexpr std::uint64_t kMaxBodyLength = 4u << 20;

// Arrays, dictionaries and file transfers nest at most this deep. Real trees
// are four or five levels; the bound keeps decoding off the end of the stack.
inline constexpr std::size_t kMaxDepth = 64;

// Entries of one dictionary. Property-list dictionaries, into which decoded
// trees are converted, insert with a linear lookup; the bound keeps a hostile
// dictionary from costing quadratic time. Discovery answers list a few
// hundred services at most.
inline constexpr std::size_t kMaxDictionaryEntries = 8192;

// Message flag bits, as the debug form names them.
namespace flags {
inline constexpr std::uint32_t always_set = 0x1;
inline constexpr std::uint32_t data = 0x100;
inline constexpr std::uint32_t wanting_reply = 0x10000;
inline constexpr std::uint32_t reply = 0x20000;
inline constexpr std::uint32_t init_handshake = 0x400000;
}  // namespace flags

// Wire tags, in the order of the variants of `XPCObject`.
enum class Tag : std::uint32_t {
  null = 0x1000,
  boolean = 0x2000,
  dictionary = 0xF000,
  array = 0xE000,
  double_ = 0x5000,
  int64 = 0x3000,
  uint64 = 0x4000,
  date = 0x7000,
  string = 0x9000,
  data = 0x8000,
  uuid = 0xA000,
  file_transfer = 0x1A000,
};

// The error of this encoding. `short_header`, `short_body` and
// `size_mismatch` carry (received, expected) byte counts; `body_too_large`
// carries (announced, cap); `unknown_xpc_type` the tag; `too_deep` the limit;
// `too_many_entries` (count, cap).
class FormatError {
 public:
  enum class Kind : std::uint8_t {
    short_header,            // message buffer under 24 bytes ("not enough bytes")
    malformed_xpc,           // wrong message magic
    size_mismatch,           // buffer shorter than 24 + announced body length
    body_too_large,          // announced body length above `kMaxBodyLength`
    short_body,              // body under 8 bytes ("not enough bytes")
    invalid_xpc_magic,       // wrong body magic
    unexpected_xpc_version,  // body version other than 5
    unknown_xpc_type,        // tag outside the table
    invalid_c_string,        // string or key without its NUL, with an inner NUL, or not UTF-8
    unexpected_eof,          // an object runs past the end of the body: read at first(), second() bytes wanted
    too_deep,                // nesting above `kMaxDepth`
    too_many_entries,        // a dictionary count above `kMaxDictionaryEntries`
  };

  [[nodiscard]] static FormatError make(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
    return FormatError(kind, a, b);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // received / announced / tag / limit, by kind (see above).
  [[nodiscard]] std::uint64_t first() const { return a_; }
  // expected / cap, by kind.
  [[nodiscard]] std::uint64_t second() const { return b_; }

  // True when the bytes so far are a prefix of a message that may still be
  // whole once more bytes arrive: the caller appends the next DATA payload
  // and decodes again. A complete message whose body is too short is not
  // incomplete: more bytes would never mend it.
  [[nodiscard]] bool incomplete() const { return kind_ == Kind::short_header || kind_ == Kind::size_mismatch; }

  // The text of the error with its payload: "unknown XPC type: 24576".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const FormatError&, const FormatError&) = default;

 private:
  FormatError(Kind kind, std::uint64_t a, std::uint64_t b) : kind_(kind), a_(a), b_(b) {}
  Kind kind_;
  std::uint64_t a_;
  std::uint64_t b_;
};

class XPCObject;
struct XPCDictionaryEntry;

// A dictionary that keeps insertion order. Inserting a key that is present
// replaces its value in place. Lookups are linear: the dictionaries this
// system builds are a handful of entries (the decoder indexes large ones).
class XPCDictionary {
 public:
  XPCDictionary();
  XPCDictionary(const XPCDictionary&);
  XPCDictionary(XPCDictionary&&) noexcept;
  XPCDictionary& operator=(const XPCDictionary&);
  XPCDictionary& operator=(XPCDictionary&&) noexcept;
  ~XPCDictionary();

  void insert(std::string key, XPCObject value);
  [[nodiscard]] const XPCObject* find(std::string_view key) const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const std::vector<XPCDictionaryEntry>& entries() const { return entries_; }
  [[nodiscard]] std::vector<XPCDictionaryEntry>& entries() { return entries_; }

  friend bool operator==(const XPCDictionary&, const XPCDictionary&);

 private:
  std::vector<XPCDictionaryEntry> entries_;
};

using XPCArray = std::vector<XPCObject>;

// Nanoseconds since 1970-01-01 00:00:00 UTC, as the wire holds them. Being
// unsigned, a date before the epoch cannot be built.
struct XPCDate {
  std::uint64_t nanos_since_epoch = 0;
  friend bool operator==(const XPCDate&, const XPCDate&) = default;
};

struct XPCUuid {
  std::array<std::uint8_t, 16> bytes{};
  // Lower-case hyphenated 8-4-4-4-12 form.
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const XPCUuid&, const XPCUuid&) = default;
};

struct XPCNull {
  friend bool operator==(const XPCNull&, const XPCNull&) = default;
};

// A file transfer: an identifier and one nested object that it owns.
class XPCFileTransfer {
 public:
  XPCFileTransfer(std::int64_t msg_id, XPCObject data);
  XPCFileTransfer(const XPCFileTransfer&);
  XPCFileTransfer(XPCFileTransfer&&) noexcept;
  XPCFileTransfer& operator=(const XPCFileTransfer&);
  XPCFileTransfer& operator=(XPCFileTransfer&&) noexcept;
  ~XPCFileTransfer();

  std::int64_t msg_id;
  [[nodiscard]] const XPCObject& data() const { return *data_; }

  friend bool operator==(const XPCFileTransfer&, const XPCFileTransfer&);

 private:
  std::unique_ptr<XPCObject> data_;
};

// One value of a remote XPC tree. The variant order is the wire order of the
// table of kinds: Null, Bool, Dictionary, Array, Double, Int64, UInt64, Date,
// String, Data, Uuid, FileTransfer.
class XPCObject {
 public:
  using Value = std::variant<XPCNull, bool, XPCDictionary, XPCArray, double, std::int64_t, std::uint64_t, XPCDate,
                             std::string, platform::Bytes, XPCUuid, XPCFileTransfer>;

  XPCObject() = default;
  XPCObject(XPCNull v) : value(v) {}
  XPCObject(bool v) : value(v) {}
  XPCObject(XPCDictionary v) : value(std::move(v)) {}
  XPCObject(XPCArray v) : value(std::move(v)) {}
  XPCObject(double v) : value(v) {}
  XPCObject(std::int64_t v) : value(v) {}
  XPCObject(std::uint64_t v) : value(v) {}
  XPCObject(XPCDate v) : value(v) {}
  XPCObject(std::string v) : value(std::move(v)) {}
  XPCObject(const char* v) : value(std::string(v)) {}
  XPCObject(platform::Bytes v) : value(std::move(v)) {}
  XPCObject(XPCUuid v) : value(v) {}
  XPCObject(XPCFileTransfer v) : value(std::move(v)) {}

  Value value;

  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }
  [[nodiscard]] Tag tag() const;

  // The property-list form in which the discovery answer is read: Null is
  // the empty string, a Uuid its lower-case hyphenated text, a FileTransfer
  // the dictionary {"msg_id", "data"}; the rest map to their own kinds.
  [[nodiscard]] platform::plist::Value to_plist() const;

  // The body: magic, version 5, then the object.
  [[nodiscard]] platform::Bytes encode() const;
  // Appends the object's tag and layout to `out`.
  void encode_object(platform::Bytes& out) const;

  // Decodes a body (magic, version, one root object; bytes after the root
  // are ignored).
  [[nodiscard]] static std::expected<XPCObject, FormatError> decode(platform::ByteSpan body);
  // Decodes one object at the reader's position and moves past it, padding
  // included.
  [[nodiscard]] static std::expected<XPCObject, FormatError> decode_object(platform::ByteReader& reader);

  friend bool operator==(const XPCObject&, const XPCObject&) = default;
};

struct XPCDictionaryEntry {
  std::string key;
  XPCObject value;
  friend bool operator==(const XPCDictionaryEntry&, const XPCDictionaryEntry&) = default;
};

inline std::size_t XPCDictionary::size() const {
  return entries_.size();
}
inline bool XPCDictionary::empty() const {
  return entries_.empty();
}

// One remote XPC message.
struct XPCMessage {
  // Set by decoding; encoding takes the identifier as an argument instead.
  std::optional<std::uint64_t> message_id;
  // The body; absent when the message carries none.
  std::optional<XPCObject> message;
  std::uint32_t flags = 0;

  // Appends the 24-byte header and the body to `out`.
  void encode(std::uint64_t id, platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes encode(std::uint64_t id) const;

  // Reads one message from the start of `bytes`; bytes after it are not
  // looked at. See `decode_prefix` for the number of bytes it used.
  [[nodiscard]] static std::expected<XPCMessage, FormatError> decode(platform::ByteSpan bytes);

  struct Decoded;
  // As `decode`, also telling how many bytes (24 + body length) the message
  // used, so a receiver can drop them from its buffer.
  [[nodiscard]] static std::expected<Decoded, FormatError> decode_prefix(platform::ByteSpan bytes);

  friend bool operator==(const XPCMessage&, const XPCMessage&) = default;
};

struct XPCMessage::Decoded {
  XPCMessage message;
  std::size_t used;
};

// Debug forms, for log lines:
//   "XPCMessage { flags: [AlwaysSet | DataFlag], message_id: Some(1), message: Some(Dictionary({...})) }"
[[nodiscard]] std::string debug_string(const XPCObject& object);
[[nodiscard]] std::string debug_string(const XPCMessage& message);
// "AlwaysSet | DataFlag | Custom(0x200)": the named bits in table order, then
// every unnamed bit together.
[[nodiscard]] std::string debug_flags(std::uint32_t flags);

}  // namespace corvex::xpc

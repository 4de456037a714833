// DTX, the instruments message format: records, byte layout, and writing.
//
// A DTX message is a 32-byte message header, a 16-byte payload header, an
// optional auxiliary block of typed arguments and an optional payload that
// holds one keyed archive. Integers are little-endian, nothing is padded.
// Reading a stream of messages is `MessageDecoder` (decoder.hpp).
//
// Everything here is pure: values in, bytes out (or the reverse). No I/O, no
// logging, no shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvex/dtx/error.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/plist/value.hpp"

namespace corvex::dtx {

inline constexpr std::uint32_t kMessageMagic = 0x1F3D5B79;
inline constexpr std::uint32_t kMessageHeaderLength = 32;
inline constexpr std::uint32_t kPayloadHeaderLength = 16;
inline constexpr std::uint32_t kAuxHeaderLength = 16;
// What this side writes as an aux block's `buffer_size`.
inline constexpr std::uint32_t kAuxBufferSize = 0x1F0;

// Message types.
inline constexpr std::uint8_t kMsgTypeAck = 0;         // reply without payload
inline constexpr std::uint8_t kMsgTypeMethodCall = 2;  // every message this side originates
inline constexpr std::uint8_t kMsgTypeReply = 3;       // reply that carries a payload

struct MessageHeader {
  std::uint32_t magic = kMessageMagic;
  std::uint32_t header_len = kMessageHeaderLength;
  std::uint16_t fragment_id = 0;
  std::uint16_t fragment_count = 1;
  // Bytes after this header in this fragment; written as computed.
  std::uint32_t length = 0;
  std::uint32_t identifier = 0;
  std::uint32_t conversation_index = 0;
  // On decoded messages the normalised channel: the wire value when
  // `conversation_index` is odd, its negation when even (a message the peer
  // originates on wire channel -c is filed under c).
  std::int32_t channel = 0;
  bool expects_reply = false;

  // The 32 header bytes, appended.
  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;
  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

struct PayloadHeader {
  std::uint8_t msg_type = kMsgTypeMethodCall;
  std::uint8_t flags_a = 0;
  std::uint8_t flags_b = 0;
  std::uint8_t reserved = 0;
  std::uint32_t aux_length = 0;
  std::uint32_t total_length = 0;
  std::uint32_t flags = 0;

  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;
  friend bool operator==(const PayloadHeader&, const PayloadHeader&) = default;
};

struct AuxHeader {
  std::uint32_t buffer_size = 0;
  std::uint32_t unknown = 0;
  std::uint32_t aux_size = 0;
  std::uint32_t unknown2 = 0;
  friend bool operator==(const AuxHeader&, const AuxHeader&) = default;
};

// --- auxiliary values --------------------------------------------------------

struct AuxValue;
struct PrimitiveDictionaryEntry;

namespace aux {
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct String {
  std::string text;  // UTF-8
  friend bool operator==(const String&, const String&) = default;
};
// Bytes; as a method argument normally a keyed archive.
struct Array {
  platform::Bytes bytes;
  friend bool operator==(const Array&, const Array&) = default;
};
struct U32 {
  std::uint32_t value = 0;
  friend bool operator==(const U32&, const U32&) = default;
};
struct I64 {
  std::int64_t value = 0;
  friend bool operator==(const I64&, const I64&) = default;
};
struct Double {
  double value = 0;
  friend bool operator==(const Double&, const Double&) = default;
};
struct PrimitiveDictionary {
  std::vector<PrimitiveDictionaryEntry> entries;
  friend bool operator==(const PrimitiveDictionary&, const PrimitiveDictionary&);
};
}  // namespace aux

// Wire type codes.
inline constexpr std::uint32_t kAuxString = 1;
inline constexpr std::uint32_t kAuxArray = 2;
inline constexpr std::uint32_t kAuxU32 = 3;
inline constexpr std::uint32_t kAuxI64 = 6;
inline constexpr std::uint32_t kAuxDouble = 9;
inline constexpr std::uint32_t kAuxNull = 10;  // also the marker word before every entry
inline constexpr std::uint32_t kAuxPrimitiveDictionary = 0xF0;

// One method argument. Variants in wire order: Null (10), String (1),
// Array (2), U32 (3), I64 (6), Double (9), PrimitiveDictionary (0xF0).
struct AuxValue {
  std::variant<aux::Null, aux::String, aux::Array, aux::U32, aux::I64, aux::Double, aux::PrimitiveDictionary> value;

  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const AuxValue&, const AuxValue&) = default;
};

struct PrimitiveDictionaryEntry {
  AuxValue key;
  std::vector<AuxValue> values;
  friend bool operator==(const PrimitiveDictionaryEntry&, const PrimitiveDictionaryEntry&) = default;
};

inline bool aux::operator==(const PrimitiveDictionary& a, const PrimitiveDictionary& b) {
  return a.entries == b.entries;
}

// "Null", "String(\"x\")", "Array(len=3, first_bytes=[1, 2, 3])", "U32(5)",
// "I64(-1)", "Double(37.5)", "PrimitiveDictionary".
[[nodiscard]] std::string debug_text(const AuxValue& value);

// Appends `value` without its marker word: type word and content. Null writes
// its type word 10 and no content, as the reader expects; a nested
// PrimitiveDictionary writes only 0xF0, a word 0 and an 8-byte 0 (its
// entries are never written).
//
// A PrimitiveDictionary argument is written as 0xF0, a word 0, an 8-byte body
// length and the body: per entry the marker word 10, the key and its values
// with nothing between them. A Null among an entry's values is left out: it
// is the word 10 that marks the next entry, so no reader could tell them
// apart. Everything else reads back as written, a nested dictionary as empty.
void write_primitive_value(const AuxValue& value, platform::Bytes& out);

// The arguments of a method call.
struct Aux {
  AuxHeader header;  // as read; ignored when writing
  std::vector<AuxValue> values;

  // The block: header 0x1F0, 0, entries length, 0; then each value as the
  // marker word 10 and the value.
  void serialize(platform::Bytes& out) const;
  [[nodiscard]] platform::Bytes serialize() const;

  // Reads an aux block (an empty block is an Aux without values). A block
  // whose first byte is 0xF0 (the usual `buffer_size` 0x1F0 is) is read in
  // the pair form: an 8-byte body length at offset 8, then pairs of
  // primitives of which the second is kept; its header reads as zeros. Any
  // other block keeps its header and is read word by word: marker words 10
  // skipped, dictionary entries skipped whole, anything else a value.
  [[nodiscard]] static std::expected<Aux, DtxError> from_bytes(platform::ByteSpan block);
  // Reads one type word and its content at the reader and moves past them;
  // 0xF0 reads a dictionary in the form `write_primitive_value` describes.
  [[nodiscard]] static std::expected<AuxValue, DtxError> parse_primitive(platform::ByteReader& reader);

  friend bool operator==(const Aux&, const Aux&) = default;
};

// Writes one method call (one fragment, type 2, conversation 0) straight
// into the caller's buffer: the headers, then each argument as it is given,
// then the payload, with every length filled in by `finish`. The payload is
// an archive the caller already holds (a constant selector is archived once
// for all its calls), so no part of the message passes through a temporary.
// Without any argument the message has no aux block, as `Message` writes a
// call without arguments. The bytes equal `method_call(...).serialize()`.
class MethodCallWriter {
 public:
  MethodCallWriter(platform::Bytes& out, std::uint32_t identifier, std::int32_t channel, bool expects_reply);

  // Appends one argument, as `Aux::serialize` writes it.
  void argument(const AuxValue& value);
  // Appends one Array argument whose bytes `fill(out)` appends in place.
  template <typename Fill>
  void array_argument(Fill&& fill) {
    const std::size_t length_at = begin_array();
    std::forward<Fill>(fill)(out_);
    end_array(length_at);
  }
  // Appends the payload and fills in the lengths; the writer is done.
  void finish(platform::ByteSpan payload);

 private:
  void begin_argument();
  std::size_t begin_array();
  void end_array(std::size_t length_at);

  platform::Bytes& out_;
  std::size_t start_;
  std::size_t aux_at_ = 0;  // 0: no aux block yet
};

// --- messages ------------------------------------------------------------------

struct Message {
  MessageHeader message_header;
  PayloadHeader payload_header;
  std::optional<Aux> aux;
  // The decoded payload; absent when the payload is empty.
  std::optional<platform::plist::Value> data;
  // The payload bytes as read; only on messages read from a stream.
  std::optional<platform::Bytes> raw_data;

  // Appends the whole message as one fragment: the headers as held, with the
  // lengths computed, then the aux block and the keyed archive of `data`.
  // Fails only when `data` cannot be archived (it holds a UID).
  [[nodiscard]] std::expected<void, DtxError> serialize(platform::Bytes& out) const;
  [[nodiscard]] std::expected<platform::Bytes, DtxError> serialize() const;

  // The 48 + payload bytes that answer an incoming message, given its
  // normalised channel, identifier and conversation index. `payload` is
  // written as is (not archived again); the type is 3 with a payload and 0
  // (acknowledgement) without.
  [[nodiscard]] static platform::Bytes build_raw_reply(std::int32_t channel, std::uint32_t identifier,
                                                       std::uint32_t conversation_index, platform::ByteSpan payload);

  // Decodes a message from its last fragment's header (as read from the
  // wire, channel not yet normalised) and its joined body: payload header,
  // aux block and payload. `MessageDecoder` calls this; exposed for tests.
  [[nodiscard]] static std::expected<Message, DtxError> from_body(MessageHeader wire_header, platform::ByteSpan body);

  friend bool operator==(const Message&, const Message&) = default;
};

// The method-call message this side sends: identifier, channel, reply flag,
// the selector (or any value) as payload and optional arguments.
[[nodiscard]] Message method_call(std::uint32_t identifier, std::int32_t channel, bool expects_reply,
                                  platform::plist::Value method, std::optional<Aux> arguments);

// Negation that wraps at the 32-bit minimum instead of overflowing: the
// channel arithmetic of a hostile header must not be undefined behaviour.
[[nodiscard]] constexpr std::int32_t negate_channel(std::int32_t c) {
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(c));
}

// The debug form used in log lines:
// "Message { message_header: MessageHeader { .. }, payload_header: .., aux: .., data: .. }".
// `raw_data` is not shown; data values appear by their length only.
[[nodiscard]] std::string debug_text(const Message& message);

}  // namespace corvex::dtx

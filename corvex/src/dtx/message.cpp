/*
 * Converts DTX messages between structs and little-endian bytes. Writing appends two headers, an
 * optional aux block and an archived payload to the caller's buffer, then goes back to fill in the
 * lengths, which are known only at the end. `Message::serialize` does this from a whole struct;
 * `MethodCallWriter` builds the same layout step by step and needs its arguments first and
 * `finish` last. Reading starts from a message header the caller already has: `from_body` splits
 * the body into aux and payload and decodes both. Parse failures come back as a `DtxError` value.
 */
#include "corvex/dtx/message.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "keyed_archive/keyed_archive.hpp"
#include "platform/bytes/utf8.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::dtx {

using platform::ByteReader;
using platform::Bytes;
using platform::ByteSpan;
using platform::ByteWriter;

// What `first_` and `second_` mean depends on the kind. For `not_enough_bytes` the first is the
// size found and the second the size needed; for `too_large` they are the length and the limit.
std::string DtxError::message() const {
  switch (kind_) {
    case Kind::not_enough_bytes: return fmt::format("not enough bytes, expected {}, got {}", second_, first_);
    case Kind::unexpected_end: return "failed to fill whole buffer";
    case Kind::invalid_utf8: return "can't convert bytes to utf8";
    case Kind::unknown_aux_value_type: return fmt::format("Unknown aux value type: {}", first_);
    case Kind::malformed_message: return "malformed DTX message";
    case Kind::archive: return "NSKeyedArchive error";
    case Kind::too_large: return fmt::format("DTX length {} exceeds the limit of {}", first_, second_);
    case Kind::too_many_partial_messages: return fmt::format("more than {} fragmented DTX messages in flight", second_);
  }
  // Reached only when `kind_` holds a value the switch does not list.
  return "DTX error";
}

// --- headers ---------------------------------------------------------------------

void MessageHeader::serialize(Bytes& out) const {
  // The order and widths are the wire format. `length` lands at 4 + 4 + 2 + 2 = 12, the offset
  // `kLengthAt` that `patch_lengths` writes to, so a field moved here must move there too.
  ByteWriter w(out);
  w.u32le(magic);
  w.u32le(header_len);
  w.u16le(fragment_id);
  w.u16le(fragment_count);
  w.u32le(length);
  w.u32le(identifier);
  w.u32le(conversation_index);
  // A negative channel goes out as its two's complement bits, so -1 becomes 0xFFFFFFFF.
  w.u32le(static_cast<std::uint32_t>(channel));
  w.u32le(expects_reply ? 1 : 0);
}

Bytes MessageHeader::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}

void PayloadHeader::serialize(Bytes& out) const {
  // Four single bytes come first, which puts `aux_length` at offset 4 and `total_length` at 8.
  // `kAuxLengthAt` and `kTotalLengthAt` depend on this.
  ByteWriter w(out);
  w.u8(msg_type);
  w.u8(flags_a);
  w.u8(flags_b);
  w.u8(reserved);
  w.u32le(aux_length);
  w.u32le(total_length);
  w.u32le(flags);
}

Bytes PayloadHeader::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}

// --- aux values --------------------------------------------------------------------

void write_primitive_value(const AuxValue& value, Bytes& out) {
  // Writes the type word and the value but no marker. The marker before an entry is the job of
  // `write_entries`, which also uses this function for the keys and values inside a dictionary.
  ByteWriter w(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, aux::Null>) {
          // Its type word alone: a reader takes the marker and then one
          // primitive, so a Null written as nothing would swallow the next
          // entry's marker (or run past the block's end).
          w.u32le(kAuxNull);
        } else if constexpr (std::is_same_v<T, aux::String>) {
          w.u32le(kAuxString);
          // The length counts bytes, not characters, and neither a terminator nor padding follows,
          // because `parse_value` takes exactly this many bytes.
          w.u32le(static_cast<std::uint32_t>(v.text.size()));
          w.chars(v.text);
        } else if constexpr (std::is_same_v<T, aux::Array>) {
          w.u32le(kAuxArray);
          w.u32le(static_cast<std::uint32_t>(v.bytes.size()));
          w.bytes(v.bytes);
        } else if constexpr (std::is_same_v<T, aux::U32>) {
          w.u32le(kAuxU32);
          w.u32le(v.value);
        } else if constexpr (std::is_same_v<T, aux::I64>) {
          w.u32le(kAuxI64);
          // The cast keeps the bits, so -1 is written as eight 0xFF bytes and the cast in
          // `parse_value` restores it.
          w.u64le(static_cast<std::uint64_t>(v.value));
        } else if constexpr (std::is_same_v<T, aux::Double>) {
          w.u32le(kAuxDouble);
          w.f64le(v.value);
        } else {
          // A dictionary nested as a primitive is written empty.
          w.u32le(kAuxPrimitiveDictionary);
          // The zero word and the zero 64-bit length form the same head that a full dictionary
          // has, so `parse_dictionary` can read past it.
          w.u32le(0);
          w.u64le(0);
        }
      },
      value.value);
}

namespace {

// One top-level entry: the marker word, then the value; a dictionary with
// its body (each entry: marker, key, values without markers).
void write_entries(const AuxValue& value, Bytes& out) {
  // `w` and the nested calls append to the same buffer, so `w.size()` also counts what
  // `write_primitive_value` added.
  ByteWriter w(out);
  w.u32le(kAuxNull);
  const auto* dict = value.get_if<aux::PrimitiveDictionary>();
  if (!dict) {
    write_primitive_value(value, out);
    return;
  }
  w.u32le(kAuxPrimitiveDictionary);
  w.u32le(0);
  // Kept as an index rather than a pointer, since the buffer may move in memory as it grows.
  const std::size_t length_at = w.size();
  w.u64le(0);
  const std::size_t body_at = w.size();
  for (const auto& entry : dict->entries) {
    w.u32le(kAuxNull);
    write_primitive_value(entry.key, out);
    for (const auto& v : entry.values) {
      // Values follow one another with nothing between them, and the word 10
      // that a Null is ends the entry: a Null value has no form a reader can
      // tell apart from the next entry's marker, so it is left out.
      if (!v.get_if<aux::Null>()) write_primitive_value(v, out);
    }
  }
  // An entry with a U32 key and one U32 value takes 4 for the marker, 8 for the key and 8 for the
  // value, so the body length is 20. The head before `body_at` is not counted.
  const std::uint64_t body_length = w.size() - body_at;
  // Stores all 64 bits over the placeholder, lowest byte first: a length of 20 becomes 0x14 and
  // then seven zero bytes.
  for (int i = 0; i < 8; ++i) out[length_at + i] = static_cast<std::byte>((body_length >> (8 * i)) & 0xff);
}

}  // namespace

void Aux::serialize(Bytes& out) const {
  // Writes a fresh block header; the one kept in `header` from an earlier parse is not used.
  ByteWriter w(out);
  w.u32le(kAuxBufferSize);
  w.u32le(0);
  const std::size_t size_at = w.size();
  w.u32le(0);
  w.u32le(0);
  const std::size_t entries_at = w.size();
  for (const auto& v : values) write_entries(v, out);
  // The size leaves out the block header itself. A single U32 argument gives 12: marker, type word
  // and value.
  w.patch_u32le(size_at, static_cast<std::uint32_t>(w.size() - entries_at));
}

Bytes Aux::serialize() const {
  Bytes out;
  serialize(out);
  return out;
}

namespace {

// Puts the offset in the error's first number and the wanted size in its second.
// `parse_dictionary` relies on that order when it shifts offsets.
std::unexpected<DtxError> end_of_data(const platform::ShortRead& at) {
  return std::unexpected(DtxError::make(DtxError::Kind::unexpected_end, at.offset, at.wanted));
}

// Declared ahead because this function and `parse_dictionary` call each other. `in_dictionary`
// stops the recursion after one level.
std::expected<AuxValue, DtxError> parse_value(ByteReader& r, bool in_dictionary);

// A dictionary after its type word: a word (written 0, not looked at), an
// 8-byte body length and the body, as `write_entries` writes it. In the body
// each entry is a marker word (dropped), the key and then values up to the
// next marker word 10 or the body's end. A dictionary inside a dictionary is
// written empty, so its body is passed over and it reads as empty; nothing
// nests deeper.
std::expected<AuxValue, DtxError> parse_dictionary(ByteReader& r, bool in_dictionary) {
  std::uint32_t zero = 0;
  std::uint64_t length = 0;
  if (auto head = r.fields(platform::Endian::little, zero, length); !head) return end_of_data(head.error());
  const std::size_t body_at = r.offset();
  // The body is taken before the nesting check, so the outer reader stands behind it even when an
  // inner dictionary returns empty.
  auto body_bytes = r.take(static_cast<std::size_t>(length));
  if (!body_bytes) return end_of_data(body_bytes.error());
  aux::PrimitiveDictionary dict;
  if (in_dictionary) return AuxValue{std::move(dict)};
  // The body is read on its own, so nothing runs past its end; offsets in
  // errors count from the block, as everywhere else.
  const auto from_block = [body_at](const DtxError& e) {
    // Only this kind carries an offset that needs shifting. With the body at 28, a short read at 5
    // inside it is reported at 33.
    if (e.kind() != DtxError::Kind::unexpected_end) return std::unexpected(e);
    return std::unexpected(DtxError::make(DtxError::Kind::unexpected_end, e.first() + body_at, e.second()));
  };
  ByteReader body(*body_bytes);
  while (!body.empty()) {
    if (auto marker = body.skip(4); !marker) return from_block(end_of_data(marker.error()).error());
    auto key = parse_value(body, true);
    if (!key) return from_block(key.error());
    PrimitiveDictionaryEntry entry{std::move(*key), {}};
    for (;;) {
      // Looks ahead through a second reader, so the type word is still there for `parse_value`.
      ByteReader peek(body.rest());
      const auto next = peek.u32le();
      // Fewer than four bytes left also ends the entry. If 1 to 3 bytes remain, the outer loop
      // runs once more and its marker skip reports `unexpected_end`.
      if (!next || *next == kAuxNull) break;
      auto value = parse_value(body, true);
      if (!value) return from_block(value.error());
      entry.values.push_back(std::move(*value));
    }
    dict.entries.push_back(std::move(entry));
  }
  return AuxValue{std::move(dict)};
}

std::expected<AuxValue, DtxError> parse_value(ByteReader& r, bool in_dictionary) {
  auto word = r.u32le();
  if (!word) return end_of_data(word.error());
  // The low byte selects the type; the upper bits are not looked at.
  switch (*word & 0xFF) {
    case kAuxString:
    case kAuxArray: {
      auto n = r.u32le();
      if (!n) return end_of_data(n.error());
      auto bytes = r.take(*n);  // compared with what remains before copying
      if (!bytes) return end_of_data(bytes.error());
      // Arrays return before the UTF-8 check because they may hold arbitrary bytes. The copy lets
      // the value outlive the block being read.
      if ((*word & 0xFF) == kAuxArray) return AuxValue{aux::Array{Bytes(bytes->begin(), bytes->end())}};
      if (!platform::valid_utf8(*bytes)) return std::unexpected(DtxError::make(DtxError::Kind::invalid_utf8));
      return AuxValue{aux::String{std::string(platform::as_chars(*bytes))}};
    }
    case kAuxU32: {
      auto v = r.u32le();
      if (!v) return end_of_data(v.error());
      return AuxValue{aux::U32{*v}};
    }
    case kAuxI64: {
      auto v = r.u64le();
      if (!v) return end_of_data(v.error());
      return AuxValue{aux::I64{static_cast<std::int64_t>(*v)}};
    }
    case kAuxDouble: {
      auto v = r.f64le();
      if (!v) return end_of_data(v.error());
      return AuxValue{aux::Double{*v}};
    }
    // Nothing follows the type word of a Null, so the reader is already at the next item.
    case kAuxNull: return AuxValue{aux::Null{}};
    case kAuxPrimitiveDictionary: return parse_dictionary(r, in_dictionary);
    default: break;
  }
  // Reports the whole word, including the upper bits that the switch ignored.
  return std::unexpected(DtxError::make(DtxError::Kind::unknown_aux_value_type, *word));
}

}  // namespace

// Starts at the top level, so a dictionary met here has its entries read in full.
std::expected<AuxValue, DtxError> Aux::parse_primitive(ByteReader& r) { return parse_value(r, false); }

std::expected<Aux, DtxError> Aux::from_bytes(ByteSpan block) {
  Aux out;
  // No bytes at all means no arguments, which is not an error; a block shorter than its header is.
  if (block.empty()) return out;
  ByteReader r(block);
  AuxHeader header;
  if (!r.fields(platform::Endian::little, header.buffer_size, header.unknown, header.aux_size, header.unknown2)) {
    return std::unexpected(DtxError::make(DtxError::Kind::not_enough_bytes, block.size(), kAuxHeaderLength));
  }
  if ((header.buffer_size & 0xFF) == 0xF0) {
    // The dictionary form: an 8-byte body length at offset 8, then pairs of
    // primitives of which the second of each is the value.
    const std::uint64_t n = header.aux_size | (std::uint64_t{header.unknown2} << 32);
    // Compared while still 64 bits wide, before the cast and the addition below, so `end` can
    // neither lose bits nor wrap.
    if (n > r.remaining()) {
      // The sum is only for the error text and stops at the largest value instead of wrapping
      // round.
      const std::uint64_t needed = n > UINT64_MAX - kAuxHeaderLength ? UINT64_MAX : n + kAuxHeaderLength;
      return std::unexpected(DtxError::make(DtxError::Kind::not_enough_bytes, block.size(), needed));
    }
    const std::size_t end = kAuxHeaderLength + static_cast<std::size_t>(n);
    while (r.offset() < end) {
      auto marker = parse_primitive(r);
      if (!marker) return std::unexpected(marker.error());
      auto value = parse_primitive(r);
      if (!value) return std::unexpected(value.error());
      out.values.push_back(std::move(*value));
    }
    // `out.header` keeps its defaults in this form; only the list form below stores the words it
    // read.
    return out;
  }
  // The header is kept as read, but `aux_size` does not bound the loop, which runs until fewer
  // than four bytes of the block remain.
  out.header = header;
  for (;;) {
    ByteReader peek(r.rest());
    const auto word = peek.u32le();
    if (!word) break;  // 1 to 3 trailing bytes end the list
    if (*word == kAuxNull) {
      // A top-level Null is written as two such words in a row; both are passed over here and add
      // no value.
      if (auto marker = r.skip(4); !marker) return end_of_data(marker.error());  // the marker before an entry
    } else if (*word == kAuxPrimitiveDictionary) {
      // A dictionary entry is skipped whole without producing a value.
      if (auto head = r.skip(8); !head) return end_of_data(head.error());
      // The 8 bytes just skipped are the type word, which had only been peeked at, and the unused
      // word after it, so the length comes next.
      auto length = r.u64le();
      if (!length) return end_of_data(length.error());
      if (auto body = r.skip(static_cast<std::size_t>(*length)); !body) return end_of_data(body.error());
    } else {
      auto value = parse_primitive(r);
      if (!value) return std::unexpected(value.error());
      out.values.push_back(std::move(*value));
    }
  }
  return out;
}

std::string debug_text(const AuxValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, aux::Null>) {
          return "Null";
        } else if constexpr (std::is_same_v<T, aux::String>) {
          std::string out = "String(";
          platform::text::append_quoted(out, v.text);
          return out + ")";
        } else if constexpr (std::is_same_v<T, aux::Array>) {
          // Shows at most ten bytes, since an argument may be a large archive; `len` still gives
          // the full size.
          const std::size_t shown = std::min<std::size_t>(v.bytes.size(), 10);
          std::string bytes;
          for (std::size_t i = 0; i < shown; ++i) {
            if (i) bytes += ", ";
            bytes += fmt::format("{}", static_cast<unsigned>(v.bytes[i]));
          }
          return fmt::format("Array(len={}, first_bytes=[{}])", v.bytes.size(), bytes);
        } else if constexpr (std::is_same_v<T, aux::U32>) {
          return fmt::format("U32({})", v.value);
        } else if constexpr (std::is_same_v<T, aux::I64>) {
          return fmt::format("I64({})", v.value);
        } else if constexpr (std::is_same_v<T, aux::Double>) {
          std::string s = fmt::format("{}", v.value);
          // Marks whole numbers as doubles, so 3 prints as 3.0. The letter n in the search set
          // leaves "nan" and "inf" alone, and e covers forms like 1e+20.
          if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
          return "Double(" + s + ")";
        } else {
          return "PrimitiveDictionary";
        }
      },
      value.value);
}

// --- messages ------------------------------------------------------------------------

namespace {

// Byte offsets of the lengths within a message, from its start.
constexpr std::size_t kLengthAt = 12;
// Skips the four single-byte fields at the start of the payload header.
constexpr std::size_t kAuxLengthAt = kMessageHeaderLength + 4;
constexpr std::size_t kTotalLengthAt = kMessageHeaderLength + 8;

void patch_u32le(Bytes& out, std::size_t at, std::uint32_t value) { ByteWriter(out).patch_u32le(at, value); }

// Fills in the three lengths of the message at `start` whose aux block
// (possibly empty) begins at `aux_at` and whose payload at `payload_at`.
void patch_lengths(Bytes& out, std::size_t start, std::size_t aux_at, std::size_t payload_at) {
  // Must run while the message is the last thing in `out`, because the total is measured to the
  // buffer's end. With 28 bytes of aux and 100 of payload, `aux_length` is 28 and `total_length`
  // is 128, aux included. The message header's `length` adds the payload header but not the
  // message header itself.
  const auto aux_length = static_cast<std::uint32_t>(payload_at - aux_at);
  const auto total_length = static_cast<std::uint32_t>(out.size() - aux_at);
  patch_u32le(out, start + kLengthAt, kPayloadHeaderLength + total_length);
  patch_u32le(out, start + kAuxLengthAt, aux_length);
  patch_u32le(out, start + kTotalLengthAt, total_length);
}

}  // namespace

// Headers first with their lengths left open, then the aux block and the
// payload's archive written in place, then the lengths filled in.
std::expected<void, DtxError> Message::serialize(Bytes& out) const {
  // The buffer may already hold other messages, so offsets count from here and not from 0.
  const std::size_t start = out.size();
  message_header.serialize(out);
  payload_header.serialize(out);
  const std::size_t aux_at = out.size();
  if (aux) aux->serialize(out);
  // Without aux this equals `aux_at`, which makes the aux length 0.
  const std::size_t payload_at = out.size();
  if (data) {
    if (auto archived = keyed_archive::encode_to_bytes(*data, out); !archived) {
      // Cuts off the half-written message, so a failed call leaves the buffer's earlier contents
      // as they were.
      out.resize(start);
      return std::unexpected(DtxError::archive(archived.error()));
    }
  }
  patch_lengths(out, start, aux_at, payload_at);
  return {};
}

// Keeps a reference to `out`, which must outlive the writer. `start_` is taken before the headers
// are appended, because `finish` finds the length fields from it. Until then the bytes are not a
// complete message.
MethodCallWriter::MethodCallWriter(Bytes& out, std::uint32_t identifier, std::int32_t channel, bool expects_reply)
    : out_(out), start_(out.size()) {
  MessageHeader mh;
  mh.identifier = identifier;
  mh.channel = channel;
  mh.expects_reply = expects_reply;
  mh.serialize(out_);
  PayloadHeader{}.serialize(out_);
}

void MethodCallWriter::begin_argument() {
  // Zero can stand for "no block yet" because the headers always come before the block. Opening it
  // on the first argument means a call without arguments carries no aux at all.
  if (aux_at_ == 0) {
    aux_at_ = out_.size();
    ByteWriter w(out_);
    w.u32le(kAuxBufferSize);
    w.u32le(0);
    w.u32le(0);  // the entries' length, filled in by `finish`
    w.u32le(0);
  }
}

void MethodCallWriter::argument(const AuxValue& value) {
  begin_argument();
  write_entries(value, out_);
}

// Lets the caller append the array's bytes straight to the buffer. The returned index must go to
// `end_array` before another argument starts, or the later bytes would count as part of this
// array.
std::size_t MethodCallWriter::begin_array() {
  begin_argument();
  ByteWriter w(out_);
  w.u32le(kAuxNull);
  w.u32le(kAuxArray);
  const std::size_t length_at = out_.size();
  w.u32le(0);
  return length_at;
}

void MethodCallWriter::end_array(std::size_t length_at) {
  // The 4 is the length word itself. With the word at 60 and the buffer at 164 bytes, the array is
  // 100 long.
  patch_u32le(out_, length_at, static_cast<std::uint32_t>(out_.size() - length_at - 4));
}

// Call once, after the last argument. The payload is copied as given, so it must already be an
// archive.
void MethodCallWriter::finish(ByteSpan payload) {
  const std::size_t aux_at = aux_at_ == 0 ? out_.size() : aux_at_;
  // The size is the third word of the block header, hence the 8.
  if (aux_at_ != 0) patch_u32le(out_, aux_at_ + 8, static_cast<std::uint32_t>(out_.size() - aux_at_ - kAuxHeaderLength));
  // Taken before the payload is appended, since it marks where the aux block ends.
  const std::size_t payload_at = out_.size();
  out_.insert(out_.end(), payload.begin(), payload.end());
  patch_lengths(out_, start_, aux_at, payload_at);
}

std::expected<Bytes, DtxError> Message::serialize() const {
  Bytes out;
  auto r = serialize(out);
  if (!r) return std::unexpected(r.error());
  return out;
}

Bytes Message::build_raw_reply(std::int32_t channel, std::uint32_t identifier, std::uint32_t conversation_index,
                               ByteSpan payload) {
  MessageHeader mh;
  mh.length = static_cast<std::uint32_t>(payload.size() + kPayloadHeaderLength);
  mh.identifier = identifier;
  // Replying to index 0 gives index 1. The parity test below looks at the incoming index:
  // `from_body` flipped the channel only for even ones, so only those are flipped back.
  mh.conversation_index = conversation_index + 1;
  // Restores the wire channel of the incoming message.
  mh.channel = (conversation_index % 2 == 1) ? channel : negate_channel(channel);
  mh.expects_reply = false;
  PayloadHeader ph;
  // An empty reply is a bare acknowledgement and has its own message type.
  ph.msg_type = payload.empty() ? kMsgTypeAck : kMsgTypeReply;
  ph.total_length = static_cast<std::uint32_t>(payload.size());
  Bytes out;
  out.reserve(kMessageHeaderLength + kPayloadHeaderLength + payload.size());
  mh.serialize(out);
  ph.serialize(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// `header` is a copy, since its channel may change sign. Errors carry its identifier so that a
// caller can tell which message failed.
std::expected<Message, DtxError> Message::from_body(MessageHeader header, ByteSpan body) {
  const auto malformed = [&] {
    return std::unexpected(DtxError::make(DtxError::Kind::malformed_message).with_identifier(header.identifier));
  };
  // Even indexes, including the 0 of a message that answers nothing, get their channel negated: -3
  // on the wire is stored as 3.
  if (header.conversation_index % 2 == 0) header.channel = negate_channel(header.channel);
  ByteReader r(body);
  PayloadHeader ph;
  if (!r.fields(platform::Endian::little, ph.msg_type, ph.flags_a, ph.flags_b, ph.reserved, ph.aux_length,
                ph.total_length, ph.flags)) {
    return malformed();
  }
  // Must come before the subtraction below, which is unsigned and would wrap to a huge size.
  if (ph.total_length < ph.aux_length) return malformed();
  const auto aux_block = r.take(ph.aux_length);
  const auto payload_block = r.take(ph.total_length - ph.aux_length);
  // Bytes beyond `total_length` are ignored; too few make the message malformed.
  if (!aux_block || !payload_block) return malformed();

  Message m;
  m.message_header = header;
  m.payload_header = ph;
  // A zero length leaves `aux` unset, which is distinct from a block that is there but holds no
  // values.
  if (ph.aux_length > 0) {
    auto aux = Aux::from_bytes(*aux_block);
    if (!aux) return std::unexpected(aux.error().with_identifier(header.identifier));
    m.aux = std::move(*aux);
  }
  const ByteSpan payload = *payload_block;
  // With no payload both `data` and `raw_data` stay unset, and `make_channel` takes that as the
  // sign of success.
  if (!payload.empty()) {
    auto data = keyed_archive::from_bytes(payload);
    if (!data) return std::unexpected(DtxError::archive(data.error()).with_identifier(header.identifier));
    m.data = std::move(*data);
    // The undecoded archive is kept as well because `nserror_text` parses it again to follow UIDs
    // into its object list.
    m.raw_data = Bytes(payload.begin(), payload.end());
  }
  return m;
}

Message method_call(std::uint32_t identifier, std::int32_t channel, bool expects_reply, platform::plist::Value method,
                    std::optional<Aux> arguments) {
  // Only fills in the struct. The length fields are worked out by `serialize`, and only in the
  // bytes it writes.
  Message m;
  m.message_header.identifier = identifier;
  m.message_header.channel = channel;
  m.message_header.expects_reply = expects_reply;
  m.payload_header.msg_type = kMsgTypeMethodCall;
  // No arguments leaves out the aux block, while an empty `Aux` still writes a block header.
  m.aux = std::move(arguments);
  m.data = std::move(method);
  return m;
}

std::string debug_text(const Message& m) {
  const auto& h = m.message_header;
  const auto& p = m.payload_header;
  std::string aux = "absent";
  if (m.aux) {
    std::string values;
    for (std::size_t i = 0; i < m.aux->values.size(); ++i) {
      if (i) values += ", ";
      values += debug_text(m.aux->values[i]);
    }
    const auto& ah = m.aux->header;
    aux = fmt::format(
        "Aux {{ header: AuxHeader {{ buffer_size: {}, unknown: {}, aux_size: {}, unknown2: {} }}, values: [{}] }}",
        ah.buffer_size, ah.unknown, ah.aux_size, ah.unknown2, values);
  }
  // Shows the struct as it stands: a parsed message has its channel already flipped, and one from
  // `method_call` does not show the lengths that go on the wire. Doubled braces print as single
  // ones.
  return fmt::format(
      "Message {{ message_header: MessageHeader {{ magic: {}, header_len: {}, fragment_id: {}, fragment_count: {}, "
      "length: {}, identifier: {}, conversation_index: {}, channel: {}, expects_reply: {} }}, "
      "payload_header: PayloadHeader {{ msg_type: {}, flags_a: {}, flags_b: {}, reserved: {}, aux_length: {}, "
      "total_length: {}, flags: {} }}, aux: {}, data: {} }}",
      h.magic, h.header_len, h.fragment_id, h.fragment_count, h.length, h.identifier, h.conversation_index, h.channel,
      h.expects_reply, p.msg_type, p.flags_a, p.flags_b, p.reserved, p.aux_length, p.total_length, p.flags, aux,
      m.data ? platform::plist::debug_text(*m.data) : std::string("absent"));
}

}  // namespace corvex::dtx

/*
 * Models XPC values and converts them to and from their little-endian wire form, to property lists
 * and to debug text. A message is a fixed header followed by an optional body, and the body is a
 * magic number, a version and one object that may nest others. Encoding appends to a single buffer
 * and goes back to fill in lengths once the contents are known. Decoding walks a bounds-checked
 * reader recursively, limits depth, dictionary size and body length, and returns a FormatError at
 * the first fault. The encoder and the decoder must agree on tags, padding and what each length
 * counts, so a change to one needs the same change in the other.
 */
#include "corvex/xpc/format.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/bytes/utf8.hpp"
#include "platform/text/quoted.hpp"

namespace corvex::xpc {

using platform::ByteReader;
using platform::Bytes;
using platform::ByteSpan;
using platform::ByteWriter;

// What a_ and b_ mean depends on the kind. For the short kinds a_ is the size present and b_ the
// size needed, so a five-byte body reads "expected 8, got 5"; for the limit kinds a_ is the value
// found and b_ the limit. Some kinds carry numbers that the text leaves out, such as the offset in
// unexpected_eof.
std::string FormatError::message() const {
  switch (kind_) {
    case Kind::short_header:
    case Kind::short_body: return fmt::format("not enough bytes, expected {}, got {}", b_, a_);
    case Kind::malformed_xpc: return "malformed XPC message";
    case Kind::size_mismatch: return "proclaimed packet size does not match actual size";
    case Kind::body_too_large: return fmt::format("XPC body of {} bytes exceeds the limit of {}", a_, b_);
    case Kind::invalid_xpc_magic: return "invalid XPC magic";
    case Kind::unexpected_xpc_version: return "unexpected XPC version";
    case Kind::unknown_xpc_type: return fmt::format("unknown XPC type: {}", a_);
    case Kind::invalid_c_string: return "invalid C string";
    case Kind::unexpected_eof: return "failed to fill whole buffer";
    case Kind::too_deep: return fmt::format("XPC objects nested deeper than {}", a_);
    case Kind::too_many_entries: return fmt::format("XPC dictionary of {} entries exceeds the limit of {}", a_, b_);
  }
  return "unknown XPC error";
}

// --- dictionary and file transfer ----------------------------------------

XPCDictionary::XPCDictionary() = default;
// An entry holds an XPCObject, which can itself hold a dictionary, so the special members are
// defaulted here, where both types are complete.
XPCDictionary::XPCDictionary(const XPCDictionary&) = default;
XPCDictionary::XPCDictionary(XPCDictionary&&) noexcept = default;
XPCDictionary& XPCDictionary::operator=(const XPCDictionary&) = default;
XPCDictionary& XPCDictionary::operator=(XPCDictionary&&) noexcept = default;
XPCDictionary::~XPCDictionary() = default;

// Keeps keys unique. A repeated key replaces the value but keeps its first position, so inserting
// a, b and then a again still encodes a before b. The scan is linear, which is why the decoder
// uses an index of its own.
void XPCDictionary::insert(std::string key, XPCObject value) {
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back({std::move(key), std::move(value)});
}

// The pointer refers to storage inside the dictionary, so it must not be kept across an insert or
// outlive the dictionary.
const XPCObject* XPCDictionary::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// Order counts: two dictionaries with the same pairs inserted in a different order are not equal.
bool operator==(const XPCDictionary& a, const XPCDictionary& b) {
  return a.entries_ == b.entries_;
}

// The payload lives on the heap because a file transfer is itself one of the things an XPCObject
// can hold, and a type cannot contain itself by value.
XPCFileTransfer::XPCFileTransfer(std::int64_t id, XPCObject data)
    : msg_id(id), data_(std::make_unique<XPCObject>(std::move(data))) {}
// Copies the payload deeply, so the two transfers share nothing. The source must still own its
// payload; one that has been moved from does not.
XPCFileTransfer::XPCFileTransfer(const XPCFileTransfer& o)
    : msg_id(o.msg_id), data_(std::make_unique<XPCObject>(*o.data_)) {}
// Leaves the source with a null payload. Copying, comparing or encoding it would dereference that
// null, so it may only be assigned to or destroyed.
XPCFileTransfer::XPCFileTransfer(XPCFileTransfer&&) noexcept = default;
XPCFileTransfer& XPCFileTransfer::operator=(const XPCFileTransfer& o) {
  if (this != &o) {
    msg_id = o.msg_id;
    data_ = std::make_unique<XPCObject>(*o.data_);
  }
  return *this;
}
XPCFileTransfer& XPCFileTransfer::operator=(XPCFileTransfer&&) noexcept = default;
XPCFileTransfer::~XPCFileTransfer() = default;

// Compares the payloads themselves, not the pointers, so a copy equals its source.
bool operator==(const XPCFileTransfer& a, const XPCFileTransfer& b) {
  return a.msg_id == b.msg_id && *a.data_ == *b.data_;
}

std::string XPCUuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before these bytes to give the usual 8-4-4-4-12 grouping: 32 digits and 4 dashes
    // make the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// The table is indexed by the position of the active alternative, so its order must match the
// order of the variant's alternatives. A new alternative needs its tag added at the same place, or
// values would be encoded under the wrong tag.
Tag XPCObject::tag() const {
  static constexpr Tag kTags[] = {Tag::null,    Tag::boolean, Tag::dictionary, Tag::array,
                                  Tag::double_, Tag::int64,   Tag::uint64,     Tag::date,
                                  Tag::string,  Tag::data,    Tag::uuid,       Tag::file_transfer};
  return kTags[value.index()];
}

// One-way and lossy: property lists have no null, so it becomes an empty string, a UUID becomes
// its text, and a file transfer becomes a dictionary with msg_id and data. Containers convert
// their children recursively.
platform::plist::Value XPCObject::to_plist() const {
  namespace pl = platform::plist;
  return std::visit(
      [](const auto& v) -> pl::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, XPCNull>) {
          return pl::Value(std::string());
        } else if constexpr (std::is_same_v<T, XPCDictionary>) {
          pl::Dictionary d;
          d.reserve(v.size());
          for (const auto& e : v.entries()) d.insert(e.key, e.value.to_plist());
          return d;
        } else if constexpr (std::is_same_v<T, XPCArray>) {
          pl::Array a;
          a.reserve(v.size());
          for (const auto& e : v) a.push_back(e.to_plist());
          return a;
        } else if constexpr (std::is_same_v<T, XPCDate>) {
          // 1500000000 ns becomes 1.5 seconds. For present-day dates a double cannot hold every
          // nanosecond, so the finest digits are rounded away.
          return pl::Date::from_unix_seconds(static_cast<double>(v.nanos_since_epoch) / 1e9);
        } else if constexpr (std::is_same_v<T, XPCUuid>) {
          return pl::Value(v.to_string());
        } else if constexpr (std::is_same_v<T, XPCFileTransfer>) {
          pl::Dictionary d;
          d.insert("msg_id", v.msg_id);
          d.insert("data", v.data().to_plist());
          return d;
        } else {
          return pl::Value(v);  // bool, double, int64, uint64, string, data
        }
      },
      value);
}

// --- encoding -------------------------------------------------------------

namespace {

std::size_t padding(std::size_t n) {
  // The outer remainder turns 4 into 0 for sizes that are already aligned: 5 gives 3, while 8
  // gives 0.
  return (4 - n % 4) % 4;
}

void pad(ByteWriter& w, std::size_t n) {
  for (std::size_t i = 0; i < padding(n); ++i) w.u8(0);
}

// Writes a placeholder for a container's length, returning where to patch it.
std::size_t begin_container(ByteWriter& w, std::size_t count) {
  // An offset and not a pointer, because the buffer may reallocate while the contents are written.
  const std::size_t at = w.size();
  w.u32le(0);
  w.u32le(static_cast<std::uint32_t>(count));
  return at;
}

void end_container(ByteWriter& w, std::size_t at) {
  // The length counts the count field and the contents, not itself.
  const std::size_t length = w.size() - at - 4;
  assert(length <= std::numeric_limits<std::uint32_t>::max());
  w.patch_u32le(at, static_cast<std::uint32_t>(length));
}

}  // namespace

// Appends the tag and then the value. Nested objects write to the same buffer through writers of
// their own, and the outer writer carries on after them. Each object takes a multiple of four
// bytes, so padding can be worked out from an item's own size without knowing where the item
// starts.
void XPCObject::encode_object(Bytes& out) const {
  ByteWriter w(out);
  w.u32le(static_cast<std::uint32_t>(tag()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Null has no payload; the tag alone is the whole object.
        if constexpr (std::is_same_v<T, XPCNull>) {
        } else if constexpr (std::is_same_v<T, bool>) {
          // A boolean takes a full four bytes, which keeps whatever follows aligned.
          w.u32le(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, XPCDictionary>) {
          const auto at = begin_container(w, v.size());
          for (const auto& e : v.entries()) {
            w.chars(e.key);
            w.u8(0);
            // The terminator counts towards the padding: "name" takes 4 + 1 bytes and 3 of
            // padding, 8 in all. decode_dictionary skips by the same rule.
            pad(w, e.key.size() + 1);
            e.value.encode_object(out);
          }
          end_container(w, at);
        } else if constexpr (std::is_same_v<T, XPCArray>) {
          const auto at = begin_container(w, v.size());
          for (const auto& e : v) e.encode_object(out);
          end_container(w, at);
        } else if constexpr (std::is_same_v<T, double>) {
          w.f64le(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.u64le(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          w.u64le(v);
        } else if constexpr (std::is_same_v<T, XPCDate>) {
          w.u64le(v.nanos_since_epoch);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // The length includes the terminator but not the padding, so "abcd" is stored with
          // length 5 and followed by three zero bytes.
          w.u32le(static_cast<std::uint32_t>(v.size() + 1));
          w.chars(v);
          w.u8(0);
          pad(w, v.size() + 1);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Unlike a string, data has no terminator, so its length is the exact byte count and its
          // content may include zeros.
          w.u32le(static_cast<std::uint32_t>(v.size()));
          w.bytes(v);
          pad(w, v.size());
        } else if constexpr (std::is_same_v<T, XPCUuid>) {
          // Sixteen bytes with neither length nor padding, as the size is fixed and already a
          // multiple of four.
          for (auto b : v.bytes) w.u8(b);
        } else if constexpr (std::is_same_v<T, XPCFileTransfer>) {
          w.u64le(static_cast<std::uint64_t>(v.msg_id));
          // The payload is written as a complete object with its own tag, so the decoder can read
          // it by plain recursion.
          v.data().encode_object(out);
        }
      },
      value);
}

// Produces a bare body, with the magic number and version but without the message header.
// XPCObject::decode is its counterpart.
Bytes XPCObject::encode() const {
  Bytes out;
  ByteWriter w(out);
  w.u32le(kBodyMagic);
  w.u32le(kBodyVersion);
  encode_object(out);
  return out;
}

// Appends to out, which may already hold other messages, so positions are taken from the current
// size. The id written is the argument; the message_id stored in the message is not used.
void XPCMessage::encode(std::uint64_t id, Bytes& out) const {
  ByteWriter w(out);
  w.u32le(kMessageMagic);
  w.u32le(flags);
  const std::size_t length_at = w.size();
  w.u64le(0);
  w.u64le(id);
  // Without a message nothing follows the header and the length stays 0, which decode_prefix reads
  // back as no message. That differs from a message holding null, whose body is 12 bytes: magic,
  // version and tag.
  if (message) {
    const std::size_t body_at = w.size();
    w.u32le(kBodyMagic);
    w.u32le(kBodyVersion);
    message->encode_object(out);
    const std::uint64_t body_length = w.size() - body_at;
    // Fills in the 64-bit length lowest byte first, so a length of 0x0102 is stored as 02 01 and
    // six zeros. It covers the body's magic number and version but not the message header.
    for (int i = 0; i < 8; ++i) out[length_at + i] = static_cast<std::byte>((body_length >> (8 * i)) & 0xff);
  }
}

Bytes XPCMessage::encode(std::uint64_t id) const {
  Bytes out;
  encode(id, out);
  return out;
}

// --- decoding -------------------------------------------------------------

namespace {

// Keeps the offset and the number of bytes wanted from the failed read, so the error still tells
// where the input ended.
std::unexpected<FormatError> eof(const platform::ShortRead& at) {
  return std::unexpected(FormatError::make(FormatError::Kind::unexpected_eof, at.offset, at.wanted));
}

// Moves past padding without reading it; padding that runs past the end of a
// body whose last object this is does not fail (the next read would).
void skip_padding(ByteReader& r, std::size_t n) {
  // Limiting the step to what remains keeps the seek in range: after five bytes of data that end
  // the input, the padding is 3 but the reader moves by 0.
  const std::size_t target = r.offset() + std::min(padding(n), r.remaining());
  (void)r.seek(target);  // within range by construction
}

// The text of a NUL-terminated string, or nullopt when `raw` is not one.
std::optional<std::string_view> c_string(ByteSpan raw) {
  // An empty span is refused because even the empty string needs its terminator, so a stored
  // length of 0 is an error and a length of 1 gives "". The returned view points into raw and is
  // valid only as long as the input.
  if (raw.empty() || raw.back() != std::byte{0}) return std::nullopt;
  const auto text = raw.first(raw.size() - 1);
  for (auto b : text) {
    if (b == std::byte{0}) return std::nullopt;
  }
  if (!platform::valid_utf8(text)) return std::nullopt;
  return platform::as_chars(text);
}

// Declared ahead because dictionaries and values decode each other.
std::expected<XPCObject, FormatError> decode_at(ByteReader& r, std::size_t depth);

// Called once the tag has been read. Like the encoder it expects a length, a count and then key
// and value pairs, and the depth passed in is that of the dictionary itself.
std::expected<XPCObject, FormatError> decode_dictionary(ByteReader& r, std::size_t depth) {
  if (auto length = r.u32le(); !length) return eof(length.error());  // not trusted, only skipped
  auto count = r.u32le();
  if (!count) return eof(count.error());
  if (*count > kMaxDictionaryEntries) {
    return std::unexpected(FormatError::make(FormatError::Kind::too_many_entries, *count, kMaxDictionaryEntries));
  }
  XPCDictionary dict;
  // Keys point into the input, which outlives this call; the index keeps a
  // dictionary of many entries linear to decode.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const ByteSpan rest = r.rest();
    // The key ends at the first zero byte. c_string can therefore fail below only on invalid
    // UTF-8, since the terminator is present and no zero comes before it.
    const auto nul = std::ranges::find(rest, std::byte{0});
    if (nul == rest.end()) return std::unexpected(FormatError::make(FormatError::Kind::invalid_c_string));
    auto raw = r.take(static_cast<std::size_t>(nul - rest.begin()) + 1);
    if (!raw) return eof(raw.error());
    auto key = c_string(*raw);
    if (!key) return std::unexpected(FormatError::make(FormatError::Kind::invalid_c_string));
    skip_padding(r, raw->size());
    auto value = decode_at(r, depth + 1);
    if (!value) return std::unexpected(value.error());
    auto& entries = dict.entries();
    // Follows the rule of XPCDictionary::insert: for a repeated key the last value wins and the
    // first position stays. Entries are pushed directly, without insert's scan, so this index is
    // what keeps keys unique. It stores positions because the entries may move as they grow.
    if (auto it = index.find(*key); it != index.end()) {
      entries[it->second].value = std::move(*value);
    } else {
      index.emplace(*key, entries.size());
      entries.push_back({std::string(*key), std::move(*value)});
    }
  }
  return XPCObject(std::move(dict));
}

std::expected<XPCObject, FormatError> decode_at(ByteReader& r, std::size_t depth) {
  // The outermost object has depth 0 and each container or file transfer adds one, so an object at
  // kMaxDepth is still accepted and one below it is not. This bounds the recursion, and with it
  // the stack that input can use.
  if (depth > kMaxDepth) return std::unexpected(FormatError::make(FormatError::Kind::too_deep, kMaxDepth));
  auto tag = r.u32le();
  if (!tag) return eof(tag.error());
  // The number may match none of the tags; it then falls through the switch to the unknown type
  // error at the end.
  switch (static_cast<Tag>(*tag)) {
    case Tag::null: return XPCObject(XPCNull{});
    case Tag::boolean: {
      auto b = r.u32le();  // one byte of value, three of padding
      if (!b) return eof(b.error());
      // Just the low byte decides, so 0x00000100 reads as false and 0x00000002 as true.
      return XPCObject((*b & 0xFF) != 0);
    }
    case Tag::int64: {
      auto v = r.u64le();
      if (!v) return eof(v.error());
      return XPCObject(static_cast<std::int64_t>(*v));
    }
    case Tag::uint64: {
      auto v = r.u64le();
      if (!v) return eof(v.error());
      return XPCObject(*v);
    }
    case Tag::double_: {
      auto v = r.f64le();
      if (!v) return eof(v.error());
      return XPCObject(*v);
    }
    case Tag::date: {
      auto v = r.u64le();
      if (!v) return eof(v.error());
      return XPCObject(XPCDate{*v});
    }
    case Tag::data: {
      auto n = r.u32le();
      if (!n) return eof(n.error());
      auto bytes = r.take(*n);  // checked against what is present before copying
      if (!bytes) return eof(bytes.error());
      // Copied so that the object owns its bytes and can outlive the input buffer.
      Bytes copy(bytes->begin(), bytes->end());
      skip_padding(r, *n);
      return XPCObject(std::move(copy));
    }
    case Tag::string: {
      auto n = r.u32le();
      if (!n) return eof(n.error());
      auto raw = r.take(*n);
      if (!raw) return eof(raw.error());
      auto text = c_string(*raw);
      if (!text) return std::unexpected(FormatError::make(FormatError::Kind::invalid_c_string));
      skip_padding(r, *n);
      return XPCObject(std::string(*text));
    }
    case Tag::uuid: {
      auto raw = r.take(16);
      if (!raw) return eof(raw.error());
      XPCUuid u;
      for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>((*raw)[i]);
      return XPCObject(u);
    }
    case Tag::array: {
      // The length must be present but is otherwise ignored; the count below decides how many
      // items are read.
      if (auto length = r.u32le(); !length) return eof(length.error());
      auto count = r.u32le();
      if (!count) return eof(count.error());
      // Nothing is reserved from the count: the array grows only as objects
      // that are actually present decode.
      XPCArray items;
      // Each item needs at least its four-byte tag, so a count larger than the input can hold ends
      // with an end-of-input error instead of running on.
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto item = decode_at(r, depth + 1);
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
      }
      return XPCObject(std::move(items));
    }
    case Tag::dictionary: return decode_dictionary(r, depth);
    case Tag::file_transfer: {
      auto id = r.u64le();
      if (!id) return eof(id.error());
      auto data = decode_at(r, depth + 1);
      if (!data) return std::unexpected(data.error());
      return XPCObject(XPCFileTransfer(static_cast<std::int64_t>(*id), std::move(*data)));
    }
  }
  return std::unexpected(FormatError::make(FormatError::Kind::unknown_xpc_type, *tag));
}

}  // namespace

// Starts at the reader's current position, expects no magic number or version, and on success
// leaves the reader after the object so that the caller can go on reading.
std::expected<XPCObject, FormatError> XPCObject::decode_object(ByteReader& reader) {
  return decode_at(reader, 0);
}

// Checks the magic number and version that encode writes before reading the object. Bytes left
// over after that object are not examined.
std::expected<XPCObject, FormatError> XPCObject::decode(ByteSpan body) {
  ByteReader r(body);
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  if (!r.fields(platform::Endian::little, magic, version)) {
    return std::unexpected(FormatError::make(FormatError::Kind::short_body, body.size(), 8));
  }
  if (magic != kBodyMagic) return std::unexpected(FormatError::make(FormatError::Kind::invalid_xpc_magic));
  if (version != kBodyVersion) return std::unexpected(FormatError::make(FormatError::Kind::unexpected_xpc_version));
  return decode_at(r, 0);
}

// Decodes one message from the front of the buffer and reports how many bytes it took, so a caller
// holding several messages can step to the next. A buffer that ends inside the header gives
// short_header, and one that ends inside the body gives size_mismatch.
std::expected<XPCMessage::Decoded, FormatError> XPCMessage::decode_prefix(ByteSpan bytes) {
  ByteReader r(bytes);
  std::uint32_t magic = 0;
  XPCMessage m;
  std::uint64_t body_length = 0;
  std::uint64_t id = 0;
  if (!r.fields(platform::Endian::little, magic, m.flags, body_length, id)) {
    return std::unexpected(FormatError::make(FormatError::Kind::short_header, bytes.size(), kMessageHeaderLength));
  }
  if (magic != kMessageMagic) return std::unexpected(FormatError::make(FormatError::Kind::malformed_xpc));
  // Tested while the length is still 64 bits wide, before it is narrowed for take and added to the
  // header length in the error below.
  if (body_length > kMaxBodyLength) {
    return std::unexpected(FormatError::make(FormatError::Kind::body_too_large, body_length, kMaxBodyLength));
  }
  auto body_bytes = r.take(static_cast<std::size_t>(body_length));
  if (!body_bytes) {
    return std::unexpected(
        FormatError::make(FormatError::Kind::size_mismatch, bytes.size(), kMessageHeaderLength + body_length));
  }
  // A length of 0 means no body at all, so message stays empty. Any other length must hold a
  // complete body with its magic number and version.
  if (body_length > 0) {
    auto body = XPCObject::decode(*body_bytes);
    if (!body) return std::unexpected(body.error());
    m.message = std::move(*body);
  }
  m.message_id = id;
  return Decoded{std::move(m), kMessageHeaderLength + static_cast<std::size_t>(body_length)};
}

// For a buffer holding a single message: the consumed size is dropped, so bytes after the message
// go unnoticed.
std::expected<XPCMessage, FormatError> XPCMessage::decode(ByteSpan bytes) {
  auto d = decode_prefix(bytes);
  if (!d) return std::unexpected(d.error());
  return std::move(d->message);
}

// --- debug forms ------------------------------------------------------------

namespace {

std::string debug_double(double v) {
  std::string s = fmt::format("{}", v);
  // The letters also catch exponents as well as "inf" and "nan", which must not get a ".0"
  // appended.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 1 prints as 1.0, as a real
  return s;
}

}  // namespace

// Builds one line of text recursively, with dictionary entries in their stored order. Keys and
// strings are quoted, so punctuation inside them is not mistaken for structure.
std::string debug_string(const XPCObject& object) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, XPCNull>) {
          return "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          return fmt::format("Bool({})", v);
        } else if constexpr (std::is_same_v<T, XPCDictionary>) {
          std::string out = "Dictionary({";
          bool first = true;
          for (const auto& e : v.entries()) {
            if (!first) out += ", ";
            first = false;
            out += platform::text::quoted(e.key) + ": " + debug_string(e.value);
          }
          return out + "})";
        } else if constexpr (std::is_same_v<T, XPCArray>) {
          std::string out = "Array([";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += debug_string(v[i]);
          }
          return out + "])";
        } else if constexpr (std::is_same_v<T, double>) {
          return "Double(" + debug_double(v) + ")";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return fmt::format("Int64({})", v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return fmt::format("UInt64({})", v);
        } else if constexpr (std::is_same_v<T, XPCDate>) {
          return fmt::format("Date({}ns)", v.nanos_since_epoch);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "String(" + platform::text::quoted(v) + ")";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          // Only the length: data values may be key material.
          return fmt::format("Data(len={})", v.size());
        } else if constexpr (std::is_same_v<T, XPCUuid>) {
          return "Uuid(" + v.to_string() + ")";
        } else {
          // Reached by elimination. A new alternative without a branch of its own would land here
          // and fail to compile unless it had msg_id and data, which shows where one is needed.
          return fmt::format("FileTransfer {{ msg_id: {}, data: {} }}", v.msg_id, debug_string(v.data()));
        }
      },
      object.value);
}

// Names the known flags in table order and joins them with " | ". Bits that no name covers are
// gathered in one Custom value in hexadecimal, so nothing set is hidden. Zero gives an empty
// string, which prints as "flags: []".
std::string debug_flags(std::uint32_t f) {
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {flags::always_set, "AlwaysSet"},         {flags::data, "DataFlag"},
      {flags::wanting_reply, "WantingReply"},   {flags::reply, "Reply"},
      {flags::init_handshake, "InitHandshake"},
  };
  std::string out;
  std::uint32_t rest = f;
  for (const auto& [bit, name] : kNames) {
    if (f & bit) {
      if (!out.empty()) out += " | ";
      out += name;
      rest &= ~bit;
    }
  }
  if (rest) {
    if (!out.empty()) out += " | ";
    out += fmt::format("Custom(0x{:X})", rest);
  }
  return out;
}

// Some and None separate an absent id or body from one that is present but zero or null: a missing
// body prints as None, a null object as Some(Null).
std::string debug_string(const XPCMessage& m) {
  return fmt::format("XPCMessage {{ flags: [{}], message_id: {}, message: {} }}", debug_flags(m.flags),
                     m.message_id ? fmt::format("Some({})", *m.message_id) : std::string("None"),
                     m.message ? "Some(" + debug_string(*m.message) + ")" : std::string("None"));
}

}  // namespace corvex::xpc

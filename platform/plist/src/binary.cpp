// Binary property lists ("bplist00").
//
// Layout: the 8-byte magic, the objects, an offset table (one big-endian
// offset per object, `offset_size` bytes each) and a 32-byte trailer: 6 unused
// bytes, the offset size, the reference size, then three big-endian 64-bit
// fields: object count, top object and offset-table position. Containers hold
// object references (indices into the offset table) of `ref_size` bytes.
//
// Every marker's low nibble is a count, or 0xF followed by an integer object
// holding the count. Integers of 1, 2 and 4 bytes are unsigned, 8 bytes
// signed, 16 bytes signed 128-bit (used for values above INT64_MAX).

#include <bit>
#include <cstring>

#include "codec_util.hpp"
#include "platform/plist/plist.hpp"

namespace platform::plist {

namespace {

using codec::fail;
using K = Error::Kind;

// Together with the trailer size this sets the smallest document accepted, 40 bytes. It is also
// the lowest offset an object or the offset table may have.
constexpr std::size_t header_size = 8;
constexpr std::size_t trailer_size = 32;

// Decodes one document. `run` checks the trailer and fixes the table geometry, then `read_object`
// descends from the top object, with arrays and dictionaries coming back to it through
// `read_child`. The members set in `run` must be in place before that first descent, since every
// offset lookup relies on them. The document is held as a view and must outlive the reader;
// strings and data are copied into the result.
class BinaryReader {
 public:
  BinaryReader(ByteSpan doc, const Limits& limits) : doc_(doc), budget_(limits) {}

  std::expected<Value, Error> run() {
    // Must come first: it keeps the magic read and the subtraction that finds the trailer within
    // the document.
    if (doc_.size() < header_size + trailer_size) {
      return fail(K::truncated, doc_.size(), "document shorter than header and trailer");
    }
    auto magic = as_chars(doc_.first(8));
    // The name and the version are tested apart, so a document of another version reports
    // `unsupported` rather than `malformed`.
    if (magic.substr(0, 6) != "bplist") return fail(K::malformed, 0, "missing binary property-list magic");
    if (magic.substr(6) != "00") return fail(K::unsupported, 6, "unsupported binary property-list version");

    const std::size_t trailer_at = doc_.size() - trailer_size;
    ByteReader t(doc_);
    std::uint8_t offset_size = 0;
    std::uint8_t ref_size = 0;
    std::uint64_t count = 0;
    std::uint64_t top = 0;
    std::uint64_t table_at = 0;
    // 6 bytes unused and the sort version, then the fields.
    if (!t.seek(trailer_at + 6) || !t.fields(Endian::big, offset_size, ref_size, count, top, table_at)) {
      return fail(K::truncated, doc_.size(), "document shorter than header and trailer");
    }
    offset_size_ = offset_size;
    ref_size_ = ref_size;
    // The size is later a divisor and the width of a 64-bit read, so both 0 and anything above 8
    // have to be refused here.
    if (offset_size_ < 1 || offset_size_ > 8) return fail(K::malformed, trailer_at + 6, "offset size not 1 to 8");
    if (ref_size_ < 1 || ref_size_ > 8) return fail(K::malformed, trailer_at + 7, "reference size not 1 to 8");
    if (count == 0) return fail(K::malformed, trailer_at + 8, "no objects");
    if (table_at < header_size || table_at > trailer_at) {
      return fail(K::bad_reference, trailer_at + 24, "offset table outside the document");
    }
    // The table must fit between its start and the trailer; this bounds the
    // object count by the document's size before anything is allocated.
    if (count > (trailer_at - table_at) / offset_size_) {
      return fail(K::bad_reference, trailer_at + 8, "offset table runs past the trailer");
    }
    if (top >= count) return fail(K::bad_reference, trailer_at + 16, "top object reference out of range");
    table_at_ = static_cast<std::size_t>(table_at);
    count_ = static_cast<std::size_t>(count);
    // One flag per object, set while that container's children are being read. Allocation is
    // reasonable here only because the count was bounded just above.
    in_progress_.assign(count_, false);
    // The top object starts at depth 0. The last argument is the position of the trailer's
    // top-object field, so a bad entry is reported where the reference stands.
    return read_object(static_cast<std::size_t>(top), 0, trailer_at + 16);
  }

 private:
  // The offset of object `ref`; `from` is where the reference was read.
  std::expected<std::size_t, Error> object_offset(std::size_t ref, std::size_t from) {
    // Tested before the multiplication below, so the entry position stays inside the table that
    // `run` measured.
    if (ref >= count_) return fail(K::bad_reference, from, "object reference out of range");
    // The table was checked against the trailer in run(); the read is checked all the same.
    ByteReader r(doc_);
    const std::size_t entry_at = table_at_ + ref * offset_size_;
    if (!r.seek(entry_at)) return fail(K::bad_reference, from, "object reference out of range");
    auto entry = r.uint(offset_size_, Endian::big);
    if (!entry) return std::unexpected(truncated(entry.error()));
    const std::uint64_t off = *entry;
    // Only the range is checked. Offsets may come in any order, and several table entries may name
    // the same position.
    if (off < header_size || off >= table_at_) {
      return fail(K::bad_reference, table_at_ + ref * offset_size_, "object offset outside the object area");
    }
    return static_cast<std::size_t>(off);
  }

  // Objects live between the header and the offset table; a read past the
  // table's start is a truncated object.
  ByteReader object_reader(std::size_t at) const {
    // The view is cut at the offset table but still starts at byte 0, so reader offsets remain
    // document offsets and can go straight into errors.
    ByteReader r(doc_.first(table_at_));
    (void)r.seek(at);
    return r;
  }

  // For callers that have only the reader at hand: the error carries the reader's current
  // position. The other overload takes the position recorded in the failed read.
  static Error truncated(const ByteReader& r) {
    return Error(K::truncated, r.offset(), "object runs past the object area");
  }
  static Error truncated(const platform::ShortRead& at) {
    return Error(K::truncated, at.offset, "object runs past the object area");
  }

  // A count from a marker's low nibble, or the integer object after it.
  std::expected<std::uint64_t, Error> read_count(ByteReader& r, unsigned nibble) {
    // Nibbles 0 to 14 are the count itself. For example 0x53 is a string of 3 bytes, while 0x5F
    // 0x11 0x01 0x2C holds a 2-byte integer and means 300 bytes.
    if (nibble != 0xF) return nibble;
    std::size_t at = r.offset();
    auto m = r.u8();
    if (!m) return std::unexpected(truncated(r));
    // Accepts only integer markers 0x10 to 0x13, that is 1, 2, 4 or 8 bytes. The value is taken as
    // unsigned even at 8 bytes, so callers must hold it against the bytes left before using it.
    if ((*m & 0xF0) != 0x10 || (*m & 0x0F) > 3) return fail(K::malformed, at, "count is not an integer object");
    auto v = r.uint(std::size_t{1} << (*m & 0x0F), Endian::big);
    if (!v) return std::unexpected(truncated(r));
    return *v;
  }

  // Reads the object that `ref` names, at nesting level `depth`; `from` is used only to place
  // errors about the reference itself. The result is never cached: an object reached twice is
  // decoded twice.
  std::expected<Value, Error> read_object(std::size_t ref, std::size_t depth, std::size_t from) {
    auto at = object_offset(ref, from);
    if (!at) return std::unexpected(at.error());
    // Charged on each visit, not once per table entry, so a small document whose containers share
    // children cannot multiply into an unbounded number of values.
    if (auto ok = budget_.object(*at); !ok) return std::unexpected(ok.error());
    ByteReader r = object_reader(*at);
    auto marker = r.u8();
    if (!marker) return std::unexpected(truncated(r));
    const unsigned hi = *marker >> 4;
    const unsigned lo = *marker & 0x0F;
    switch (hi) {
      case 0x0:
        if (*marker == 0x08) return Value(false);
        if (*marker == 0x09) return Value(true);
        return fail(K::unsupported, *at, "unsupported object type");
      case 0x1: return read_integer(r, lo, *at);
      case 0x2: {
        if (lo == 2) {
          auto f = r.f32be();
          if (!f) return std::unexpected(truncated(r));
          // Widened to double, the only real type a `Value` has. Writing it back therefore yields
          // an 8-byte real.
          return Value(static_cast<double>(*f));
        }
        if (lo == 3) {
          auto d = r.f64be();
          if (!d) return std::unexpected(truncated(r));
          return Value(*d);
        }
        return fail(K::unsupported, *at, "unsupported real size");
      }
      case 0x3: {
        if (*marker != 0x33) return fail(K::unsupported, *at, "unsupported date size");
        auto d = r.f64be();
        if (!d) return std::unexpected(truncated(r));
        return Value(Date{*d});
      }
      case 0x4: {
        auto n = read_count(r, lo);
        if (!n) return std::unexpected(n.error());
        // Taking the bytes first proves that they exist; the payload budget is then charged before
        // the copy is made.
        auto bytes = r.take(static_cast<std::size_t>(*n));
        if (!bytes) return std::unexpected(truncated(bytes.error()));
        if (auto ok = budget_.payload(bytes->size(), *at); !ok) return std::unexpected(ok.error());
        return Value(Bytes(bytes->begin(), bytes->end()));
      }
      case 0x5: {
        auto n = read_count(r, lo);
        if (!n) return std::unexpected(n.error());
        const std::size_t start = r.offset();
        auto raw = r.take(static_cast<std::size_t>(*n));
        if (!raw) return std::unexpected(truncated(raw.error()));
        if (auto ok = budget_.payload(raw->size(), *at); !ok) return std::unexpected(ok.error());
        const auto text = as_chars(*raw);
        // The result must be UTF-8, and bytes below 0x80 are already that. A higher byte has no
        // defined meaning in this string form, so it is refused rather than converted.
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return fail(K::invalid_value, start + i, "non-ASCII byte in an ASCII string");
          }
        }
        return Value(std::string(text));
      }
      case 0x6: return read_utf16(r, lo, *at);
      case 0x8: {
        // The nibble is the length minus one, so a UID takes 1 to 16 bytes and has no extended
        // count.
        std::size_t len = lo + 1;
        auto bytes = r.take(len);
        if (!bytes) return std::unexpected(truncated(r));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < len; ++i) {
          // Leading bytes beyond the last eight must be zero, or the shift below would silently
          // drop them. For a 10-byte UID this tests the bytes at index 0 and 1.
          if (len - i > 8 && (*bytes)[i] != std::byte{0}) return fail(K::out_of_range, *at, "UID wider than 64 bits");
          v = (v << 8) | std::to_integer<std::uint64_t>((*bytes)[i]);
        }
        return Value(Uid{v});
      }
      case 0xA: return read_array(r, lo, ref, depth, *at);
      case 0xD: return read_dict(r, lo, ref, depth, *at);
      default: return fail(K::unsupported, *at, "unsupported object type");
    }
  }

  // The width decides the sign: a single byte 0xFF reads as 255, whereas eight 0xFF bytes read as
  // -1.
  std::expected<Value, Error> read_integer(ByteReader& r, unsigned lo, std::size_t at) {
    switch (lo) {
      case 0:
      case 1:
      case 2: {
        auto v = r.uint(std::size_t{1} << lo, Endian::big);
        if (!v) return std::unexpected(truncated(r));
        return Value(Integer(*v));
      }
      case 3: {
        auto v = r.u64be();
        if (!v) return std::unexpected(truncated(r));
        return Value(Integer(static_cast<std::int64_t>(*v)));
      }
      case 4: {
        auto high = r.u64be();
        auto low = r.u64be();
        if (!high || !low) return std::unexpected(truncated(r));
        // A zero upper half leaves the whole unsigned 64-bit range, which is how values above
        // INT64_MAX arrive.
        if (*high == 0) return Value(Integer(*low));
        // An upper half of all ones is a negative number, and it fits int64 only if the lower half
        // has its top bit set too. Without that second test, a value below INT64_MIN would turn
        // into a positive one.
        if (*high == ~std::uint64_t{0} && (*low >> 63) != 0) return Value(Integer(static_cast<std::int64_t>(*low)));
        return fail(K::out_of_range, at, "integer outside the 64-bit range");
      }
      default: return fail(K::unsupported, at, "unsupported integer size");
    }
  }

  // Converts big-endian UTF-16 to UTF-8, joining surrogate pairs and refusing lone ones.
  std::expected<Value, Error> read_utf16(ByteReader& r, unsigned lo, std::size_t at) {
    auto n = read_count(r, lo);
    if (!n) return std::unexpected(n.error());
    // The count is in 16-bit units, not bytes, hence the halving. It also keeps the
    // multiplications by 3 below from overflowing.
    if (*n > r.remaining() / 2) return std::unexpected(truncated(r));
    const auto units = static_cast<std::size_t>(*n);
    // UTF-8 needs at most 3 bytes per UTF-16 unit.
    if (auto ok = budget_.payload(units * 3, at); !ok) return std::unexpected(ok.error());
    std::string out;
    out.reserve(units * 3);
    for (std::size_t i = 0; i < units; ++i) {
      const std::size_t unit_at = r.offset();
      const auto unit = r.u16be();
      if (!unit) return std::unexpected(truncated(unit.error()));
      char32_t u = *unit;
      if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate in the last unit must stop here; reading on would take the bytes of
        // whatever follows the string as its partner.
        if (i + 1 == units) return fail(K::invalid_utf8, unit_at, "unpaired UTF-16 surrogate");
        const auto second = r.u16be();
        if (!second) return std::unexpected(truncated(second.error()));
        const char32_t low = *second;
        if (low < 0xDC00 || low > 0xDFFF) return fail(K::invalid_utf8, unit_at, "unpaired UTF-16 surrogate");
        ++i;
        // Each surrogate supplies 10 bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return fail(K::invalid_utf8, unit_at, "unpaired UTF-16 surrogate");
      }
      codec::append_utf8(out, u);
    }
    return Value(std::move(out));
  }

  // The `i`-th reference of a run that starts at `at` (its length was
  // checked against the object area when the count was read; the read is
  // checked all the same).
  std::expected<std::size_t, Error> ref_at(std::size_t at, std::size_t i) const {
    ByteReader r(doc_.first(table_at_));
    const std::size_t ref_pos = at + i * ref_size_;
    if (!r.seek(ref_pos)) return fail(K::truncated, ref_pos, "object runs past the object area");
    auto v = r.uint(ref_size_, Endian::big);
    if (!v) return std::unexpected(truncated(v.error()));
    // Clamped rather than cut off: where `size_t` is narrower than 64 bits, a huge reference must
    // stay out of range for `object_offset` instead of wrapping to a valid index.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*v, SIZE_MAX));
  }

  // Checks a container's count before anything is reserved for it: its
  // references must be in the document and its elements within the budget.
  std::expected<std::size_t, Error> container_count(ByteReader& r, unsigned lo, std::size_t per_entry,
                                                    std::size_t depth, std::size_t at) {
    // Containers alone are held to the depth limit, so a scalar may sit inside a container at the
    // deepest level. The check precedes the recursion it bounds.
    if (auto ok = budget_.depth(depth + 1, at); !ok) return std::unexpected(ok.error());
    auto n = read_count(r, lo);
    if (!n) return std::unexpected(n.error());
    // `per_entry` is 1 for arrays and 2 for dictionaries, which hold a key and a value reference.
    // With 20 bytes left and 2-byte references, a dictionary may have at most 5 entries.
    if (*n > r.remaining() / (ref_size_ * per_entry)) return std::unexpected(truncated(r));
    if (!budget_.room_for(static_cast<std::size_t>(*n) * per_entry)) {
      return fail(K::too_many_objects, at, "more values than the object limit");
    }
    return static_cast<std::size_t>(*n);
  }

  std::expected<Value, Error> read_array(ByteReader& r, unsigned lo, std::size_t self, std::size_t depth,
                                         std::size_t at) {
    auto n = container_count(r, lo, 1, depth, at);
    if (!n) return std::unexpected(n.error());
    // Taken after the count was read, because an extended count moves the start of the references.
    const std::size_t refs_at = r.offset();
    // Set before any child is read, so that a reference back to this array is caught at whatever
    // depth it occurs.
    in_progress_[self] = true;
    Array out;
    out.reserve(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      auto ref = ref_at(refs_at, i);
      if (!ref) return std::unexpected(ref.error());
      auto child = read_child(*ref, depth, refs_at + i * ref_size_);
      if (!child) return std::unexpected(child.error());
      out.push_back(std::move(*child));
    }
    // Cleared once the children are done: a later reference from elsewhere is sharing, not a
    // cycle. Error returns skip this, which is harmless as they end the whole read.
    in_progress_[self] = false;
    return Value(std::move(out));
  }

  std::expected<Value, Error> read_dict(ByteReader& r, unsigned lo, std::size_t self, std::size_t depth,
                                        std::size_t at) {
    auto n = container_count(r, lo, 2, depth, at);
    if (!n) return std::unexpected(n.error());
    const std::size_t keys_at = r.offset();
    // All key references come first, then all value references. With 3 entries, 2-byte references
    // and keys at 100, the values start at 106.
    const std::size_t values_at = keys_at + *n * ref_size_;
    in_progress_[self] = true;
    Dictionary out;
    auto& entries = detail::DictionaryBuilder::entries(out);
    entries.reserve(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      auto key_ref = ref_at(keys_at, i);
      if (!key_ref) return std::unexpected(key_ref.error());
      auto key = read_child(*key_ref, depth, keys_at + i * ref_size_);
      if (!key) return std::unexpected(key.error());
      // Keys are full objects and pass through the same budget and cycle checks as values; only
      // afterwards is their kind tested.
      auto* text = std::get_if<std::string>(&key->storage());
      if (!text) return fail(K::malformed, keys_at + i * ref_size_, "dictionary key is not a string");
      auto value_ref = ref_at(values_at, i);
      if (!value_ref) return std::unexpected(value_ref.error());
      auto value = read_child(*value_ref, depth, values_at + i * ref_size_);
      if (!value) return std::unexpected(value.error());
      // Appended without a lookup, so uniqueness does not hold until the check after the loop has
      // passed.
      entries.push_back(DictEntry{std::move(*text), std::move(*value)});
    }
    in_progress_[self] = false;
    // One check over the finished list replaces a search per entry. The index it returns also
    // locates the key's reference for the error.
    if (auto dup = codec::first_duplicate_key(entries); dup != std::string_view::npos) {
      return fail(K::duplicate_key, keys_at + dup * ref_size_, "duplicate dictionary key");
    }
    return Value(std::move(out));
  }

  // The cycle test must come before the descent, since `read_object` does not look at the flags.
  // An out-of-range index skips it and is refused by `object_offset`.
  std::expected<Value, Error> read_child(std::size_t ref, std::size_t depth, std::size_t from) {
    if (ref < count_ && in_progress_[ref]) return fail(K::cycle, from, "container contains itself");
    return read_object(ref, depth + 1, from);
  }

  ByteSpan doc_;
  codec::Budget budget_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::size_t count_ = 0;
  std::size_t table_at_ = 0;
  std::vector<bool> in_progress_;
};

// --- writer -------------------------------------------------------------------

std::size_t width_for(std::uint64_t max_value) {
  if (max_value < (std::uint64_t{1} << 8)) return 1;
  if (max_value < (std::uint64_t{1} << 16)) return 2;
  if (max_value < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

// Encodes one value in two passes: `check` validates and counts without writing, then `emit`
// appends objects and records where each begins, and `run` closes with table and trailer. An
// instance serves one run, since the recorded offsets are not reset. The buffer and the limits are
// held by reference and must outlive it.
class BinaryWriter {
 public:
  BinaryWriter(Bytes& out, const Limits& limits) : out_(out), w_(out), limits_(limits) {}

  std::expected<void, Error> run(const Value& top) {
    std::size_t count = 0;
    if (auto ok = check(top, 0, count); !ok) return ok;
    // References run from 0 to count - 1, so 256 objects still fit 1-byte references. The count is
    // at least 1, as the top value counts itself.
    ref_size_ = width_for(count - 1);
    // The buffer may already hold other data; offsets are measured from here so that the document
    // stands on its own.
    base_ = out_.size();
    offsets_.reserve(count);
    w_.chars("bplist00");
    // For {"a": 1} this writes the key at offset 8, the integer at 10 and the dictionary at 12 as
    // D1 00 01. The top reference is 2, the table starts at 15 and holds 08 0A 0C, and the
    // document is 50 bytes long.
    std::size_t top_ref = emit(top);
    const std::size_t table_at = out_.size() - base_;
    // Objects are only ever appended, so the last offset is the largest and decides the width for
    // all.
    const std::size_t offset_size = width_for(offsets_.empty() ? 0 : offsets_.back());
    for (auto off : offsets_) w_.uint(off, offset_size, Endian::big);
    for (int i = 0; i < 6; ++i) w_.u8(0);
    w_.u8(static_cast<std::uint8_t>(offset_size));
    w_.u8(static_cast<std::uint8_t>(ref_size_));
    w_.u64be(offsets_.size());
    w_.u64be(top_ref);
    w_.u64be(table_at);
    return {};
  }

 private:
  // Validates what the format cannot carry and counts the objects, so
  // reference sizes are known before the first container is written.
  std::expected<void, Error> check(const Value& v, std::size_t depth, std::size_t& count) {
    ++count;
    switch (v.kind()) {
      case Kind::string:
        if (codec::find_invalid_utf8(*v.as_string()) != std::string_view::npos) {
          return fail(K::invalid_utf8, 0, "string is not valid UTF-8");
        }
        return {};
      case Kind::array:
        if (depth + 1 > limits_.max_depth) return fail(K::depth_exceeded, 0, "nesting deeper than the depth limit");
        for (const auto& e : *v.as_array()) {
          if (auto ok = check(e, depth + 1, count); !ok) return ok;
        }
        return {};
      case Kind::dictionary:
        if (depth + 1 > limits_.max_depth) return fail(K::depth_exceeded, 0, "nesting deeper than the depth limit");
        for (const auto& e : *v.as_dict()) {
          // A key becomes a string object of its own, so each entry adds one here besides what its
          // value adds.
          ++count;
          if (codec::find_invalid_utf8(e.key) != std::string_view::npos) {
            return fail(K::invalid_utf8, 0, "dictionary key is not valid UTF-8");
          }
          if (auto ok = check(e.value, depth + 1, count); !ok) return ok;
        }
        return {};
      default: return {};
    }
  }

  void marker_with_count(std::uint8_t type, std::size_t n) {
    // A nibble of 15 announces a separate count, so a length of exactly 15 already needs the long
    // form: for a string, 5F 10 0F.
    if (n < 15) {
      w_.u8(static_cast<std::uint8_t>(type | n));
      return;
    }
    w_.u8(static_cast<std::uint8_t>(type | 0x0F));
    std::size_t width = width_for(n);
    // The integer marker stores the width as a power of two: widths 1, 2, 4 and 8 give 0x10 to
    // 0x13.
    w_.u8(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
    w_.uint(n, width, Endian::big);
  }

  // Gives the next object its reference number and records its start. Call it right before the
  // marker is written and after all children, or the offset would point at a child.
  std::size_t begin_object() {
    offsets_.push_back(out_.size() - base_);
    return offsets_.size() - 1;
  }

  std::size_t emit_string(std::string_view s) {
    std::size_t ref = begin_object();
    if (codec::is_ascii(s)) {
      marker_with_count(0x50, s.size());
      w_.chars(s);
    } else {
      std::vector<std::uint16_t> units;
      codec::append_utf16(units, s);
      // The count is in UTF-16 units, not UTF-8 bytes: "é" is two bytes in the value but is
      // written as 61 00 E9. The conversion relies on `check` having accepted the text.
      marker_with_count(0x60, units.size());
      for (auto u : units) w_.u16be(u);
    }
    return ref;
  }

  // Children first, then the container, so its references are known when it
  // is written (the top object ends up last; the trailer says which it is).
  std::size_t emit(const Value& v) {
    switch (v.kind()) {
      case Kind::array: {
        std::vector<std::size_t> refs;
        refs.reserve(v.as_array()->size());
        for (const auto& e : *v.as_array()) refs.push_back(emit(e));
        std::size_t ref = begin_object();
        marker_with_count(0xA0, refs.size());
        for (auto r : refs) w_.uint(r, ref_size_, Endian::big);
        return ref;
      }
      case Kind::dictionary: {
        const auto& d = *v.as_dict();
        std::vector<std::size_t> keys, values;
        keys.reserve(d.size());
        values.reserve(d.size());
        for (const auto& e : d) {
          // Key and value objects alternate in the output, while their references are gathered in
          // two lists because the container stores all keys before all values.
          keys.push_back(emit_string(e.key));
          values.push_back(emit(e.value));
        }
        std::size_t ref = begin_object();
        marker_with_count(0xD0, keys.size());
        for (auto r : keys) w_.uint(r, ref_size_, Endian::big);
        for (auto r : values) w_.uint(r, ref_size_, Endian::big);
        return ref;
      }
      case Kind::string: return emit_string(*v.as_string());
      default: break;
    }
    std::size_t ref = begin_object();
    switch (v.kind()) {
      case Kind::boolean: w_.u8(*v.as_bool() ? 0x09 : 0x08); break;
      case Kind::integer: {
        const Integer& i = *v.as_integer();
        // Negatives always take 8 bytes, because the shorter forms are unsigned: -1 in one byte
        // would read back as 255.
        if (i.is_negative()) {
          w_.u8(0x13);
          w_.u64be(i.bits());
        } else if (i.bits() > static_cast<std::uint64_t>(INT64_MAX)) {
          // 8-byte integers are signed, so larger values need the 16-byte form.
          w_.u8(0x14);
          // The zero upper half marks the number as positive; the reader then takes the lower half
          // as unsigned.
          w_.u64be(0);
          w_.u64be(i.bits());
        } else {
          std::size_t width = width_for(i.bits());
          w_.u8(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
          w_.uint(i.bits(), width, Endian::big);
        }
        break;
      }
      case Kind::real:
        w_.u8(0x23);
        // The bit pattern is stored as it is, so NaN and infinities are carried through; `check`
        // puts no limit on reals or dates.
        w_.u64be(std::bit_cast<std::uint64_t>(*v.as_real()));
        break;
      case Kind::date:
        w_.u8(0x33);
        w_.u64be(std::bit_cast<std::uint64_t>(v.as_date()->seconds_since_2001));
        break;
      case Kind::data:
        marker_with_count(0x40, v.as_data()->size());
        w_.bytes(*v.as_data());
        break;
      case Kind::uid: {
        std::uint64_t u = v.as_uid()->value;
        std::size_t width = width_for(u);
        // UID markers hold the width minus one, unlike the power of two used for integers. The UID
        // 300 becomes 81 01 2C.
        w_.u8(static_cast<std::uint8_t>(0x80 | (width - 1)));
        w_.uint(u, width, Endian::big);
        break;
      }
      default: break;  // containers and strings handled above
    }
    return ref;
  }

  Bytes& out_;
  ByteWriter w_;
  const Limits& limits_;
  std::size_t base_ = 0;
  std::size_t ref_size_ = 1;
  std::vector<std::uint64_t> offsets_;
};

}  // namespace

std::expected<Value, Error> parse_binary(ByteSpan bytes, const Limits& limits) {
  // Refused before the reader looks at any content, so the limit holds whatever the document
  // claims about itself.
  if (bytes.size() > limits.max_document_bytes) {
    return fail(K::too_large, 0, "document larger than the size limit");
  }
  return BinaryReader(bytes, limits).run();
}

std::expected<void, Error> write_binary(const Value& value, Bytes& out, const Limits& limits) {
  const std::size_t before = out.size();
  auto result = BinaryWriter(out, limits).run(value);
  // Drops whatever was appended and leaves the caller's earlier bytes in place, so a failed write
  // does not show in the buffer.
  if (!result) out.resize(before);
  return result;
}

}  // namespace platform::plist

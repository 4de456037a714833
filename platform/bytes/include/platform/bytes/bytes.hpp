// Byte buffers and the one cursor every decoder of outside bytes reads through.
//
// `ByteReader` never reads past its end: every read that finds too few bytes
// left fails with a `ShortRead` saying where it was, and the cursor does not
// move then. Decoders check each read where it happens (never a length once and
// the reads after it unchecked), and check counts against `remaining()` and a
// named cap before they allocate. A field of a buffer whose size is fixed at
// compile time is read with `load`, whose bounds the compiler checks.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<std::byte>;
using ByteSpan = std::span<const std::byte>;

[[nodiscard]] inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
[[nodiscard]] inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
[[nodiscard]] inline Bytes to_bytes(std::string_view s) {
  auto b = as_bytes(s);
  return {b.begin(), b.end()};
}

enum class Endian { little, big };

// A read that found too few bytes: the offset it started at, the bytes it
// wanted and the bytes that were left there.
struct ShortRead {
  std::size_t offset = 0;
  std::size_t wanted = 0;
  std::size_t left = 0;

  // "4 bytes wanted at offset 12, 2 left", for debug texts and logs.
  [[nodiscard]] std::string debug() const {
    return std::to_string(wanted) + " bytes wanted at offset " + std::to_string(offset) + ", " + std::to_string(left) +
           " left";
  }
  friend bool operator==(const ShortRead&, const ShortRead&) = default;
};

template <class T>
using Read = std::expected<T, ShortRead>;

namespace detail {
template <std::unsigned_integral T>
[[nodiscard]] T decode_uint(const std::byte* at, Endian order) {
  T v = 0;
  std::memcpy(&v, at, sizeof(T));
  if ((order == Endian::big) != (std::endian::native == std::endian::big)) v = std::byteswap(v);
  return v;
}
}  // namespace detail

// The unsigned integer at byte `At` of a buffer of fixed size: a field past
// the end does not compile.
template <std::unsigned_integral T, std::size_t At, std::size_t N>
  requires(N != std::dynamic_extent)
[[nodiscard]] T load(std::span<const std::byte, N> data, Endian order) {
  static_assert(At + sizeof(T) <= N, "field past the end of the buffer");
  return detail::decode_uint<T>(data.data() + At, order);
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool empty() const { return pos_ == data_.size(); }
  [[nodiscard]] ByteSpan rest() const { return data_.subspan(pos_); }

  // Reads an unsigned integer of N bytes (1..8) in the given byte order.
  template <std::unsigned_integral T>
  [[nodiscard]] Read<T> read(Endian order) {
    if (remaining() < sizeof(T)) return std::unexpected(short_read(sizeof(T)));
    const T v = detail::decode_uint<T>(data_.data() + pos_, order);
    pos_ += sizeof(T);
    return v;
  }
  [[nodiscard]] Read<std::uint8_t> u8() { return read<std::uint8_t>(Endian::little); }
  [[nodiscard]] Read<std::uint16_t> u16le() { return read<std::uint16_t>(Endian::little); }
  [[nodiscard]] Read<std::uint32_t> u32le() { return read<std::uint32_t>(Endian::little); }
  [[nodiscard]] Read<std::uint64_t> u64le() { return read<std::uint64_t>(Endian::little); }
  [[nodiscard]] Read<std::uint16_t> u16be() { return read<std::uint16_t>(Endian::big); }
  [[nodiscard]] Read<std::uint32_t> u32be() { return read<std::uint32_t>(Endian::big); }
  [[nodiscard]] Read<std::uint64_t> u64be() { return read<std::uint64_t>(Endian::big); }

  // Reads consecutive unsigned fields of one byte order into `fields`, all or
  // none: on a short read nothing is written and the cursor stays.
  template <std::unsigned_integral... T>
  [[nodiscard]] Read<void> fields(Endian order, T&... out) {
    constexpr std::size_t total = (sizeof(T) + ...);
    if (remaining() < total) return std::unexpected(short_read(total));
    ((out = detail::decode_uint<T>(data_.data() + pos_, order), pos_ += sizeof(T)), ...);
    return {};
  }

  // Reads an unsigned big- or little-endian integer of `width` bytes (1..8);
  // a width outside that fails as a short read of that width.
  [[nodiscard]] Read<std::uint64_t> uint(std::size_t width, Endian order) {
    if (width == 0 || width > 8 || remaining() < width) return std::unexpected(short_read(width));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      auto b = static_cast<std::uint64_t>(data_[pos_ + (order == Endian::big ? i : width - 1 - i)]);
      v = (v << 8) | b;
    }
    pos_ += width;
    return v;
  }

  [[nodiscard]] Read<double> f64le() { return as<double>(u64le()); }
  [[nodiscard]] Read<double> f64be() { return as<double>(u64be()); }
  [[nodiscard]] Read<float> f32be() { return as<float>(u32be()); }

  // The next `n` bytes, as a view into the input.
  [[nodiscard]] Read<ByteSpan> take(std::size_t n) {
    if (remaining() < n) return std::unexpected(short_read(n));
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  [[nodiscard]] Read<void> skip(std::size_t n) {
    if (remaining() < n) return std::unexpected(short_read(n));
    pos_ += n;
    return {};
  }
  // Moves to an absolute offset; false (and no move) when it lies past the end.
  [[nodiscard]] bool seek(std::size_t offset) {
    if (offset > data_.size()) return false;
    pos_ = offset;
    return true;
  }

 private:
  [[nodiscard]] ShortRead short_read(std::size_t wanted) const { return {pos_, wanted, remaining()}; }
  template <class F, class U>
  [[nodiscard]] static Read<F> as(Read<U> bits) {
    if (!bits) return std::unexpected(bits.error());
    return std::bit_cast<F>(*bits);
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Appends to a buffer the caller owns, so encoders reuse one allocation.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(&out) {}

  template <std::unsigned_integral T>
  void write(T v, Endian order) {
    if ((order == Endian::big) != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    auto old = out_->size();
    out_->resize(old + sizeof(T));
    std::memcpy(out_->data() + old, &v, sizeof(T));
  }
  void u8(std::uint8_t v) { out_->push_back(static_cast<std::byte>(v)); }
  void u16le(std::uint16_t v) { write(v, Endian::little); }
  void u32le(std::uint32_t v) { write(v, Endian::little); }
  void u64le(std::uint64_t v) { write(v, Endian::little); }
  void u16be(std::uint16_t v) { write(v, Endian::big); }
  void u32be(std::uint32_t v) { write(v, Endian::big); }
  void u64be(std::uint64_t v) { write(v, Endian::big); }
  void f64le(double v) { u64le(std::bit_cast<std::uint64_t>(v)); }
  void f64be(double v) { u64be(std::bit_cast<std::uint64_t>(v)); }
  // Writes the low `width` bytes (1..8) of `v`.
  void uint(std::uint64_t v, std::size_t width, Endian order) {
    for (std::size_t i = 0; i < width; ++i) {
      auto shift = 8 * (order == Endian::big ? width - 1 - i : i);
      out_->push_back(static_cast<std::byte>((v >> shift) & 0xff));
    }
  }
  void bytes(ByteSpan b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void chars(std::string_view s) { bytes(as_bytes(s)); }
  // Overwrites bytes already written (lengths patched in after the body).
  void patch_u32be(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<std::byte>((v >> (24 - 8 * i)) & 0xff);
  }
  void patch_u32le(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
  }
  [[nodiscard]] std::size_t size() const { return out_->size(); }

 private:
  Bytes* out_;
};

}  // namespace platform

// Byte buffers and the one cursor every decoder of outside bytes reads through.
//
// `ByteReader` never reads past its end: every read returns an empty optional
// when too few bytes are left, and the cursor does not move then. Decoders
// check counts against `remaining()` and a named cap before they allocate.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  [[nodiscard]] std::size_t offset() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool empty() const { return pos_ == data_.size(); }
  [[nodiscard]] ByteSpan rest() const { return data_.subspan(pos_); }

  // Reads an unsigned integer of N bytes (1..8) in the given byte order.
  template <std::unsigned_integral T>
  [[nodiscard]] std::optional<T> read(Endian order) {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    if ((order == Endian::big) != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    pos_ += sizeof(T);
    return v;
  }
  [[nodiscard]] std::optional<std::uint8_t> u8() { return read<std::uint8_t>(Endian::little); }
  [[nodiscard]] std::optional<std::uint16_t> u16le() { return read<std::uint16_t>(Endian::little); }
  [[nodiscard]] std::optional<std::uint32_t> u32le() { return read<std::uint32_t>(Endian::little); }
  [[nodiscard]] std::optional<std::uint64_t> u64le() { return read<std::uint64_t>(Endian::little); }
  [[nodiscard]] std::optional<std::uint16_t> u16be() { return read<std::uint16_t>(Endian::big); }
  [[nodiscard]] std::optional<std::uint32_t> u32be() { return read<std::uint32_t>(Endian::big); }
  [[nodiscard]] std::optional<std::uint64_t> u64be() { return read<std::uint64_t>(Endian::big); }

  // Reads an unsigned big- or little-endian integer of `width` bytes (1..8).
  [[nodiscard]] std::optional<std::uint64_t> uint(std::size_t width, Endian order) {
    if (width == 0 || width > 8 || remaining() < width) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      auto b = static_cast<std::uint64_t>(data_[pos_ + (order == Endian::big ? i : width - 1 - i)]);
      v = (v << 8) | b;
    }
    pos_ += width;
    return v;
  }

  [[nodiscard]] std::optional<double> f64le() {
    auto bits = u64le();
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
  }
  [[nodiscard]] std::optional<double> f64be() {
    auto bits = u64be();
    if (!bits) return std::nullopt;
    return std::bit_cast<double>(*bits);
  }
  [[nodiscard]] std::optional<float> f32be() {
    auto bits = u32be();
    if (!bits) return std::nullopt;
    return std::bit_cast<float>(*bits);
  }

  // The next `n` bytes, as a view into the input.
  [[nodiscard]] std::optional<ByteSpan> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  [[nodiscard]] bool skip(std::size_t n) { return take(n).has_value(); }
  // Moves to an absolute offset; false (and no move) when it lies past the end.
  [[nodiscard]] bool seek(std::size_t offset) {
    if (offset > data_.size()) return false;
    pos_ = offset;
    return true;
  }

 private:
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

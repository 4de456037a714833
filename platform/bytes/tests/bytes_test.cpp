/*
 * Checks that what ByteWriter puts in a buffer comes back through ByteReader in either byte order,
 * and that a read asking for more than is left fails, keeps the offset and reports the numbers.
 * Expectations on a reader run in sequence, since each successful read moves it. The last test
 * reads through `load` at fixed offsets, without a reader.
 */
#include "platform/bytes/bytes.hpp"

#include <array>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ByteReader, ReadsBothOrdersAndNeverPastTheEnd) {
  Bytes buf;
  ByteWriter w(buf);
  w.u32be(0x01020304);
  w.u16le(0xBEEF);
  w.uint(0x0A0B0C, 3, Endian::big);
  w.f64le(-0.5);
  ASSERT_EQ(buf.size(), 4u + 2 + 3 + 8);
  // Looking at raw bytes catches an order mistake that writer and reader share: index 4 follows
  // the 4-byte integer and holds the low byte of 0xBEEF.
  EXPECT_EQ(buf[0], std::byte{1});
  EXPECT_EQ(buf[4], std::byte{0xEF});

  ByteReader r(buf);
  EXPECT_EQ(r.u32be(), 0x01020304u);
  EXPECT_EQ(r.u16le(), 0xBEEFu);
  EXPECT_EQ(r.uint(3, Endian::big), 0x0A0B0Cu);
  EXPECT_EQ(r.f64le(), -0.5);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8().has_value());
  EXPECT_FALSE(r.take(1).has_value());
}

TEST(ByteReader, AShortReadDoesNotMove) {
  const Bytes buf{std::byte{1}, std::byte{2}, std::byte{3}};
  ByteReader r(buf);
  EXPECT_FALSE(r.u32le().has_value());
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_FALSE(r.uint(9, Endian::big).has_value());
  EXPECT_FALSE(r.seek(4));
  // The end itself is a valid position, one past the last byte; 4 is not.
  EXPECT_TRUE(r.seek(3));
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, AShortReadSaysWhereItStopped) {
  const Bytes buf{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}};
  ByteReader r(buf);
  ASSERT_EQ(r.u16be(), 0x0102u);
  // The first read took 2 of 6 bytes, hence offset 2 and 4 left, repeated until `skip(4)`
  // succeeds.
  EXPECT_EQ(r.u64le().error(), (ShortRead{.offset = 2, .wanted = 8, .left = 4}));
  EXPECT_EQ(r.take(5).error(), (ShortRead{.offset = 2, .wanted = 5, .left = 4}));
  EXPECT_EQ(r.uint(9, Endian::big).error(), (ShortRead{.offset = 2, .wanted = 9, .left = 4}));
  EXPECT_EQ(r.f64be().error(), (ShortRead{.offset = 2, .wanted = 8, .left = 4}));
  EXPECT_EQ(r.skip(7).error().debug(), "7 bytes wanted at offset 2, 4 left");
  EXPECT_EQ(r.offset(), 2u);
  EXPECT_TRUE(r.skip(4));
  EXPECT_EQ(r.u8().error(), (ShortRead{.offset = 6, .wanted = 1, .left = 0}));
}

TEST(ByteReader, FieldsAreReadAllOrNothing) {
  const Bytes buf{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}, std::byte{6}, std::byte{7}};
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  ByteReader whole(buf);
  ASSERT_TRUE(whole.fields(Endian::big, a, b, c));
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 0x0203u);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_TRUE(whole.empty());
  ByteReader little(buf);
  ASSERT_TRUE(little.fields(Endian::little, a, b, c));
  // Field order stays; only the bytes inside each field swap.
  EXPECT_EQ(b, 0x0302u);
  EXPECT_EQ(c, 0x07060504u);

  a = 9;
  b = 9;
  c = 9;
  // The fields need 1 + 2 + 4 = 7 bytes. With 6, `a` and `b` alone would fit, so their staying 9
  // shows nothing is written early.
  ByteReader cut(ByteSpan(buf).first(6));
  EXPECT_EQ(cut.fields(Endian::big, a, b, c).error(), (ShortRead{.offset = 0, .wanted = 7, .left = 6}));
  EXPECT_EQ(cut.offset(), 0u);
  EXPECT_EQ(a, 9u) << "a short read writes no field";
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(c, 9u);
}

TEST(Load, ReadsAFieldOfAFixedSizeBuffer) {
  const std::array<std::byte, 6> buf{std::byte{1}, std::byte{2}, std::byte{3},
                                     std::byte{4}, std::byte{5}, std::byte{6}};
  const std::span<const std::byte, 6> b(buf);
  EXPECT_EQ((load<std::uint16_t, 4>(b, Endian::big)), 0x0506u);
  EXPECT_EQ((load<std::uint32_t, 0>(b, Endian::little)), 0x04030201u);
  EXPECT_EQ((load<std::uint8_t, 5>(b, Endian::big)), 6u);
}

}  // namespace
}  // namespace platform

#include "platform/bytes/bytes.hpp"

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
  EXPECT_TRUE(r.seek(3));
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace platform

/*
 * Pins the output of form_encode byte for byte, for single strings and for lists of name and value
 * pairs.
 */
#include "platform/http/form.hpp"

#include <gtest/gtest.h>

namespace {

using platform::http::form_encode;

TEST(FormEncode, KeepsOnlyTheUnreservedFewAndEncodesEveryOtherByte) {
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_encode("fish & chips"), "fish+%26+chips");
  EXPECT_EQ(form_encode("-0.5,51.25"), "-0.5%2C51.25");
  EXPECT_EQ(form_encode("~!'()+=/?\"[]"), "%7E%21%27%28%29%2B%3D%2F%3F%22%5B%5D");
  EXPECT_EQ(form_encode("caf\xC3\xA9"), "caf%C3%A9");
  // The length is given explicitly because a plain literal would end at its zero byte.
  EXPECT_EQ(form_encode(std::string_view("\0\xFF", 2)), "%00%FF");
  EXPECT_EQ(form_encode(platform::http::FormPairs{{"q", "a b"}, {"limit", "1"}, {"", ""}}), "q=a+b&limit=1&=");
  EXPECT_EQ(form_encode(platform::http::FormPairs{}), "");
}

}  // namespace

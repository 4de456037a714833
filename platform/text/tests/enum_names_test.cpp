#include "platform/text/enum_names.hpp"

#include <gtest/gtest.h>

namespace {
enum class Bare { one, two };
}  // namespace

namespace platform::text {
namespace {

enum class Colour : unsigned char { red, green, blue };
using Row = EnumName<Colour>;

constexpr std::array<Row, 3> kColours{{{Colour::red, "red"}, {Colour::green, "green"}, {Colour::blue, "blue"}}};
static_assert(covers_enum(kColours));
// A missing value, a row out of order and a row for a number no value has are refused.
static_assert(!covers_enum(std::array<Row, 2>{{{Colour::red, "red"}, {Colour::green, "green"}}}));
static_assert(!covers_enum(std::array<Row, 3>{{{Colour::red, "red"}, {Colour::blue, "blue"}, {Colour::green, "green"}}}));
static_assert(!covers_enum(std::array<Row, 4>{
    {{Colour::red, "red"}, {Colour::green, "green"}, {Colour::blue, "blue"}, {static_cast<Colour>(3), "infrared"}}}));

struct Wide {
  Colour colour;
  int wavelength;
};
static_assert(rows_cover_enum(std::array<Wide, 3>{{{Colour::red, 700}, {Colour::green, 530}, {Colour::blue, 470}}},
                              &Wide::colour));

// Values of enums whose names hold parentheses when the compiler spells them:
// one in an unnamed namespace at the top (above), one local to a function.
static_assert(covers_enum(std::array<EnumName<Bare>, 2>{{{Bare::one, "one"}, {Bare::two, "two"}}}));
static_assert(!covers_enum(std::array<EnumName<Bare>, 1>{{{Bare::one, "one"}}}));
consteval bool local_enum_is_covered() {
  enum class Local { only };
  return covers_enum(std::array<EnumName<Local>, 1>{{{Local::only, "only"}}}) &&
         !covers_enum(std::array<EnumName<Local>, 0>{});
}
static_assert(local_enum_is_covered());

TEST(EnumNames, ReadBothWays) {
  EXPECT_EQ(name_of(kColours, Colour::green), "green");
  EXPECT_EQ(name_of(kColours, static_cast<Colour>(7), "none"), "none");
  EXPECT_EQ(value_named(kColours, "blue"), Colour::blue);
  EXPECT_EQ(value_named(kColours, "Blue"), std::nullopt) << "names match exactly";
  EXPECT_EQ(value_named(kColours, ""), std::nullopt);
}

}  // namespace
}  // namespace platform::text

#include "morvane_app/logs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace morvane_app::logs {
namespace {

TEST(LogsInit, NoColorMustBeNonEmpty) {
  EXPECT_TRUE(color_enabled(nullptr));
  EXPECT_TRUE(color_enabled(""));
  EXPECT_FALSE(color_enabled("1"));
}

TEST(LogsInitDeathTest, SecondInitIsFatal) {
  EXPECT_DEATH(
      {
        init();
        init();
      },
      "failed to set global default subscriber");
}

}  // namespace
}  // namespace morvane_app::logs

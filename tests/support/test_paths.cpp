/*
 * Builds each path string on first call, so static initialisers elsewhere can use it.
 */
#include "test_paths.hpp"

namespace tov_test {

const std::string& source_dir() {
  static const std::string dir = TOV_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = TOV_BINARY_DIR;
  return dir;
}

}  // namespace tov_test

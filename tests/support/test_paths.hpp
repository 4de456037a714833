#pragma once
// The source and build folders of the checkout a test or benchmark was built
// from: where its peers, scripts and fixtures live, and where build-wide
// scratch data may go. The folders are compiled into one small library
// (test_paths.cpp), not into every test, so that the objects of a fresh clone
// elsewhere on disk are the same as this one's and come from the build cache.

#include <string>
#include <string_view>

namespace tov_test {

const std::string& source_dir();
const std::string& binary_dir();

// `relative` begins with "/": source_path("/tests/sim/phone.py").
inline std::string source_path(std::string_view relative) { return source_dir() + std::string(relative); }

}  // namespace tov_test

#pragma once
// Paths a test program needs, read at run time from the file "<program>.paths" that the
// build writes beside it (`pocklet_test_values` in cmake/PockletHelpers.cmake). Each line is
// NAME=VALUE; every program's file names SOURCE_DIR, BINARY_DIR and TEST_DATA, and a
// program's own CMakeLists adds the paths of the programs it starts. A missing file or name
// ends the test program with a message naming it: a test never runs with a guessed path.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_paths {

// The value named `name` ("VREL2_PATH").
const std::string& value(std::string_view name);

inline std::filesystem::path source_dir() { return value("SOURCE_DIR"); }
inline std::filesystem::path binary_dir() { return value("BINARY_DIR"); }
inline std::filesystem::path test_data() { return value("TEST_DATA"); }

}  // namespace test_paths

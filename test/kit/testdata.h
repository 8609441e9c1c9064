// Fixture files under test/testdata of the source tree.
#pragma once

#include <string>
#include <string_view>

namespace testkit {

// The path of `name` under test/testdata (the tree is KORVEX_SOURCE_DIR, which ctest sets; the
// working directory otherwise).
std::string TestDataPath(std::string_view name);
// The whole file; an empty string and a test failure when it cannot be read.
std::string ReadTestData(std::string_view name);

}  // namespace testkit

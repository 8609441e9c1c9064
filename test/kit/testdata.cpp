/*
 * Finds fixtures through an environment variable and reads them in binary mode, so their bytes
 * arrive unchanged; EXPECT_TRUE records a failure without ending the test.
 */
#include "test/kit/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testkit {

std::string TestDataPath(std::string_view name) {
  const char* root = std::getenv("KORVEX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/test/testdata/" + std::string(name);
}

std::string ReadTestData(std::string_view name) {
  std::ifstream in(TestDataPath(name), std::ios::binary);
  EXPECT_TRUE(in) << "cannot read test data " << name;
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace testkit

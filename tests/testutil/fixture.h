#pragma once
// Files under tests/fixtures, found through VELDRIN_SOURCE_DIR (or the source tree the test was
// built from, given as VELDRIN_SOURCE_DIR_DEFAULT).
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace veldrin::testutil {

// The bytes of tests/fixtures/providers/<rel>; empty when missing.
inline std::string ReadFixture(const std::string& rel) {
  const char* root = std::getenv("VELDRIN_SOURCE_DIR");
  std::string base = root ? root : VELDRIN_SOURCE_DIR_DEFAULT;
  std::ifstream in(base + "/tests/fixtures/providers/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veldrin::testutil

// Vector files under lib/crypto/testdata and hex helpers for the tests of this directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lib::crypto::testutil {

using Bytes = std::vector<uint8_t>;
using Record = std::map<std::string, std::string>;

// Falls back to the current directory when the variable is unset, so the tests must then run from
// the top of the source tree.
inline std::string SourceDir() {
  const char* root = std::getenv("KORVEX_SOURCE_DIR");
  return root ? root : ".";
}

// Reads two digits per byte, so "0aff" gives {0x0a, 0xff}. An odd last digit is dropped, and a
// pair without hex digits, such as "zz", makes std::stoi throw.
inline Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// The bytes of a text.
inline Bytes BytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The records of a vector file: "name: value" lines, records separated by blank lines, "#" comments.
inline std::vector<Record> ReadVectors(std::string_view file) {
  const std::string path = SourceDir() + "/lib/crypto/testdata/" + std::string(file);
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<Record> records;
  Record cur;
  std::string line;
  // Runs of blank lines add no empty records. The clear() is needed because a moved-from map has
  // no specified content.
  auto flush = [&] {
    if (!cur.empty()) records.push_back(std::move(cur));
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    // A comment line does not end the record around it.
    if (line[0] == '#') continue;
    const size_t colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << file << ": " << line;
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // With nothing but spaces after the colon the search gives npos, and the erase leaves an empty
    // value.
    value.erase(0, value.find_first_not_of(' '));
    cur[line.substr(0, colon)] = value;
  }
  // The last record may end at the end of the file without a blank line.
  flush();
  EXPECT_FALSE(records.empty()) << file;
  return records;
}

}  // namespace lib::crypto::testutil

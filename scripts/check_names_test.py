#!/usr/bin/env python3
"""Tests of check_names.py: the project's .clang-tidy over a small file made on the spot."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_names  # noqa: E402

SOURCE = """\
#include <string>
#include <vector>

namespace demo {

constexpr int kLimit = 3;
constexpr int limit = 4;
extern const std::string kGreeting;
extern const int ErrTooLong;

enum class Mode { Rule, Global, kDirect, direct_mode };

struct Record {
  int Port = 0;        // allowed as given
  int port_count = 0;
  int PortCount = 0;   // wrong: a public member is lower_case
  void Reset();
  void reset_all();    // wrong: a method is MixedCase
};

class Table {
 public:
  using value_type = int;  // a library's name
  std::vector<int>::const_iterator begin() const;
  int Size() const { return size_; }
  int resolveMetadata();  // allowed as given

 protected:
  int shared_ = 0;

 private:
  int size_ = 0;
  int count;  // wrong: a private member ends in an underscore
};

class badTable {};  // wrong

inline int Sum(int first_value, int SecondValue) {  // wrong: SecondValue
  int total = first_value + SecondValue;
  int RunningTotal = total;  // wrong
  return RunningTotal;
}

void to_json(int& j, const Record& r);  // a library's hook

}  // namespace demo
"""

EXPECTED = {
    ("constexpr variable", "limit"),
    ("public member", "PortCount"),
    ("method", "reset_all"),
    ("private member", "count"),
    ("class", "badTable"),
    ("parameter", "SecondValue"),
    ("variable", "RunningTotal"),
    ("enum constant", "direct_mode"),
}


@unittest.skipIf(check_names.find_clang_tidy() is None, "clang-tidy-16 is not installed")
class CheckNamesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="names-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.path = os.path.join(self.dir, "demo.cpp")
        with open(self.path, "w") as f:
            f.write(SOURCE)
        with open(os.path.join(self.dir, "compile_commands.json"), "w") as f:
            json.dump([{"directory": self.dir, "file": self.path,
                        "arguments": ["clang++", "-std=c++2b", "-c", self.path]}], f)
        self.config = os.path.join(check_names.ROOT, ".clang-tidy")

    def wrong(self, allowed):
        wrong, broken = check_names.check([self.path], self.dir, allowed, check_names.find_clang_tidy(),
                                          config=self.config, jobs=1)
        self.assertEqual(broken, [])
        return {(kind, name) for _, _, kind, name in wrong}

    def test_wrong_names_are_found_and_listed_names_pass(self):
        self.assertEqual(self.wrong({"Port", "resolveMetadata"}), EXPECTED)

    def test_a_name_off_the_list_is_wrong(self):
        self.assertEqual(self.wrong(set()), EXPECTED | {("public member", "Port"), ("method", "resolveMetadata")})

    def test_the_list_reads_names_and_skips_comments(self):
        listed = os.path.join(self.dir, "allowed.txt")
        with open(listed, "w") as f:
            f.write("# a comment\nPort\n\nresolveMetadata  # kept as given\n")
        self.assertEqual(check_names.load_allowed(listed), {"Port", "resolveMetadata"})


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Tests of check_coawait.py: each fixture marks the lines the check must refuse with
`// refused: <shapes>`; allowed.cpp holds the forms it must accept.

Usage: scripts/check_coawait_test.py [--build DIR]  (DIR holds compile_commands.json; default
build/release). Parsing the fixtures needs clang-16 and clang-query-16.
"""
import argparse
import contextlib
import io
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_coawait  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "check_coawait_fixtures")
SHAPES = {
    "conditional": check_coawait.REASON_CONDITIONAL,
    "braced": check_coawait.REASON_BRACED,
    "lambda": check_coawait.REASON_LAMBDA,
    "temporary": check_coawait.REASON_TEMPORARY,
    "in-conditional": check_coawait.REASON_IN_CONDITIONAL,
    "in-braced": check_coawait.REASON_IN_BRACED,
}
BUILD = os.path.join(os.path.dirname(HERE), "build", "release")


def expected(name):
    """{(line, reason)} the fixture's annotations ask for."""
    out = set()
    with open(os.path.join(FIXTURES, name)) as f:
        for number, line in enumerate(f, 1):
            m = re.search(r"// refused: (.*)$", line)
            if m:
                out.update((number, SHAPES[s]) for s in m.group(1).split())
    return out


class CheckCoawaitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        names = sorted(n for n in os.listdir(FIXTURES) if n.endswith(".cpp"))
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            cls.status = check_coawait.main(["--build", BUILD] + [os.path.join(FIXTURES, n) for n in names])
        cls.found = {}
        for line in out.getvalue().splitlines():
            m = re.match(r"^([^:]+):(\d+):\d+: (.*): name the value", line)
            if m:
                cls.found.setdefault(m.group(1), set()).add((int(m.group(2)), m.group(3)))
        cls.names = names

    def test_every_shape_is_refused_where_marked(self):
        self.assertEqual(self.status, 1)
        for name in self.names:
            with self.subTest(fixture=name):
                self.assertEqual(self.found.get(name, set()), expected(name))

    def test_the_fixtures_cover_every_shape(self):
        marked = set()
        for name in self.names:
            marked.update(reason for _, reason in expected(name))
        self.assertEqual(marked, set(SHAPES.values()))

    def test_named_values_and_plain_awaits_pass(self):
        self.assertEqual(expected("allowed.cpp"), set())
        self.assertNotIn("allowed.cpp", self.found)
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            self.assertEqual(check_coawait.main(["--build", BUILD, os.path.join(FIXTURES, "allowed.cpp")]), 0)


class DumpReaderTest(unittest.TestCase):
    def test_abbreviated_locations_follow_the_last_one(self):
        dump = (
            "Binding for \"root\":\n"
            "FunctionDecl 0x1 </r/a.cpp:3:1, line:9:1> line:3:6 Run 'void ()'\n"
            "`-CompoundStmt 0x2 <col:12, line:9:1>\n"
            "  `-CoawaitExpr 0x3 <line:5:3, col:20> 'void'\n"
            "    `-ConditionalOperator 0x4 <col:12, col:19> 'int'\n"
        )
        (root,) = check_coawait.parse_dumps(dump)
        await_node = root.children[0].children[0]
        self.assertEqual(await_node.kind, "CoawaitExpr")
        self.assertEqual(await_node.loc, ("/r/a.cpp", 5, 3))
        self.assertEqual(await_node.children[0].loc, ("/r/a.cpp", 5, 12))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=BUILD)
    args, rest = parser.parse_known_args()
    BUILD = args.build
    unittest.main(argv=[sys.argv[0]] + rest)

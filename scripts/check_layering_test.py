#!/usr/bin/env python3
"""Tests of check_layering.py on small trees made on the spot."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp(prefix="layering-")
    for path, includes in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write("".join(f'#include "{inc}"\n' for inc in includes) + "#include <vector>\n")
    return root


class CheckLayeringTest(unittest.TestCase):
    def problems(self, files):
        root = tree(files)
        self.addCleanup(shutil.rmtree, root)
        return check_layering.check(root)

    def test_downward_includes_and_the_test_kit_pass(self):
        self.assertEqual(self.problems({
            "log/log.h": [],
            "common/error.h": ["log/log.h"],
            "component/tls/conn.h": ["common/error.h", "lib/dns/msg.h"],
            "lib/dns/msg.h": ["common/error.h"],
            "component/ca/config.h": ["component/tls/conn.h"],
            "test/kit/run.h": ["constant/c.h"],
            "constant/c.h": [],
            "log/log_test.cpp": ["test/kit/run.h"],
            "component/tls/tls_testutil.h": ["test/kit/run.h"],
            "bench/relay_bench.cpp": ["component/tls/conn.h", "test/kit/run.h"],
            "common/sodium_user.cpp": ["sodium.h"],  # not in the tree: another library's header
        }), [])

    def test_upward_include_is_refused(self):
        cases = {
            "log/format.cpp": ["common/quote.h"],
            "common/net/callback.h": ["constant/interfaces.h"],
            "transport/vless/client.h": ["adapter/outbound/vless.h"],
            "test/kit/tls.h": ["component/tls/conn.h"],
            "common/x.cpp": ["test/kit/run.h"],  # the kit is for tests only
        }
        files = {"common/quote.h": [], "constant/interfaces.h": [], "adapter/outbound/vless.h": [],
                 "component/tls/conn.h": [], "test/kit/run.h": []}
        for path, includes in cases.items():
            with self.subTest(path):
                got = self.problems({**files, path: includes})
                self.assertEqual(len(got), 1, got)
                self.assertIn(f"{path}:1", got[0])

    def test_cycle_between_directories_of_one_module(self):
        got = self.problems({
            "component/ca/pool.cpp": ["component/tls/util.h"],
            "component/tls/util.h": [],
            "component/tls/config.h": ["component/ca/pool.h"],
            "component/ca/pool.h": [],
        })
        self.assertEqual(len(got), 1, got)
        self.assertIn("include cycle between component/ca, component/tls", got[0])
        self.assertIn("component/tls/config.h:1", got[0])

    def test_helper_program_shares_nothing_and_unknown_modules_are_named(self):
        got = self.problems({
            "src/service/main.cpp": ["common/error.h"],
            "common/error.h": [],
            "newthing/a.cpp": [],
            "common/b.cpp": ["common/missing.h"],
            "log/c.cpp": ["../common/error.h"],
            "common/net/d.cpp": ["e.h"],  # beside the file, not from the root
            "common/net/e.h": [],
        })
        self.assertEqual(len(got), 5, got)
        self.assertEqual(sum("from the repository root" in p for p in got), 2, got)
        self.assertTrue(any("share no code" in p for p in got))
        self.assertTrue(any("newthing/a.cpp: not in any module" in p for p in got))
        self.assertTrue(any("does not exist" in p for p in got))


if __name__ == "__main__":
    unittest.main()

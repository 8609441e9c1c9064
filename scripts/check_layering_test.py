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
    """Sources map to their includes; a CMakeLists.txt or *.cmake maps to its text."""
    root = tempfile.mkdtemp(prefix="layering-")
    for path, content in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            if isinstance(content, str):
                f.write(content)
            else:
                f.write("".join(f'#include "{inc}"\n' for inc in content) + "#include <vector>\n")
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

    def test_links_go_downward_and_cover_the_includes(self):
        base = {
            "common/CMakeLists.txt": "korvex_module(common DEPS korvex_log)\n",
            "log/CMakeLists.txt": "korvex_module(log)\n",
            "log/log.h": [],
            "component/CMakeLists.txt": "korvex_module(component DEPS korvex_common)\n",
            "tunnel/CMakeLists.txt": "korvex_module(tunnel DEPS korvex_component\n  TEST_DEPS korvex_log)\n",
            "common/error.h": ["log/log.h"],
            "component/dialer/dialer.h": ["common/error.h", "log/log.h"],  # through common
            "tunnel/tunnel.h": ["component/dialer/dialer.h"],
            "tunnel/tunnel_test.cpp": ["log/log.h"],
        }
        self.assertEqual(self.problems(base), [])
        cases = {
            # a library linking a module above it, even as an INTERFACE link
            "upward link": ({"component/CMakeLists.txt":
                             "korvex_module(component DEPS korvex_common)\n"
                             "target_link_libraries(korvex_component INTERFACE korvex_tunnel)\n"},
                            "korvex_component links korvex_tunnel"),
            # a module linking itself into another module's target
            "back-link": ({"tunnel/CMakeLists.txt":
                           "korvex_module(tunnel DEPS korvex_component)\n"
                           "target_link_libraries(korvex_common INTERFACE korvex_log)\n"},
                          "which tunnel/ does not own"),
            # tests linking a module above their own
            "test link": ({"common/CMakeLists.txt": "korvex_module(common DEPS korvex_log TEST_DEPS korvex_tunnel)\n"},
                          "the tests of korvex_common link korvex_tunnel"),
            # an include of a lower module that no link reaches
            "uncovered include": ({"common/CMakeLists.txt": "korvex_module(common)\n"},
                                  "common/error.h:1: includes log/log.h, but korvex_common does not link korvex_log"),
        }
        for name, (change, expected) in cases.items():
            with self.subTest(name):
                got = self.problems({**base, **change})
                self.assertTrue(any(expected in p for p in got), got)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Fails when an #include "..." goes against the engine's layering.

The order of the modules is written here once (LAYERS); docs/architecture.md points to it. A file may
include files of its own module and of the modules below it. Inside a module, directories may include
each other in one direction only: an include cycle between two directories of one module (say
component/ca and component/tls) is refused too.

Beside the layers: test/kit (the shared test kit) sits on `constant`, and any *_test.cpp may use it;
test/ and bench/ may include every layer (test helpers, *_testutil.h, count as tests); src/service (the helper program) includes nothing of the
engine and nothing includes it.

Usage: scripts/check_layering.py [repo root]. Exit status 1 when an include breaks the layering.
"""
import os
import re
import subprocess
import sys

# Lowest first, as the Layout of the overview orders the modules. A new top-level module (or a new
# library under lib/) goes into this list before its first file lands.
LAYERS = [
    "log",
    "common",
    "constant",
    "context",
    "lib/crypto",
    "lib/dns",
    "lib/tls",
    "lib/quic",
    "ntp",
    "component",
    "component/geodata/loader",  # the list loaders, below the rest of component/geodata
    "component/mmdb",  # its tests reuse the loaders' test helpers
    "lib/http",  # HTTP over the engine's streams: TLS and the dialer below it
    "tunnel",
    "component/proxydialer",  # dials through the dispatcher's proxy table
    "ntp/service",  # the time service dials directly or through a named proxy
    "listener/inner",  # the engine's own connections into the dispatcher; below the rest of listener
    "component/http",  # the engine's downloads, through listener/inner and lib/http
    "component/resource",  # provider content fetched through component/http
    "component/geodata",  # geo databases downloaded through component/http; its list loaders and matchers too
    "rules",
    "dns",
    "transport",
    "adapter",
    "listener",
    "config",
    "hub",
    "core",
]
TEST_KIT = "test/kit"
TEST_KIT_BASE = "constant"  # the highest layer the kit may include
ABOVE_ALL = ["test", "bench"]  # may include every layer
ISLANDS = ["src/service"]  # include only themselves; nothing includes them
NOT_CODE = ["cmake", "scripts", "docs"]  # build settings and the like: not checked

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(path):
    """The module a repository path belongs to, or None."""
    best = None
    for name in LAYERS + [TEST_KIT] + ABOVE_ALL + ISLANDS:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def rank(module):
    if module in LAYERS:
        return LAYERS.index(module)
    if module == TEST_KIT:
        return LAYERS.index(TEST_KIT_BASE) + 0.5
    return len(LAYERS)  # test/, bench/


def directory_of(path, module):
    """The directory directly below the module (component/ca for component/ca/config.h)."""
    rest = path[len(module) + 1:]
    parts = rest.split("/")
    return module + "/" + parts[0] if len(parts) > 1 else module


def tracked_sources(root):
    """The sources git knows (tracked, or new and not ignored); every source below root outside git."""
    listing = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, text=True)
    if listing.returncode == 0:
        paths = listing.stdout.splitlines()
    else:
        paths = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith(".") and d != "build"]
            rel = os.path.relpath(dirpath, root)
            paths += [f if rel == "." else f"{rel}/{f}" for f in filenames]
    return sorted(p for p in paths if p.endswith(SOURCE_SUFFIXES) and os.path.exists(os.path.join(root, p)))


def strongly_connected(graph):
    """Tarjan's algorithm, iteratively; the components with more than one node."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for start in list(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    comp.append(n)
                    if n == node:
                        break
                if len(comp) > 1:
                    result.append(sorted(comp))
    return result


def check(root):
    problems = []
    files = tracked_sources(root)
    known = set(files)
    edges = {}  # (from dir, to dir) -> first "file:line"
    for path in files:
        if path.split("/")[0] in NOT_CODE:
            continue
        src = module_of(path)
        if src is None:
            problems.append(f"{path}: not in any module of scripts/check_layering.py")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for lineno, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            where = f"{path}:{lineno}"
            beside = os.path.normpath(os.path.join(os.path.dirname(path), target))
            if ".." in target.split("/") or (target not in known and beside in known):
                problems.append(f"{where}: includes {target}: write includes from the repository root")
                continue
            dst = module_of(target)
            if dst is None:
                if target in known:
                    problems.append(f"{where}: includes {target}, which is in no module")
                continue  # a header of a library outside the tree
            if target not in known:
                problems.append(f"{where}: includes {target}, which does not exist")
                continue
            if src == dst:
                # Tests are leaves: one that uses a sibling directory's test doubles makes no cycle.
                a, b = directory_of(path, src), directory_of(target, dst)
                if a != b and not path.endswith(("_test.cpp", "_testutil.h")):
                    edges.setdefault((a, b), where)
                continue
            if src in ISLANDS or dst in ISLANDS:
                problems.append(f"{where}: includes {target}: {src} and {dst} share no code")
                continue
            if dst == TEST_KIT and (src in ABOVE_ALL or path.endswith(("_test.cpp", "_testutil.h"))):
                continue
            if dst in ABOVE_ALL or (dst == TEST_KIT and src != TEST_KIT):
                problems.append(f"{where}: includes {target}: {dst} is test or benchmark code")
                continue
            if rank(dst) > rank(src):
                problems.append(f"{where}: includes {target}: {dst} is above {src}")
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    for comp in strongly_connected(graph):
        members = set(comp)
        via = [f"{edges[(a, b)]} ({a} -> {b})" for (a, b) in sorted(edges) if a in members and b in members]
        problems.append("include cycle between " + ", ".join(comp) + ":\n    " + "\n    ".join(via))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for p in problems:
        print("layering: " + p, file=sys.stderr)
    if problems:
        print(f"layering: {len(problems)} include(s) against the order in scripts/check_layering.py",
              file=sys.stderr)
        return 1
    print("layering: every include follows the order of the modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())

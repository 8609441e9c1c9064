#!/usr/bin/env python3
"""Fails when an #include "..." or a CMake link goes against the engine's layering.

The order of the modules is written here once (LAYERS): one rung per top-level folder, lowest first;
docs/architecture.md points to it. A file may include files of its own module and of the modules below
it. Inside a module, directories may include each other in one direction only: an include cycle between
two directories of one module (say component/ca and component/tls) is refused too.

The CMake targets are the truth of what a module uses: every module's library (korvex_<dir>, and
korvex_lib_<name> for each library under lib/) links only libraries of the modules below it, declared in
its own CMakeLists.txt (no module links itself into another's target), and every include of another
module's file is covered by the links of the including file's target (its library, or for tests its
library plus TEST_DEPS).

Beside the layers: test/kit (the shared test kit) sits on `constant`, and any *_test.cpp may use it;
test/ and bench/ may include every layer (test helpers, *_testutil.h, count as tests); src/service (the
helper program) includes nothing of the engine and nothing includes it.

Usage: scripts/check_layering.py [repo root]. Exit status 1 when an include or a link breaks the layering.
"""
import os
import re
import subprocess
import sys

# Lowest first. A new top-level module goes into this list before its first file lands.
LAYERS = [
    "log",
    "common",
    "constant",
    "context",
    "lib",  # facilities written here, each a library of its own standing on common alone
    "ntp",  # the clock offset
    "component",  # engine services: dialing, TLS, resolver, caches, HTTP, sniffers, geodata readers
    "transport",  # protocol codecs and streams
    "tunnel",  # the dispatcher
    "inner",  # the engine's own traffic through the dispatcher: downloads, resources, geodata, NTP
    "rules",
    "dns",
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
TEST_FILE = ("_test.cpp", "_testutil.h")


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


def target_of(path):
    """The CMake library a module's file is built into: korvex_lib_dns for lib/dns/..., else korvex_<dir>."""
    module = module_of(path)
    if module == "lib":
        parts = path.split("/")
        return "korvex_lib_" + parts[1] if len(parts) > 2 else None
    if module == TEST_KIT:
        return "korvex_testkit"
    return "korvex_" + module if module in LAYERS else None


def module_of_target(target):
    """The module of a korvex_ library target, or None for other targets."""
    if target.startswith("korvex_lib_"):
        return "lib"
    if target in ("korvex_testkit", "korvex_testkit_main"):
        return TEST_KIT
    name = target[len("korvex_"):] if target.startswith("korvex_") else None
    return name if name in LAYERS else None


def tracked_files(root):
    """The files git knows (tracked, or new and not ignored); every file below root outside git."""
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
    return sorted(p for p in paths if os.path.exists(os.path.join(root, p)))


def tracked_sources(root):
    return [p for p in tracked_files(root) if p.endswith(SOURCE_SUFFIXES)]


CMAKE_CALL = re.compile(r"\b(korvex_module|target_link_libraries)\s*\(([^()]*)\)", re.S)
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "DEPS", "TEST_DEPS"}


def cmake_links(root, files):
    """Library and test links of the korvex_ targets, from every CMakeLists.txt and *.cmake.

    Returns ({target: {dep: "file:line"}}, {target: {dep: "file:line"}} for the tests of a
    korvex_module, [problems])."""
    libs, tests, problems = {}, {}, []
    for path in files:
        if not (path.endswith("CMakeLists.txt") or path.endswith(".cmake")):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        owner = module_of(path)
        for m in CMAKE_CALL.finditer(text):
            where = f"{path}:{text.count(chr(10), 0, m.start()) + 1}"
            words = m.group(2).split()
            if not words:
                continue
            if m.group(1) == "korvex_module":
                target, section = "korvex_" + words[0], "DEPS"
                libs.setdefault(target, {})
                tests.setdefault(target, {})
                for w in words[1:]:
                    if w in LINK_KEYWORDS:
                        section = w
                    elif module_of_target(w):
                        tests[target].setdefault(w, where)
                        if section == "DEPS":
                            libs[target].setdefault(w, where)
                continue
            target = words[0]
            if module_of_target(target) is None or target == "korvex_testkit_main":
                continue
            if module_of_target(target) != owner and owner is not None:
                problems.append(f"{where}: links into {target}, which {owner}/ does not own: declare the "
                                f"link in its own CMakeLists.txt")
            deps = libs.setdefault(target, {})
            for w in words[1:]:
                if w not in LINK_KEYWORDS and module_of_target(w):
                    deps.setdefault(w, where)
    return libs, tests, problems


def closure(libs, start):
    seen, todo = set(), list(start)
    while todo:
        t = todo.pop()
        if t not in seen:
            seen.add(t)
            todo += list(libs.get(t, {}))
    return seen


def check_links(libs, tests):
    """Links go downward only; between libraries of lib/ they make no cycle."""
    problems = []
    for target, deps in sorted(libs.items()):
        src = module_of_target(target)
        for dep, where in sorted(deps.items()):
            dst = module_of_target(dep)
            if dep == target:
                continue
            if rank(dst) > rank(src) or (dst == src and target in closure(libs, [dep])):
                problems.append(f"{where}: {target} links {dep}: {dst} is not below {src}")
    for target, deps in sorted(tests.items()):
        src = module_of_target(target)
        for dep, where in sorted(deps.items()):
            if dep not in libs.get(target, {}) and rank(module_of_target(dep)) > rank(src):
                problems.append(f"{where}: the tests of {target} link {dep}: "
                                f"{module_of_target(dep)} is above {src}")
    return problems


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
    everything = tracked_files(root)
    files = [p for p in everything if p.endswith(SOURCE_SUFFIXES)]
    known = set(files)
    libs, tests, link_problems = cmake_links(root, everything)
    problems += link_problems + check_links(libs, tests)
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
                own, needed = target_of(path), target_of(target)
                if src == "lib" and own in libs and needed != own and needed not in closure(libs, [own]):
                    problems.append(f"{where}: includes {target}, but {own} does not link {needed}")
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
                continue
            # The include must be covered by the links of the including file's target.
            own, needed = target_of(path), target_of(target)
            if own in libs and needed and dst != TEST_KIT and not path.endswith("_fuzz.cpp"):
                start = [own] + (list(tests.get(own, {})) if path.endswith(TEST_FILE) else [])
                reach = closure(libs, start)
                if needed not in reach:
                    problems.append(f"{where}: includes {target}, but {own} does not link {needed}")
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
        print(f"layering: {len(problems)} include(s) or link(s) against the order in scripts/check_layering.py",
              file=sys.stderr)
        return 1
    print("layering: every include and link follows the order of the modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())

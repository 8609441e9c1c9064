#!/usr/bin/env python3
"""Checks the naming rule of docs/architecture.md ("Names") with clang-tidy's readability-identifier-naming.

    check_names.py            the C++ files changed against the merge base with main (on main: against
                              the last commit), committed or not
    check_names.py --all      every C++ file of the tree
    check_names.py FILE...    the files given

The rule itself is in .clang-tidy; names that keep a given spelling against it are listed in
scripts/names_allowed.txt. Compile commands come from build/release/compile_commands.json (configure
build/release first); clang-16 parses the tree, so the check needs clang-tidy-16.
"""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ALLOWED = os.path.join(ROOT, "scripts", "names_allowed.txt")
SOURCES = re.compile(r"\.(h|hpp|cpp|cc)$")
# Folders that hold no code of the project's own.
SKIP = ("build/", "scripts/testdata/")
WARNING = re.compile(r"^(?P<path>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): warning: invalid case style for "
                     r"(?P<kind>[a-z ]+) '(?P<name>[^']+)' \[readability-identifier-naming\]")
ERROR = re.compile(r"^(?P<path>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): error: (?P<text>.*)")


def find_clang_tidy():
    for name in ("clang-tidy-16", "clang-tidy-17", "clang-tidy-18", "clang-tidy-19"):
        path = shutil.which(name)
        if path:
            return path
    return None


def load_allowed(path=ALLOWED):
    names = set()
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    names.add(line)
    return names


def clang_database(build_dir, out_dir):
    """Writes build_dir's compile commands as clang-16 takes them: the precompiled header's source read
    as text in place of GCC's binary form, the C++23 flag clang knows, and libstdc++ 12's <expected>
    enabled."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    out = []
    for e in entries:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        kept = []
        skip = False
        for i, a in enumerate(args):
            if skip:
                skip = False
                continue
            if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
                kept += ["-include", os.path.join(ROOT, "cmake", "pch.h")]
                skip = True
                continue
            if a in ("-Winvalid-pch", "-Wno-mismatched-new-delete"):
                continue
            if a.startswith("-std="):
                a = "-std=c++2b"
            kept.append(a)
        kept[1:1] = ["-D__cpp_concepts=202002L", "-Wno-macro-redefined"]
        out.append({"directory": e["directory"], "file": e["file"], "arguments": kept})
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "compile_commands.json"), "w") as f:
        json.dump(out, f)
    return out_dir


def run_tidy(tidy, db_dir, config, path):
    cmd = [tidy, "-p", db_dir, "--quiet", path]
    if config:
        cmd.insert(1, "--config-file=" + config)
    proc = subprocess.run(cmd, capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def check(files, db_dir, allowed, tidy, config=None, jobs=4):
    """The wrong names in `files` (absolute paths): (path, line, kind, name) tuples, and the files clang
    could not parse with their first error."""
    wrong, broken = [], []
    wanted = {os.path.realpath(f) for f in files}

    def one(path):
        return path, run_tidy(tidy, db_dir, config, path)

    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for path, (rc, out) in pool.map(one, sorted(files)):
            first_error = None
            for line in out.splitlines():
                m = WARNING.match(line)
                if m:
                    if os.path.realpath(m["path"]) not in wanted:
                        continue
                    name = m["name"]
                    if name in allowed or name.rstrip("_") in allowed:
                        continue
                    wrong.append((m["path"], int(m["line"]), m["kind"], name))
                    continue
                e = ERROR.match(line)
                if e and first_error is None:
                    first_error = line
            if rc != 0 and first_error:
                broken.append((path, first_error))
    return sorted(set(wrong)), broken


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True, check=True).stdout


def changed_files():
    head = git("rev-parse", "HEAD").strip()
    try:
        base = git("merge-base", "HEAD", "main").strip()
    except subprocess.CalledProcessError:
        base = head
    if base == head:
        try:
            base = git("rev-parse", "HEAD~1").strip()
        except subprocess.CalledProcessError:
            return []
    names = set(git("diff", "--name-only", "--diff-filter=AMR", base).split())
    names |= set(git("ls-files", "--others", "--exclude-standard").split())
    return sorted(names)


def all_files():
    return sorted(git("ls-files").split())


def main(argv):
    if argv and argv[0] == "--all":
        rel = all_files()
    elif argv:
        rel = [os.path.relpath(os.path.abspath(a), ROOT) for a in argv]
    else:
        rel = changed_files()
    rel = [f for f in rel if SOURCES.search(f) and not f.startswith(SKIP) and os.path.exists(os.path.join(ROOT, f))]
    if not rel:
        print("names: no C++ file to check")
        return 0
    tidy = find_clang_tidy()
    if not tidy:
        print("names: clang-tidy-16 is missing (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    build = os.path.join(ROOT, "build", "release")
    if not os.path.exists(os.path.join(build, "compile_commands.json")):
        print("names: configure build/release first (its compile_commands.json)", file=sys.stderr)
        return 1
    db = clang_database(build, os.path.join(build, "names"))
    jobs = int(os.environ.get("JOBS", "4"))
    wrong, broken = check([os.path.join(ROOT, f) for f in rel], db, load_allowed(), tidy, jobs=jobs)
    for path, line, kind, name in wrong:
        print(f"names: {os.path.relpath(path, ROOT)}:{line}: {kind} '{name}' does not follow the naming rule",
              file=sys.stderr)
    for path, err in broken:
        print(f"names: clang could not parse {os.path.relpath(path, ROOT)}: {err}", file=sys.stderr)
    if wrong or broken:
        print(f"names: {len(wrong)} name(s) against the rule of docs/architecture.md (\"Names\"); a name "
              "that keeps a given spelling goes into scripts/names_allowed.txt", file=sys.stderr)
        return 1
    print(f"names: {len(rel)} file(s) follow the naming rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Fails when a co_await full-expression builds a temporary that the compiler must destroy.

GCC 12 mishandles such temporaries in coroutines: it destroys them twice or hands the coroutine an
empty value. The rule: inside the awaited expression (the arguments of the awaited call, its object
and everything nested in them) there is no conditional operator, no braced or list initializer, no
lambda with captures and no call whose class-type result needs a destructor; and the co_await itself
is not an operand of a conditional operator or an element of a braced initializer. Name the value in
a statement of its own and pass it by name:

    auto sniffer = on ? Make() : nullptr;  co_await Install(std::move(sniffer));
    auto r = co_await f();                 co_return co_await f();

A by-value parameter initialised by a constructor (a copy or a move of a named value, a conversion
such as a string literal into std::string) and the awaited call's own result are not temporaries of
this kind.

The check reads the compiler's view: clang-16 parses every translation unit of compile_commands.json
that can hold a co_await (its own file or a project header it includes has one), with one precompiled
header of cmake/pch.h built for the run; clang-query dumps the AST of each function holding a
co_await, and this script walks those trees. libstdc++ 12 declares std::expected only when
__cpp_concepts is 202002L, which clang-16 does not define: the check defines it (and silences the
redefinition warning). clang-14 cannot be used: its std::expected has a deleted destructor.

Usage: scripts/check_coawait.py [--build DIR] [--jobs N] [FILE...]
  --build DIR  folder holding compile_commands.json (default build/release)
  FILE...      check only these translation units (paths of the compile database) or, for a file
               outside it (the check's own fixtures), parse it with the tree's flags
Exit status 1 when a co_await breaks the rule or a translation unit cannot be parsed.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

CLANG = "clang++-16"
CLANG_QUERY = "clang-query-16"
# libstdc++ 12 gates <expected> on this value of the macro, which clang-16 leaves at 201907L.
CLANG_FLAGS = ["-std=c++2b", "-D__cpp_concepts=202002L", "-Wno-macro-redefined", "-Wno-unknown-warning-option",
               "-pthread", "-fsyntax-only"]

REASON_CONDITIONAL = "conditional operator in the awaited expression"
REASON_BRACED = "braced initializer in the awaited expression"
REASON_LAMBDA = "lambda with captures in the awaited expression"
REASON_TEMPORARY = "temporary of class type built in the awaited expression"
REASON_IN_CONDITIONAL = "co_await in an operand of a conditional operator"
REASON_IN_BRACED = "co_await in a braced initializer"

CONDITIONALS = {"ConditionalOperator", "BinaryConditionalOperator"}
BRACED = {"InitListExpr", "CXXStdInitializerListExpr"}
CONSTRUCTS = {"CXXConstructExpr", "CXXTemporaryObjectExpr"}
# A bound temporary made by one of these is a value the code built, not a parameter's copy.
BUILDERS = {"CallExpr", "CXXMemberCallExpr", "CXXOperatorCallExpr", "UserDefinedLiteral", "CoawaitExpr",
            "LambdaExpr"}
WRAPPERS = {"ExprWithCleanups", "MaterializeTemporaryExpr", "CXXBindTemporaryExpr", "ImplicitCastExpr",
            "ParenExpr", "ConstantExpr", "CXXFunctionalCastExpr"}
AWAITS = {"CoawaitExpr", "DependentCoawaitExpr"}


class Node:
    __slots__ = ("kind", "text", "loc", "children", "parent")

    def __init__(self, kind, text, loc, parent):
        self.kind, self.text, self.loc, self.parent = kind, text, loc, parent
        self.children = []


_QUOTED = re.compile(r"'[^']*'")
_LOC = re.compile(r"(?P<file>(?:/|\.{0,2}/)?[\w./+-]+\.(?:cpp|cc|h|hpp|hxx|inc|tcc)|<scratch space>|<built-in>)"
                  r":(?P<fl>\d+):(?P<fc>\d+)|line:(?P<ll>\d+):(?P<lc>\d+)|col:(?P<cc>\d+)|<invalid sloc>")


def parse_dumps(text):
    """The trees of a clang-query "dump" output: one root per "Binding for" block. Each node's loc is
    the (file, line, column) its source range begins at, resolved the way the dumper abbreviates."""
    roots = []
    stack = []
    last = ["", 0, 0]
    for raw in text.splitlines():
        if raw.startswith("Binding for "):
            stack = []
            last = ["", 0, 0]
            continue
        if not raw.strip() or raw.startswith("Match #") or re.fullmatch(r"\d+ match(es)?\.", raw):
            continue
        prefix = re.match(r"^([| `-]*)", raw).group(1)
        # "|-", "`-", "| " and "  " are two columns each; a root line has no prefix.
        depth = len(prefix) // 2
        body = raw[len(prefix):]
        if not body or not (body[0].isalpha() or body[0] == "<"):
            continue
        kind = body.split(" ", 1)[0]
        begin = None
        plain = _QUOTED.sub("''", body)
        for lm in _LOC.finditer(plain):
            if lm.group(0) == "<invalid sloc>":
                here = None
            elif lm.group("file"):
                last = [lm.group("file"), int(lm.group("fl")), int(lm.group("fc"))]
                here = tuple(last)
            elif lm.group("ll"):
                last[1], last[2] = int(lm.group("ll")), int(lm.group("lc"))
                here = tuple(last)
            else:
                last[2] = int(lm.group("cc"))
                here = tuple(last)
            if begin is None and here is not None:
                begin = here
        while len(stack) > depth:
            stack.pop()
        parent = stack[-1] if stack else None
        node = Node(kind, body, begin, parent)
        if parent is None:
            roots.append(node)
        else:
            parent.children.append(node)
        stack.append(node)
    return roots


def _strip(node):
    while node.kind in WRAPPERS and node.children:
        node = node.children[0]
    return node


def _is_list_construct(node):
    # The dumper writes "list" after the constructor's type for a braced construction.
    return node.kind in CONSTRUCTS and re.search(r"'\s.*\blist\b", node.text) is not None


def _lambda_has_captures(node, sources):
    for child in node.children:
        if child.kind == "CXXRecordDecl":
            if any(c.kind == "FieldDecl" for c in child.children):
                return True
    # Captures of `this` or by reference do not always show as fields: read the capture list.
    if node.loc and node.loc[0] in sources:
        lines = sources[node.loc[0]]
        if 0 < node.loc[1] <= len(lines):
            rest = "".join(lines[node.loc[1] - 1:node.loc[1] + 20])[node.loc[2] - 1:]
            m = re.match(r"\[([^\]]*)\]", rest)
            if m:
                return m.group(1).strip() != ""
    return False


def _awaited_problems(await_node, sources):
    """Reasons found inside the awaited expression of one co_await."""
    if not await_node.children:
        return set()
    top = _strip(await_node.children[0])
    found = set()
    todo = [top]  # stripped of its own temporary: the awaited value itself is no fault
    while todo:
        n = todo.pop()
        if n.kind in CONDITIONALS:
            found.add(REASON_CONDITIONAL)
        elif n.kind in BRACED or _is_list_construct(n):
            found.add(REASON_BRACED)
        elif n.kind == "LambdaExpr":
            if _lambda_has_captures(n, sources):
                found.add(REASON_LAMBDA)
            continue  # its body is not part of this expression
        elif n.kind == "CXXBindTemporaryExpr" and n.children:
            inner = n.children[0]
            while inner.kind == "ImplicitCastExpr" and inner.children:
                inner = inner.children[0]
            if inner.kind in BUILDERS:
                found.add(REASON_TEMPORARY)
        if n.kind in AWAITS:
            todo.extend(n.children[:1])  # the rest repeats the operand
        elif n.kind.endswith("Decl") or n.kind == "CompoundStmt":
            continue
        else:
            todo.extend(n.children)
    return found


def _enclosing_problems(await_node):
    """Reasons found on the way from one co_await up to its full-expression."""
    found = set()
    child, n = await_node, await_node.parent
    while n is not None and not n.kind.endswith(("Stmt", "Decl")) and n.kind != "LambdaExpr":
        if n.kind in CONDITIONALS:
            found.add(REASON_IN_CONDITIONAL)
        elif n.kind in BRACED or _is_list_construct(n):
            found.add(REASON_IN_BRACED)
        if n.kind in AWAITS and n.children and child is not n.children[0]:
            break  # a copy of an awaited operand inside the machinery of an outer co_await
        child, n = n, n.parent
    return found


def problems_in_dump(text, root, sources=None):
    """[(path, line, column, reason)] for every co_await in the dumped trees whose source lies under
    `root` (and not in a build folder), sorted and without duplicates; paths are relative to `root`."""
    root = os.path.realpath(root) + os.sep
    sources = {} if sources is None else sources
    out = set()
    for tree in parse_dumps(text):
        todo = [tree]
        while todo:
            n = todo.pop()
            todo.extend(n.children)
            if n.kind not in AWAITS or n.loc is None:
                continue
            if n.parent is not None and n.parent.kind == "CoroutineBodyStmt":
                continue  # the implicit initial and final suspension
            path = os.path.realpath(n.loc[0])
            if not path.startswith(root) or path[len(root):].startswith("build"):
                continue
            if path not in sources:
                try:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        sources[path] = f.readlines()
                except OSError:
                    sources[path] = []
            sources.setdefault(n.loc[0], sources[path])
            for reason in _awaited_problems(n, sources) | _enclosing_problems(n):
                out.add((path[len(root):], n.loc[1], n.loc[2], reason))
    return sorted(out)


def _query_file(root):
    # Every function under `root` holding a co_await, with its AST.
    pattern = "^" + os.path.realpath(root) + os.sep
    return ("set output dump\n"
            f"match functionDecl(isExpansionInFileMatching(\"{pattern}\"), isDefinition(), "
            "hasDescendant(coawaitExpr()))\n")


def tree_flags(command, root):
    """The -D/-I/-isystem options of a compile command."""
    args = shlex.split(command) if isinstance(command, str) else list(command)
    keep = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-D", "-I", "-isystem", "-U"):
            keep += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-D", "-I", "-isystem", "-U")):
            keep.append(a)
        i += 1
    if not any(a.startswith("-I") for a in keep):
        keep.append("-I" + root)
    return keep


def build_pch(root, flags, out_dir):
    pch = os.path.join(out_dir, "pch.pch")
    cmd = [CLANG] + CLANG_FLAGS[:-1] + flags + ["-x", "c++-header", os.path.join(root, "cmake", "pch.h"),
                                                 "-o", pch]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        return None, r.stderr
    return pch, ""


def check_unit(path, flags, pch, query, root):
    """(problems, error text) of one translation unit; `query` is the file of _query_file(root)."""
    cmd = [CLANG_QUERY, "-f", query, path, "--"] + CLANG_FLAGS + flags
    if pch:
        cmd += ["-include-pch", pch]
    r = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    errors = [l for l in (r.stderr + r.stdout).splitlines() if ": error: " in l or l.startswith("Error ")]
    if r.returncode != 0 or errors:
        return [], "\n".join(errors[:20]) or r.stderr[-2000:]
    return problems_in_dump(r.stdout, root), ""


def _may_await(path, awaiting_headers, root):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return False
    if "co_await" in text:
        return True
    for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
        if inc in awaiting_headers:
            return True
    return False


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--build", default=None)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)
    root = os.path.realpath(args.root)
    build = args.build or os.path.join(root, "build", "release")
    for tool in (CLANG, CLANG_QUERY):
        if shutil.which(tool) is None:
            print(f"check_coawait: {tool} is missing (scripts/setup.sh installs it)", file=sys.stderr)
            return 1
    db_path = os.path.join(build, "compile_commands.json")
    try:
        with open(db_path) as f:
            db = json.load(f)
    except (OSError, ValueError) as e:
        print(f"check_coawait: cannot read {db_path}: {e} (configure the build first)", file=sys.stderr)
        return 1
    units = {}
    for entry in db:
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if not path.startswith(root + os.sep) or not path.endswith((".cpp", ".cc")):
            continue
        if path[len(root) + 1:].startswith("build"):
            continue
        units[path] = tree_flags(entry.get("command") or entry.get("arguments"), root)
    if not units:
        print(f"check_coawait: no translation units in {db_path}", file=sys.stderr)
        return 1
    # The precompiled header takes only the options every unit has: clang refuses a header built
    # with a definition the unit lacks.
    all_flags = list(units.values())
    common_flags = [f for f in all_flags[0] if all(f in other for other in all_flags[1:])]
    if args.files:
        # A file outside the database (a fixture of the check's own test) is read with the tree's
        # flags and reported relative to its own folder.
        chosen = {}
        for f in args.files:
            p = os.path.realpath(f)
            chosen[p] = (units.get(p, common_flags), root if p in units else os.path.dirname(p))
        units = chosen
    else:
        awaiting_headers = set()
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith((".", "build"))]
            for name in filenames:
                if name.endswith((".h", ".hpp")):
                    full = os.path.join(dirpath, name)
                    with open(full, encoding="utf-8", errors="replace") as f:
                        if "co_await" in f.read():
                            awaiting_headers.add(os.path.relpath(full, root))
        units = {p: (fl, root) for p, fl in units.items() if _may_await(p, awaiting_headers, root)}

    work = tempfile.mkdtemp(prefix="check-coawait-")
    try:
        pch, err = build_pch(root, common_flags, work)
        if pch is None:
            print("check_coawait: the precompiled header failed:\n" + err, file=sys.stderr)
            return 1
        queries = {}
        for _, unit_root in units.values():
            if unit_root not in queries:
                queries[unit_root] = os.path.join(work, f"query{len(queries)}")
                with open(queries[unit_root], "w") as f:
                    f.write(_query_file(unit_root))
        found = set()
        failed = []

        def one(item):
            path, (flags, unit_root) = item
            return path, check_unit(path, flags, pch, queries[unit_root], unit_root)

        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results = pool.map(one, sorted(units.items()))
            for path, (problems, error) in results:
                found.update(problems)
                if error:
                    failed.append((path, error))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for path, error in failed:
        print(f"{os.path.relpath(path, root)}: clang-16 could not parse it:\n{error}", file=sys.stderr)
    for path, line, col, reason in sorted(found):
        print(f"{path}:{line}:{col}: {reason}: name the value in a statement of its own")
    if failed or found:
        print(f"check_coawait: {len(found)} co_await shape(s) refused, {len(failed)} unit(s) not parsed",
              file=sys.stderr)
        return 1
    print(f"check_coawait: {len(units)} translation units, no co_await builds a temporary")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

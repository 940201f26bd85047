#!/usr/bin/env python3
"""Checks that the engine's modules stay in layer order.

The order is written once, as KEST_MODULE_ORDER in engine/CMakeLists.txt. A
module may include headers only from itself and from modules listed before it,
and its kest_module(... DEPS ...) must name only earlier modules, among them
every module it includes from. (DEPS may name more: a module can call into an
earlier one through a third module's header.) CMake links static libraries in any order and tolerates cycles,
so without this check an upward edge only shows up when someone tries to build
a lower module alone.

A folder listed in the order is a module; a listed sub-folder (query/parser)
is a module of its own, and a file belongs to the longest listed folder that
contains it.

Known violations that are waiting for a module to move are listed in
.ci/layer_allowlist.txt; anything not listed there fails the check, and so
does an allow-list entry that no longer matches anything (so the list only
shrinks).

Usage: check_layers.py [--root DIR] [--allowlist FILE]
Exit status 0 when the tree is in order, 1 otherwise.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
MODULE_CALL_RE = re.compile(r"\bkest_module\s*\((.*?)\)", re.DOTALL)
KEYWORDS = ("SOURCES", "DEPS", "LIBS")


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_module_order(engine_cmake):
    with open(engine_cmake, encoding="utf-8") as f:
        text = strip_cmake_comments(f.read())
    m = re.search(r"\bset\s*\(\s*KEST_MODULE_ORDER\s+(.*?)\)", text, re.DOTALL)
    if not m:
        raise SystemExit(f"{engine_cmake}: no set(KEST_MODULE_ORDER ...)")
    return m.group(1).split()


def target_of(module):
    return "kest_" + module.replace("/", "_")


def owning_module(rel_path, order):
    """The longest module folder that contains rel_path (relative to engine/src)."""
    best = None
    for module in order:
        if rel_path.startswith(module + "/") and (best is None or len(module) > len(best)):
            best = module
    return best


def parse_kest_module(cmake_file):
    """(name, deps) of the kest_module() call in a module's CMakeLists.txt."""
    with open(cmake_file, encoding="utf-8") as f:
        text = strip_cmake_comments(f.read())
    calls = MODULE_CALL_RE.findall(text)
    if len(calls) != 1:
        return None, None
    words = calls[0].split()
    name, deps, section = words[0], [], None
    for w in words[1:]:
        if w in KEYWORDS:
            section = w
        elif section == "DEPS":
            deps.append(w)
    return name, deps


def read_allowlist(path):
    """Set of allowed violation keys; each non-comment line is one key."""
    allowed = set()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                key = line.split("#", 1)[0].strip()
                if key:
                    allowed.add(" ".join(key.split()))
    return allowed


def check(root, allowlist_path):
    """Returns (violations, stale allow-list entries); violations are keys."""
    engine = os.path.join(root, "engine")
    src = os.path.join(engine, "src")
    order = read_module_order(os.path.join(engine, "CMakeLists.txt"))
    rank = {m: i for i, m in enumerate(order)}
    problems = []

    # Includes: every quoted include resolves to this module or an earlier one.
    included_from = {m: set() for m in order}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            own = owning_module(rel, order)
            if own is None:
                problems.append(f"outside-order {rel}")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE_RE.findall(text):
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                if not os.path.exists(os.path.join(src, inc)) and os.path.exists(
                    os.path.join(src, beside)
                ):
                    inc = beside.replace(os.sep, "/")
                target = owning_module(inc, order)
                if target is None:
                    # Not an engine header (a library's quoted include).
                    continue
                if rank[target] > rank[own]:
                    problems.append(f"include {rel} -> {inc}")
                elif target != own:
                    included_from[own].add(target)

    # CMake: each module's DEPS name only earlier modules, and every module it
    # includes from.
    targets = {target_of(m): m for m in order}
    for module in order:
        cmake_file = os.path.join(src, module, "CMakeLists.txt")
        if not os.path.exists(cmake_file):
            continue
        name, deps = parse_kest_module(cmake_file)
        rel_cmake = f"{module}/CMakeLists.txt"
        if name is None:
            problems.append(f"no-module-call {rel_cmake}")
            continue
        if target_of(name) != target_of(module):
            problems.append(f"target-name {rel_cmake} {target_of(name)} != {target_of(module)}")
        dep_modules = set()
        for dep in deps:
            dep_module = targets.get(dep)
            if dep_module is None:
                problems.append(f"deps-unknown {module} {dep}")
                continue
            dep_modules.add(dep_module)
            if rank[dep_module] >= rank[module]:
                problems.append(f"deps-upward {module} {dep}")
        for missing in sorted(included_from[module] - dep_modules, key=rank.get):
            problems.append(f"deps-missing {module} {target_of(missing)}")

    allowed = read_allowlist(allowlist_path)
    found = set(problems)
    violations = [p for p in problems if p not in allowed]
    stale = sorted(allowed - found)
    return violations, stale


EXPLAIN = {
    "include": "includes a module listed later in KEST_MODULE_ORDER",
    "outside-order": "lies in no folder listed in KEST_MODULE_ORDER",
    "no-module-call": "must contain exactly one kest_module() call",
    "target-name": "target name does not follow the folder",
    "deps-unknown": "DEPS names a target that is not an engine module",
    "deps-upward": "DEPS names a module that is not listed before it",
    "deps-missing": "includes from a module that DEPS does not name",
}


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(here), help="repository root")
    parser.add_argument("--allowlist", default=None, help="allowed violations (default: .ci/layer_allowlist.txt under the root)")
    args = parser.parse_args(argv)
    allowlist = args.allowlist or os.path.join(args.root, ".ci", "layer_allowlist.txt")

    violations, stale = check(args.root, allowlist)
    for v in violations:
        print(f"layer check: {v}: {EXPLAIN[v.split()[0]]}", file=sys.stderr)
    for s in stale:
        print(f"layer check: allow-list entry no longer needed, remove it: {s}", file=sys.stderr)
    if violations or stale:
        return 1
    print("layer check: modules are in layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())

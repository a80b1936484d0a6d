#!/usr/bin/env python3
"""Fails when the include graph of the tree grows a cycle.

Two levels are checked:
  - modules: each common/ library and each program folder is a node; an
    edge A -> B means a file of A includes a header of B.  The layers run
    platform -> runtime -> json -> com -> ipc -> process, programs above;
    common/ never includes a program's or a test's header, a program never
    includes a test's header (harness/, what tests and benchmarks share to
    drive the real programs, counts as a program here), and the module graph
    has no cycle.
  - files: within the tree, A.cpp -> B.cpp when A includes B's header (B.h
    beside B.cpp); two source files that call into each other both ways
    form a cycle and fail the check.

Usage: include_graph.py [SOURCE_ROOT]
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), "..", ".."))

# Lower layers first; a module may include only modules at or below its layer.
COMMON_LAYERS = [
    "common/platform",
    "common/runtime",
    "common/json",
    "common/com",
    "common/ipc",
    "common/process",
]
PROGRAMS = ["tools", "service", "adapter", "component", "KestrovaMonitor",
            "worker", "bench", "web", "packaging", "harness"]
# Debts the tree still carries, each to be mended and struck off; anything
# not listed here fails the check.
KNOWN = set()
SOURCE_EXT = (".cpp", ".cc", ".c", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def module_of(rel):
    for m in COMMON_LAYERS:
        if rel.startswith(m + "/"):
            return m
    top = rel.split("/", 1)[0]
    if top == "tests":
        return "tests"
    if top in PROGRAMS:
        return top
    return None


def sources():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        rel_dir = os.path.relpath(dirpath, ROOT)
        dirnames[:] = [d for d in dirnames
                       if not d.startswith(".") and d != "build"
                       and not (rel_dir == "." and d.startswith("build"))]
        for f in filenames:
            if f.endswith(SOURCE_EXT):
                yield os.path.normpath(os.path.join(rel_dir, f))


def resolve(including, name, all_files, by_tail):
    """The tree file an #include "name" reaches, or None for a system header."""
    cand = os.path.normpath(os.path.join(os.path.dirname(including), name))
    if cand in all_files:
        return cand
    if name in all_files:
        return name
    hits = by_tail.get(name.replace("\\", "/"), [])
    if len(hits) == 1:
        return hits[0]
    # Include directories are given per target; a unique tail match is the
    # header meant, a tail shared by several files is resolved by module.
    same = [h for h in hits if module_of(h) == module_of(including)]
    if len(same) == 1:
        return same[0]
    return hits[0] if hits else None


def find_cycle(graph):
    """One cycle of the directed graph as a list of nodes, or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {n: WHITE for n in graph}
    stack = []

    def visit(n):
        colour[n] = GREY
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if colour.get(m, WHITE) == GREY:
                return stack[stack.index(m):] + [m]
            if colour.get(m, WHITE) == WHITE:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        colour[n] = BLACK
        return None

    for n in sorted(graph):
        if colour[n] == WHITE:
            found = visit(n)
            if found:
                return found
    return None


def main():
    all_files = set(sources())
    by_tail = {}
    for f in all_files:
        parts = f.split("/")
        for i in range(len(parts)):
            by_tail.setdefault("/".join(parts[i:]), []).append(f)

    problems = []
    module_edges = {}
    file_edges = {}
    for f in sorted(all_files):
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        src_mod = module_of(f)
        for name in INCLUDE.findall(text):
            target = resolve(f, name, all_files, by_tail)
            if target is None:
                continue
            dst_mod = module_of(target)
            if src_mod and dst_mod and src_mod != dst_mod:
                module_edges.setdefault(src_mod, set()).add(dst_mod)
                if dst_mod == "tests":
                    problems.append(f"{f} includes the test header {target}")
                elif src_mod in COMMON_LAYERS:
                    if dst_mod not in COMMON_LAYERS:
                        problems.append(f"{f} (common) includes the program header {target}")
                    elif COMMON_LAYERS.index(dst_mod) > COMMON_LAYERS.index(src_mod):
                        problems.append(f"{f} ({src_mod}) includes {target} from the higher layer {dst_mod}")
            # File level: the unit behind a header is the .cpp beside it.
            if src_mod == "tests" or dst_mod == "tests":
                continue
            src_unit = os.path.splitext(f)[0]
            dst_unit = os.path.splitext(target)[0]
            if src_unit != dst_unit:
                file_edges.setdefault(src_unit, set()).add(dst_unit)

    for n in list(module_edges):
        for m in module_edges[n]:
            module_edges.setdefault(m, set())
    cycle = find_cycle({k: v for k, v in module_edges.items() if k != "tests"})
    if cycle:
        problems.append("module cycle: " + " -> ".join(cycle))

    for a in sorted(file_edges):
        for b in sorted(file_edges[a]):
            if a < b and a in file_edges.get(b, ()):
                problems.append(f"two-way dependency: {a} <-> {b}")

    for p in sorted(KNOWN - set(problems)):
        print("include graph: mended, strike it off KNOWN:", p)
    new = [p for p in problems if p not in KNOWN]
    for p in problems:
        print("include graph:", "known debt:" if p in KNOWN else "NEW:", p)
    if new:
        return 1
    print("include graph: layered, no new cycle ({} files, {} modules)".format(
        len(all_files), len(module_edges)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

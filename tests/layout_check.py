#!/usr/bin/env python3
"""The layout's rules that a build alone does not enforce.

A room's include path holds only the rooms it may use (CMakeLists.txt), so an
include that climbs to a higher floor already fails to build. This check adds
what that cannot see: no two files include each other, nor close a longer
circle, counting a header and its .cpp as one unit (a file includes another
when either half of it includes either half of the other); and the tool's own
files (cli/) include the public header and cli/ alone.

    tests/layout_check.py SOURCE_DIR
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ROOMS = ("platform", "common", "io", "formats", "normalmap", "texture", "check", "pipeline", "api", "cli")


def units_of(root):
    """Each unit (path without extension) with the units it includes."""
    edges = {}
    for room in ROOMS:
        for folder, _, names in os.walk(os.path.join(root, room)):
            for name in names:
                stem, ext = os.path.splitext(name)
                if ext not in (".h", ".cpp"):
                    continue
                path = os.path.join(folder, name)
                unit = os.path.relpath(os.path.join(folder, stem), root)
                with open(path, encoding="utf-8") as text:
                    included = INCLUDE.findall(text.read())
                edges.setdefault(unit, set()).update(os.path.splitext(i)[0] for i in included)
    return {unit: {i for i in targets if i != unit} for unit, targets in edges.items()}


def circles(edges):
    """The include circles between units, each once, as lists of units."""
    found, state, stack = [], {}, []

    def visit(unit):
        state[unit] = "open"
        stack.append(unit)
        for target in sorted(edges.get(unit, ())):
            if target not in edges:
                continue
            if state.get(target) == "open":
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[unit] = "done"

    for unit in sorted(edges):
        if unit not in state:
            visit(unit)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    edges = units_of(root)
    problems = []
    for circle in circles(edges):
        problems.append("files include each other: " + " -> ".join(circle))
    for unit, targets in sorted(edges.items()):
        if unit.startswith("cli" + os.sep):
            for target in sorted(targets):
                if not (target.startswith("cli" + os.sep) or target == "bumpnorm/bumpnorm"):
                    problems.append(f"{unit} includes {target}: the tool uses the public header and cli/ only")
    for problem in problems:
        print("layout: " + problem)
    print(f"layout: {len(edges)} files checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

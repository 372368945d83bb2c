#!/usr/bin/env python3
"""The floors, held against the compiled code: no room calls a room it may
not use.

The build gives each room an include path of links to the rooms it may use
(BUILD/rooms/ROOM/), so a header from a higher floor cannot be included. A
declaration written out by hand would still compile, and link, since the
library holds every room; this check reads the symbols each room's objects
need (nm) and fails when one is defined only in a room outside what the room
may use. The tool's room (cli) is a caller of the public API, which several
rooms define; its include path (the public header alone) already holds it.

    tests/floors_check.py BUILD_DIR
"""

import os
import subprocess
import sys


def objects_of(build, room):
    folder = os.path.join(build, "CMakeFiles", f"bumpnorm_{room}.dir")
    found = []
    for top, _, names in os.walk(folder):
        found += [os.path.join(top, n) for n in names if n.endswith(".o") or n.endswith(".obj")]
    return found


def symbols(paths, kind):
    """Defined (kind 'defined') or needed ('undefined') external symbols."""
    if not paths:
        return set()
    flag = ["--defined-only"] if kind == "defined" else ["--undefined-only"]
    text = subprocess.run(["nm", "-P", "--extern-only", *flag, *paths], capture_output=True, text=True,
                          check=True).stdout
    found = set()
    for line in text.splitlines():
        parts = line.split()
        # "file.o:" headers have one word; symbol lines "NAME TYPE [VALUE SIZE]".
        if len(parts) >= 2 and not parts[0].endswith(":"):
            if kind == "defined" and parts[1] in "wWvV":
                continue  # weak definitions (inline functions, templates) belong to no room
            found.add(parts[0])
    return found


def main():
    build = sys.argv[1]
    rooms_dir = os.path.join(build, "rooms")
    rooms = sorted(r for r in os.listdir(rooms_dir) if r != "cli")
    sees = {room: set(os.listdir(os.path.join(rooms_dir, room))) for room in rooms}
    defined = {room: symbols(objects_of(build, room), "defined") for room in rooms}
    problems = []
    for room in rooms:
        allowed = sees[room] | {room}
        needed = symbols(objects_of(build, room), "undefined")
        for other in rooms:
            if other in allowed:
                continue
            for symbol in sorted(needed & defined[other] - set().union(*(defined[a] for a in allowed if a in defined))):
                problems.append(f"{room} uses {symbol}, which only {other} defines")
    for problem in problems:
        print("floors: " + problem)
    print(f"floors: {len(rooms)} rooms checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

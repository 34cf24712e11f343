#!/usr/bin/env python3
"""Fails when a source file includes one from a room above its own, or when
two files, or two modules (a header with its .cpp), include each other.
Rooms, lowest first; a room may include its own files and any room below it."""
import os
import re
import sys

ROOMS = ["common", "fetch", "package", "env", "custom", "host", "flash", "install", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([A-Za-z0-9_.]+)"', re.M)


def main():
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    edges = {}
    faults = []
    for room in sorted(os.listdir(src)):
        folder = os.path.join(src, room)
        if not os.path.isdir(folder):
            continue
        if room not in ROOMS:
            faults.append("src/%s: a room without a place in the order" % room)
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".cpp", ".h")):
                continue
            me = "%s/%s" % (room, name)
            with open(os.path.join(folder, name)) as f:
                text = f.read()
            for target_room, target in INCLUDE.findall(text):
                if target_room not in ROOMS:
                    continue
                edges.setdefault(me, set()).add("%s/%s" % (target_room, target))
                if ROOMS.index(target_room) > ROOMS.index(room):
                    faults.append("src/%s includes %s/%s, a room above its own" % (me, target_room, target))
    for a, targets in edges.items():
        for b in targets:
            if a < b and a in edges.get(b, ()):
                faults.append("src/%s and src/%s include each other" % (a, b))
    modules = {}
    for a, targets in edges.items():
        for b in targets:
            ma, mb = os.path.splitext(a)[0], os.path.splitext(b)[0]
            if ma != mb:
                modules.setdefault(ma, set()).add(mb)
    for a, targets in modules.items():
        for b in targets:
            if a < b and a in modules.get(b, ()):
                faults.append("src/%s and src/%s: each includes the other's header" % (a, b))
    for line in sorted(set(faults)):
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a function declared in a header under src/ is called nowhere
in src/ or tools/: a reader following its name would land in dead code."""
import os
import re
import sys

# Any function a header declares, [[nodiscard]] or not, prefixed or not.
DECL = re.compile(r'^(?:\[\[nodiscard\]\]\s*)?[A-Za-z_][\w \t\*&:<>,]*?[\s\*&]([A-Za-z_]\w*)\s*\(', re.M)
# Declared for callers other than the tool: the unit tests' seams, the bench's
# engine choice, and the word-splitting runner the fuzz target drives.
OUTSIDE = {
    "FUNC_SetRunner": "tests replace the runner table",
    "FUNC_GetRunner": "tests replace the runner table",
    "FUNC_RealRunner": "tests pass some calls through",
    "UPDATE_SetEuidReader": "tests run the entry as root and not",
    "UPDATE_Sha256Select": "bench compares the digest engines",
    "UPDATE_CrcHasClmul": "bench reports the CRC path",
    "FUNC_ExecArgv": "fuzzed; the word-splitting form of the runner",
}
WORD = re.compile(r'\b[A-Za-z_][A-Za-z0-9_]*\b')


def sources(root, folders):
    for folder in folders:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h", ".c")):
                    yield os.path.join(base, name)


# Comments, and the text of string and character literals: a function's
# name in a message is no call.
TOKEN = re.compile(r'/\*.*?\*/|//[^\n]*|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def strip_comments(text):
    def blank(m):
        s = m.group(0)
        return s[0] + s[-1] if s[0] in "\"'" else "\n" * s.count("\n")
    return TOKEN.sub(blank, text)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    declared = {}
    for path in sources(root, ["src"]):
        if path.endswith(".h"):
            with open(path) as f:
                for name in DECL.findall(strip_comments(f.read())):
                    declared.setdefault(name, os.path.relpath(path, root))
    uses = {}
    for path in sources(root, ["src", "tools"]):
        with open(path) as f:
            text = strip_comments(f.read())
        # A definition or declaration is a name at the start of a line's
        # declarator; a use is any other occurrence.
        for name in set(WORD.findall(text)) & declared.keys():
            total = len(re.findall(r'\b%s\b' % name, text))
            own = len(re.findall(r'^(?:\[\[nodiscard\]\]\s*)?[A-Za-z_][\w \t\*&:<>,]*?[\s\*&]%s\s*\(' % name, text,
                                 flags=re.M))
            uses[name] = uses.get(name, 0) + total - own
    faults = sorted("%s: %s has no caller in src/ or tools/" % (declared[n], n) for n in declared
                    if uses.get(n, 0) == 0 and n not in OUTSIDE)
    faults += sorted("tools/check_callers.py: %s is listed but has a caller now, or is gone" % n for n in OUTSIDE
                     if uses.get(n, 0) != 0 or n not in declared)
    for line in faults:
        print(line)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

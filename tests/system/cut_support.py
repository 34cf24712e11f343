"""Power cuts of whole updates (no tests here): the preload library that cuts
a run at its Nth MTD erase or write (mtdcut.c), the reboot that follows, and
the board and package the cut tests share."""

import os
import shutil
import subprocess

import pytest

from env_support import KILLED
from fetch_support import PACKAGE_INNER, PACKAGE_PUB, VERSION_FILE, pattern, tool_env
from test_install import PARTS, ready_board

HERE = os.path.dirname(os.path.abspath(__file__))
CUT_DIR = "/board/tmp/mtdcut"
LIBRARY = CUT_DIR + "/mtdcut.so"
COUNT = CUT_DIR + "/count"
EVENTS = CUT_DIR + "/events"
# The package lies where a reboot leaves it (a disk, not /tmp).
PK = "/board/tmp/cutpk"
LOCAL_PKG = PK + "/Program.bin"
NEW_VERSION_FILE = "PUB:%s\nNEW:%s\nINN:%s\nBUILD:2026-12-02 10:00:00\n" % (PACKAGE_PUB, PACKAGE_PUB, PACKAGE_INNER)
# A few pages each, so that a sweep cuts at every one of them.
PAGE = 2048
SIZES = {"kernel": 2 * PAGE + 100, "program": 3 * PAGE, "web": 2 * PAGE + 7, "uboot": PAGE + 300}
IN_PROGRESS = "UpdateInProgress"
AGAIN = "Installation of %s was cut, installing it again.\n" % PACKAGE_PUB
REFUSED = "Local version bigger than or equal as update version, not need update!"


# The AArch64 board has no compiler: scripts/build --arch arm64 cross-builds it.
CROSS_BUILT = os.path.join(HERE, "..", "..", "build", "arm64", "mtdcut.so")


def build_library():
    """mtdcut.so, built once per boot with the board's compiler."""
    src = os.path.join(HERE, "mtdcut.c")
    if os.uname().machine == "aarch64":
        if not os.path.exists(CROSS_BUILT) or os.path.getmtime(CROSS_BUILT) < os.path.getmtime(src):
            pytest.skip("build/arm64/mtdcut.so missing or older than mtdcut.c (scripts/build --arch arm64)")
        os.makedirs(CUT_DIR, exist_ok=True)
        shutil.copy2(CROSS_BUILT, LIBRARY)
        return LIBRARY
    if os.path.exists(LIBRARY) and os.path.getmtime(LIBRARY) >= os.path.getmtime(src):
        return LIBRARY
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler on this board for the power-cut library")
    os.makedirs(CUT_DIR, exist_ok=True)
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", LIBRARY + ".new", src, "-ldl"], check=True,
                   capture_output=True)
    os.replace(LIBRARY + ".new", LIBRARY)
    return LIBRARY


def images(*names, seed=30):
    return {n: pattern(SIZES[n], seed + i) for i, n in enumerate(("kernel", "program", "web", "uboot")) if n in names}


OLD = images("kernel", "program", "web", "uboot", seed=40)


def old_board(board):
    """A board running the installed firmware: its images on flash, so that
    every erase of them changes the flash."""
    ready_board(board)
    for name, data in OLD.items():
        board.write_partition(PARTS[name], data)


def cut_env(at, log=False, device=None):
    """The cut library's settings for one run, its counter and event log
    fresh: every process of the run is killed before MTD event number at
    (0: the events are only counted)."""
    with open(COUNT, "w"):
        pass
    if os.path.exists(EVENTS):
        os.unlink(EVENTS)
    env = {"LD_PRELOAD": LIBRARY, "MTDCUT_COUNT": COUNT, "MTDCUT_AT": str(at)}
    if log:
        env["MTDCUT_LOG"] = EVENTS
    if device:
        env["MTDCUT_DEVICE"] = device
    return env


def cut_argv(board, words, at, log=False, device=None):
    """The tool with these words under the cut library."""
    return tool_env(board, **cut_env(at, log, device)) + [board.update] + list(words)


def events():
    """[(number, kind, device, offset, length, erased)] of the last run."""
    out = []
    with open(EVENTS) as f:
        text = f.read()
    for line in text.splitlines():
        n, kind, dev, off, length, state = line.split()
        out.append((int(n), kind, dev, int(off), int(length), state == "erased"))
    return out


def holds(board, part, data):
    return board.read_partition(part)[:len(data)] == data


def reboot(board, new_images):
    """The board after the power loss: flash and nvram kept; the version file
    is the package's only once the program partition holds its image whole."""
    board.power_cycle()
    os.makedirs("/var/runtime/log", exist_ok=True)
    new = holds(board, PARTS["program"], new_images["program"])
    board.set_version_file(NEW_VERSION_FILE if new else VERSION_FILE)
    return new


def in_progress(board):
    return board.nvram().get(IN_PROGRESS)


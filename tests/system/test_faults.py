"""Flash faults and slow writes on the board, one row each: the fault, what
the run must end with, and what the tool prints for it. The slow and hung
rows run the short-limits build (a stall after 20 polls without progress)."""

import os
import re

import pytest

from cut_support import build_library, fault_env, cut_argv, reboot, in_progress
from cut_support import LOCAL_PKG as CUT_PKG, PK as CUT_PK, old_board, images as cut_images
from fetch_support import (KNOBS_WATCH_POLLS, PACKAGE_PUB, PACKAGE_INNER, pattern, snapshot, tool_env,
                                update, use_knobs_build)
from test_install import PARTS, build_package, ready_board

PK = "/board/tmp/faultpk"
LOCAL_PKG = PK + "/Program.bin"
BLOCK = 128 * 1024
FAILED = "Update failed. System reboot soon...\n"
SUCCESS = "Update success. System reboot now..."
STALLED = 256 - 10

# the slow rows: three program blocks, each longer than a third of the stall
# limit, the whole write longer than the limit
SLOW_MS = 8000
SLOW_PROGRAM = 2 * BLOCK + 1000


class Row:
    def __init__(self, name, fault, outcome, printed, sizes=None, tool=False, knobs=False, conf=None,
                 bad=(), nvram_fail=None, cut=None, grace=0, unchanged=False, timeout=300, arm64=False):
        self.name, self.fault, self.outcome, self.printed = name, fault, outcome, printed
        self.sizes = dict({"kernel": 3000, "program": 5000, "web": 4000}, **(sizes or {}))
        self.tool, self.knobs, self.conf, self.bad = tool, knobs, conf or {}, list(bad)
        self.nvram_fail, self.cut, self.grace, self.unchanged = nvram_fail, cut, grace, unchanged
        self.timeout = timeout
        self.arm64 = arm64


ROWS = [
    Row("slow-second-stage", "nandwrite takes 8 s a block, 3 program blocks, in the package's tool",
        "completes, no -10", [SUCCESS], sizes={"program": SLOW_PROGRAM}, tool=True, knobs=True,
        conf={"nandwrite_block_ms": SLOW_MS}),
    Row("slow-single-stage", "nandwrite takes 8 s a block, 3 program blocks, no tool in the package",
        "completes, no -10", [SUCCESS], sizes={"program": SLOW_PROGRAM}, knobs=True,
        conf={"nandwrite_block_ms": SLOW_MS}),
    Row("hung-writer", "nandwrite writes one program block, then hangs",
        "ends with -10 and the reboot", [FAILED], sizes={"program": SLOW_PROGRAM}, knobs=True,
        conf={"nandwrite_block_ms": 3600 * 1000}, grace=30, arm64=True),
    Row("record-store-fails", "the in-progress record's store fails (nvram EIO)", "nothing written",
        ["record of this installation in nvram (UpdateInProgress): it could not be stored; nothing written",
         FAILED], nvram_fail="store", grace=30, unchanged=True),
    Row("transient-eio", "the first program page is programmed, its write reports EIO",
        "completes: the retry starts from an erased partition",
        ["NAND flash write failed[0].\n", SUCCESS],
        cut=dict(at=1, kind="write", device="/dev/mtd5"), arm64=True),
    Row("persistent-eio", "every program page write is programmed and reports EIO",
        "fails after ten attempts, each from an erased partition",
        ["NAND flash write failed[9].\n", "NAND flash write final failed.", FAILED],
        cut=dict(at=1, kind="write", device="/dev/mtd5", lasting=True), grace=30, timeout=900),
    Row("web-dead", "every block of the web partition is bad", "refused before the first erase",
        ["image of 4000 bytes does not fit /dev/mtd6 (0 bytes), nothing erased.", FAILED],
        bad=[("ActiveX", b) for b in range(63)], grace=30, unchanged=True),
    Row("kernel-dead", "every block of the kernel partition is bad", "refused before the first erase",
        ["image of 3000 bytes does not fit /dev/mtd4 (0 bytes), nothing erased.", FAILED],
        bad=[("kernel", b) for b in range(96)], grace=30, unchanged=True),
    Row("block-goes-bad", "web has 3 good blocks for a 3-block image; the erase of the second fails (worn)",
        "stops at once, fails",
        ["/dev/mtd6: 300000 bytes do not fit: 2 good blocks",
         "/dev/mtd6: 300000 bytes do not fit its 262144 bytes of good blocks: not retried.", FAILED],
        sizes={"web": 300000}, bad=[("ActiveX", b) for b in range(60)],
        cut=dict(at=2, kind="erase", device="/dev/mtd6"), grace=30),
]


@pytest.mark.parametrize("row", [pytest.param(r, id=r.name, marks=[pytest.mark.arm64] if r.arm64 else [])
                                 for r in ROWS])
def test_fault(board, row):
    if row.knobs:
        use_knobs_build(board)
    if row.bad:
        board.set_bad_blocks(row.bad)
    ready_board(board)
    imgs = {name: pattern(size, 50 + i) for i, (name, size) in enumerate(sorted(row.sizes.items()))}
    build_package(LOCAL_PKG, imgs, tool=board.update if row.tool else None)
    for knob, value in row.conf.items():
        board.conf(knob, value)
    before = snapshot(board)
    words = ["-local", PK, "all"]
    if row.cut:
        build_library()
        argv = tool_env(board, **fault_env(**row.cut)) + [board.update] + words
    else:
        argv = update(board, *words)
    if row.nvram_fail:
        board.nvram_fail(row.nvram_fail, 1)
    r = board.run(argv, timeout=row.timeout, reboot_grace=row.grace)
    out = r.stdout
    print("\n%s | fault: %s | expected: %s | printed: %s" % (
        row.name, row.fault, row.outcome,
        " / ".join(l for l in r.output.splitlines() if any(p.strip() in l for p in row.printed))))
    assert not r.timed_out, r.output
    assert r.reboot, r.output
    for line in row.printed:
        assert line in r.output, r.output

    written = all(board.read_partition(PARTS[n])[:len(d)] == d for n, d in imgs.items())
    if SUCCESS in row.printed:
        assert FAILED not in out, r.output
        assert written, r.output
    elif row.name == "hung-writer":
        assert r.status == STALLED, r.output
        assert "Write flash over." not in out.split("update program......")[-1], r.output
    else:
        assert r.status == 255, r.output
    if row.unchanged:
        # not an erase of any partition: the flash and nvram as they were
        assert snapshot(board) == before, r.output
        assert "flash_eraseall" not in out
    if row.name.endswith("eio"):
        # each write attempt of the program follows an erase of it
        steps = re.findall(r"flash_eraseall /dev/mtd5\n|nandwrite -o /dev/mtd5", out)
        assert len(steps) >= 4 and steps == ["flash_eraseall /dev/mtd5\n", "nandwrite -o /dev/mtd5"] * (
            len(steps) // 2), steps
    if row.name == "block-goes-bad":
        assert [l for l in board.tool_log("nandwrite") if "/dev/mtd6" in l] != []
        assert len([l for l in board.tool_log("nandwrite") if "/dev/mtd6" in l]) == 1, board.tool_log("nandwrite")


def test_version_names_an_installation_a_cut_interrupted(board):
    """A cut during the web write leaves the new version file with web
    erased: -v and -i say which package to run again."""
    build_library()
    old_board(board)
    imgs = cut_images("kernel", "program", "web")
    build_package(CUT_PKG, imgs)
    # the web partition's 63 erases, then its first write
    r = board.run(cut_argv(board, ["-local", CUT_PK, "all"], 64, device="/dev/mtd6"), timeout=300)
    assert not r.timed_out, r.output
    assert reboot(board, imgs), "the program partition is not the new one"
    record = in_progress(board)
    assert record and record.startswith(PACKAGE_PUB + "$"), record
    pub, inner, crc = record.split("$")
    line = "interrupted installation of %s (inner %s, CRC %s): run the same package again\n" % (pub, inner, crc)
    r = board.run([board.update, "-v"])
    assert r.stdout.startswith("Current version: %s\n%s" % (PACKAGE_PUB, line)), r.stdout
    r = board.run([board.update, "-i"])
    assert r.stdout == "Inerversion: %s\n%s" % (PACKAGE_INNER, line), r.stdout
    # the same package completes it, and the line goes with the record
    r = board.run(update(board, "-local", CUT_PK, "all"), timeout=300)
    assert r.reboot and SUCCESS in r.stdout, r.output
    assert line not in board.run([board.update, "-v"]).stdout


def reseal_window(evs, parts):
    """(first re-seal step, last loader step, last step of any other image)
    of a run's MTD events."""
    names = [parts.get(e[2], e[2]) for e in evs]
    env = [e[0] for e, n in zip(evs, names) if n in ("env", "backenv")]
    loader = [e[0] for e, n in zip(evs, names) if n == "uboot"]
    other = [e[0] for e, n in zip(evs, names) if n in ("kernel", "program", "ActiveX")]
    return (env[0] if env else None), (loader[-1] if loader else None), (other[-1] if other else None)


@pytest.mark.arm64
def test_reseal_comes_right_before_the_loader_write(board):
    """"all uboot" through the package's tool on a board whose environment
    needs the new seal: it is re-sealed after every other image, right
    before the loader is written."""
    from cut_support import cut_env, events
    from test_trust import reseal_board
    from test_install import PK as INSTALL_PK
    from fetch_support import on_a_pty
    build_library()
    reseal_board(board, "B1022P25")
    plain = on_a_pty(board, "y\r", "-local", INSTALL_PK, "all", "uboot", "-wait")
    assert plain[0] == "/usr/bin/env" and plain[1].startswith("PATH=")
    argv = plain[:2] + ["%s=%s" % kv for kv in cut_env(0, log=True).items()] + plain[2:]
    r = board.run(argv, timeout=600)
    assert r.status == 0, r.output
    assert "success to update envcrc bakenvcrc." in r.stdout, r.output
    parts = {p.dev: p.name for p in board.partitions()}
    evs = events()
    first_env, last_loader, last_other = reseal_window(evs, parts)
    print("\nall uboot: %d MTD steps; re-seal from step %s, other images end at %s, loader ends at %s: "
          "window %s steps" % (len(evs), first_env, last_other, last_loader,
                               None if None in (first_env, last_loader) else last_loader - first_env + 1))
    assert None not in (first_env, last_loader, last_other), evs
    assert last_other < first_env < last_loader, (first_env, last_other, last_loader)

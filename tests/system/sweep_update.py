"""Power-cut sweep of whole updates (long; run with `scripts/test --long`, or
`board/run-system-tests -q -s tests/system/sweep_update.py`).

A package that carries the tool, installed with `-local DIR all` and with
`-local DIR all uboot`, and one without it (installed by the first stage),
is cut before each MTD erase and write of the run (kernel, program, web
area, boot loader), the reboot simulated (flash and nvram kept, /tmp and /var
cleared, the version file the package's once the program partition holds its
image whole) and the same update run again, without -force. Prints cuts, re-runs completed, and the cut points no re-run
recovers from (which must be none).

An erase of a block that already reads as erased leaves the flash as the cut
before it did, so only the first cut of such a run of erases is made
(SWEEP_EVERY=1 makes them all)."""

import os
import time

import pytest

from cut_support import (KILLED, LOCAL_PKG, PARTS, PK, build_library, cut_env, events, holds, images, in_progress,
                         old_board, reboot)
from fetch_support import on_a_pty, update
from test_install import build_package

SERIES = [
    # (id, words, images, the package carries the tool, the second stage asks
    # to confirm the boot loader)
    ("all", ["all"], ("kernel", "program", "web"), True, False),
    # -wait: a reboot would end the pty driver before it passes the output on
    ("all-uboot", ["all", "uboot", "-wait"], ("kernel", "program", "web", "uboot"), True, True),
    ("all-first-stage", ["all"], ("kernel", "program", "web"), False, False),
]


def argv(board, words, confirm, at=None, log=False):
    words = ["-local", PK] + list(words)
    plain = on_a_pty(board, "y\r", *words) if confirm else update(board, *words)
    if at is None:
        return plain
    # beside PATH in the same env prefix, so that the pty driver passes them on
    assert plain[0] == "/usr/bin/env" and plain[1].startswith("PATH=")
    return plain[:2] + ["%s=%s" % kv for kv in cut_env(at, log).items()] + plain[2:]


def completed(board, r, words, imgs):
    """What a completed update shows; the first thing missing, or None."""
    ended = r.reboot or ("-wait" in words and r.status == 0)
    # a first stage that installs itself leaves the report to the reboot line
    success = "update all success!" in r.stdout or "Update success. System reboot now..." in r.stdout
    if not ended or not success:
        return "no success: " + " | ".join(r.stdout.strip().splitlines()[-3:])
    for name, data in imgs.items():
        if not holds(board, PARTS[name], data):
            return "%s not written" % name
    if in_progress(board) != "":
        return "record left: %r" % in_progress(board)
    return None


def where(ev, parts):
    n, kind, dev, off, length, _ = ev
    return "#%d %s %s 0x%x+%d" % (n, kind, parts.get(dev, dev), off, length)


@pytest.mark.parametrize("series", SERIES, ids=lambda s: s[0])
def test_every_cut_of_a_whole_update_is_completed_by_a_re_run(board, series):
    name, words, parts_used, with_tool, confirm = series
    build_library()
    imgs = images(*parts_used)
    t0 = time.monotonic()

    old_board(board)
    build_package(LOCAL_PKG, imgs, tool=board.update if with_tool else None)
    r = board.run(argv(board, words, confirm, at=0, log=True), timeout=900)
    assert completed(board, r, words, imgs) is None, r.output
    evs = events()
    parts = {p.dev: p.name for p in board.partitions()}
    assert {parts.get(e[2]) for e in evs} >= {PARTS[p] for p in parts_used}, evs

    every = os.environ.get("SWEEP_EVERY") == "1"
    cuts = [e for i, e in enumerate(evs) if every or i == 0 or not evs[i - 1][5]]
    done = 0
    failed = []
    for ev in cuts:
        board.reset()
        old_board(board)
        r = board.run(argv(board, words, confirm, at=ev[0]), timeout=900)
        if r.status != KILLED:
            failed.append("%s: not cut (status %d)\n%s" % (where(ev, parts), r.status, r.output))
            continue
        new = reboot(board, imgs)
        r = board.run(argv(board, words, confirm), timeout=900)
        problem = completed(board, r, words, imgs)
        if problem is None:
            done += 1
        else:
            failed.append("%s (version file %s): %s" % (where(ev, parts), "new" if new else "old", problem))
    print("\nwhole-update cut sweep %s: %d MTD erases and writes, %d cuts (%d erases of erased blocks left out), "
          "%d re-runs completed, %d failed, %.0f s" % (name, len(evs), len(cuts), len(evs) - len(cuts), done,
                                                       len(failed), time.monotonic() - t0))
    for f in failed:
        print("  no recovery: " + f.splitlines()[0])
    assert not failed, "\n\n".join(failed)

"""A whole update cut by a power loss, and its re-run after the reboot (the
sweep over every cut point is tests/system/sweep_update.py)."""

import pytest

from cut_support import (AGAIN, KILLED, LOCAL_PKG, PARTS, PK, REFUSED, build_library, cut_argv, holds,
                         images, in_progress, old_board, reboot)
from fetch_support import update
from test_install import assert_written, build_package


@pytest.mark.arm64
def test_cut_in_the_web_area_is_completed_by_a_plain_re_run(board):
    build_library()
    old_board(board)
    imgs = images("kernel", "program", "web")
    build_package(LOCAL_PKG, imgs, tool=board.update)
    web = next(p for p in board.partitions() if p.name == PARTS["web"])
    # before the first page of the web area: all of it erased, the program new
    r = board.run(cut_argv(board, ["-local", PK, "all"], web.size // web.erasesize + 1, device=web.dev),
                  timeout=600)
    assert r.status == KILLED, r.output
    assert holds(board, PARTS["program"], imgs["program"])
    assert board.read_partition(PARTS["web"]) == b"\xff" * web.size
    assert reboot(board, imgs)  # the version file is the package's now

    r = board.run(update(board, "-local", PK, "all"), timeout=600)
    assert r.reboot and "update all success!" in r.stdout, r.output
    assert AGAIN in r.stdout and REFUSED not in r.stdout
    assert_written(board, imgs)
    assert in_progress(board) == ""  # emptied: the same package again keeps the version rule


"""The board's user land: its shell and the commands the tool runs are applets
of the board's one busybox; the board's own tools and the harness's stay
themselves."""
import os

import pytest

BUSYBOX = "busybox"
HOST = "host"  # the harness's: a program of its own, not a busybox applet

# Every command the tool's command lines start, the shell that runs them, and
# what the board's service scripts need that the host has no program for.
APPLETS = ("sh cp mv rm mkdir ln chmod cat grep awk ls md5sum unzip tar mount umount killall pidof "
           "sync sleep reboot halt poweroff date tftp ftpget usleep").split()
CASES = [(c, BUSYBOX) for c in APPLETS] + [
    # Names a busybox has applets for too: a shell that ran its own applets
    # first would run the tape applet in place of the board's service tool.
    ("mt", "/usr/sbin/mt"), ("pg_ctl", "/usr/sbin/pg_ctl"),
    ("nandwrite", "/usr/sbin/nandwrite"), ("flash_tool", "/usr/sbin/flash_tool"),
    ("python3", HOST), ("strace", HOST), ("flash_erase", HOST), ("nanddump", HOST),
]


@pytest.mark.parametrize("cmd, want", CASES, ids=[c for c, _ in CASES])
def test_command_resolves_to(board, cmd, want):
    # What the shell would start for the name, and what that program calls
    # itself when asked for its usage (busybox answers by the applet's name).
    r = board.run('p=$(command -v %s) && readlink -f "$p" && "$p" --help 2>&1 | head -n 3' % cmd)
    assert r.status == 0, r.output
    path, usage = r.stdout.split("\n", 1)
    busybox = os.path.realpath("/bin/busybox")
    if want == BUSYBOX:
        assert path == busybox
        assert usage.startswith("BusyBox v") and "Usage: %s " % cmd in usage, usage
    else:
        assert path != busybox and "BusyBox" not in usage, r.output
        if want != HOST:
            assert path == want


def test_the_board_busybox_runs_what_path_names(board):
    # Linked against the C library (host preparation moves both aside) and
    # running the board's mt, which records the service it stopped.
    assert b"libc.so.6" in open("/bin/busybox", "rb").read(65536)
    r = board.run("mt boardagent set smart stop")
    assert r.status == 0, r.output
    assert board.file("/board/log/service.boardagent.smart") == b"stopped\n"
    assert board.tool_log("mt") == ["/usr/sbin/mt boardagent set smart stop"]

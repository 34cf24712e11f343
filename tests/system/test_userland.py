"""The board's user land: its shell and the commands the tool runs are applets
of the board's one busybox; the board's own tools stay themselves."""
import os

# Every command the tool's command lines start (and the shell that runs them).
APPLETS = ("sh cp mv rm mkdir ln chmod cat grep awk ls md5sum unzip tar mount umount killall pidof "
           "sync sleep reboot date tftp ftpget usleep").split()
# Names a busybox has applets for too: a shell that ran its own applets first
# would run the tape applet in place of the board's service tool.
BOARD_TOOLS = {"mt": "/usr/sbin/mt", "pg_ctl": "/usr/sbin/pg_ctl", "nandwrite": "/usr/sbin/nandwrite",
               "flash_tool": "/usr/sbin/flash_tool"}


def test_commands_resolve_to_the_board_busybox(board):
    names = APPLETS + sorted(BOARD_TOOLS)
    script = 'for c in %s; do echo "$c $(readlink -f "$(command -v "$c")")"; done' % " ".join(names)
    r = board.run(script)
    assert r.status == 0, r.output
    got = dict(line.split(" ", 1) for line in r.stdout.splitlines())
    busybox = os.path.realpath("/bin/busybox")
    want = dict({c: busybox for c in APPLETS}, **BOARD_TOOLS)
    assert got == want


def test_the_board_busybox_runs_what_path_names(board):
    # Linked against the C library (host preparation moves both aside) and
    # running the board's mt, which records the service it stopped.
    assert b"libc.so.6" in open("/bin/busybox", "rb").read(65536)
    r = board.run("mt boardagent set smart stop")
    assert r.status == 0, r.output
    assert board.file("/board/log/service.boardagent.smart") == b"stopped\n"
    assert board.tool_log("mt") == ["/usr/sbin/mt boardagent set smart stop"]

"""The tool started by an unprivileged user: an update run is refused at once,
the screens and the applets answer as before."""

import os

from fetch_support import LOG, PKG, make_package, prepare_board, snapshot, tool_env

NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
REFUSAL = "update must run as root (effective uid 65534): nothing done.\n"


def as_nobody(board, *words):
    return tool_env(board) + NOBODY + [board.update] + list(words)


def test_update_run_refused_before_log_mounts_and_services(board):
    prepare_board(board)
    make_package(PKG)
    os.chmod("/tmp", 0o1777)
    before = snapshot(board, fresh=True)
    for words in (["-local", "/tmp", "all"], ["-tftp", "127.0.0.1", "all", "-check"],
                  ["-local", "/tmp", "all", "-newword"]):
        r = board.run(as_nobody(board, *words))
        assert r.status == 255, r.output
        assert r.stdout == REFUSAL, r.output
        assert "permission denied" not in r.output.lower()
        assert not r.reboot
    assert board.file(LOG) is None
    assert not os.path.exists("/tmp/memupdate")
    assert board.tool_log("mt") == [] and board.tool_log("pg_ctl") == []
    assert snapshot(board) == before


def test_screens_and_applets_answer_unprivileged(board):
    prepare_board(board)
    r = board.run(as_nobody(board, "-v"))
    assert r.status == 0, r.output
    assert "Current version: B0129P30" in r.stdout
    r = board.run(as_nobody(board, "-h"))
    assert r.status == 0 and "Usage: update PROTOCOL" in r.stdout, r.output
    # The applet meets the device's own permission, not the tool's refusal.
    r = board.run(as_nobody(board, "flash_eraseall", "/dev/mtd5"))
    assert r.status != 0
    assert "must run as root" not in r.output
    assert "/dev/mtd5" in r.output

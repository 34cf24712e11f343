"""Runs started by callers that hand the tool an odd process environment:
inherited signal dispositions, a standard output that closes, a log that
cannot be written, a terminal left waiting at the prompt."""

import pytest

from fetch_support import (tool_env, in_log, make_package, on_a_pty, prepare_board, read_text, snapshot, update,
                                PKG)

PK = "/tmp/pk"


def test_inherited_ignored_sigchld(board):
    # A caller with SIGCHLD ignored across exec: every wait for a child would
    # fail, the self-copy would read as failed and the board would reboot.
    prepare_board(board)
    data = make_package(PKG)
    script = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
              "os.execv(sys.argv[1], sys.argv[1:])")
    r = board.run(tool_env(board) + ["/usr/bin/python3", "-c", script, board.update,
                                     "-local", "/tmp", "all", "-check"], timeout=180)
    assert r.status == 0, r.output
    assert not r.reboot and not r.reset_hook
    assert "No child processes" not in r.output
    assert in_log(board, "UPDATE_ReplaceUtils success.")
    assert board.file("/tmp/memupdate") is not None
    assert board.file(PKG) == data


def test_standard_output_closed_mid_run(board):
    # The reader goes away after 20 bytes; the run goes on to its end and the
    # log keeps everything.
    prepare_board(board)
    make_package(PKG)
    script = '( "$TOOL" -local /tmp all -check; echo $? > /tmp/rc ) | head -c 20 > /tmp/head.out'
    r = board.run(tool_env(board, TOOL=board.update) + ["/bin/sh", "-c", script], timeout=180)
    assert read_text(board, "/tmp/rc").strip() == "0", r.output
    assert len(board.file("/tmp/head.out")) == 20
    assert not r.reboot
    for message in ("cp lib and tools.", "UPDATE_ReplaceUtils success.", "Board Compatible"):
        assert in_log(board, message), message


def test_unwritable_log(board):
    # /var/log read-only: the run goes on without a log, the client still
    # downloads and the tools are still moved aside.
    prepare_board(board)
    data = make_package("/tmp/srv/Program.bin")
    board.start_servers(tftp="/tmp/srv")
    script = 'mount -t tmpfs -o ro none /var/log && exec "$@"'
    r = board.run(["/bin/sh", "-c", script, "sh"] + update(board, "-tftp", "127.0.0.1", "all", "-check"),
                  timeout=180)
    assert r.status == 0, r.output
    assert "Open log file /var/log/update.log failed" in r.stdout
    assert "load bin file failed!" not in r.stdout
    assert "UPDATE_ReplaceUtils success." in r.stdout
    assert board.file(PKG) == data
    assert board.file("/var/cmdtmp/busybox") is not None


@pytest.mark.parametrize("keys, status", [
    ("\\x03", 255),  # Ctrl-C reaches the raw prompt as a character: a refusal
    ("TERM", 256 - 15),  # ended from outside while the prompt waits
    ("y\\r", 0),
])
def test_terminal_restored_after_the_prompt(board, keys, status):
    prepare_board(board)
    make_package(PK + "/Program.bin", uboot_size=20000)
    r = board.run(on_a_pty(board, keys, "-local", PK, "u-boot", "-loop", "-check"), timeout=180)
    assert "RAW 1" in r.stdout, r.output
    assert "RESTORED 1" in r.stdout, r.output
    assert r.status == status, r.output
    assert in_log(board, "user quit updating u-boot.bin!") == (keys == "\\x03")

"""Values a hostile caller or package builder controls: what they put in
the log, a table count far beyond need, a server path that looks like an
option."""

import os
import struct

import pytest

from fetch_support import (LOG, LOG_PREFIX, PKG, COMPAT, in_log, make_package, prepare_board, read_text,
                           server_records, snapshot, update)

FORGED = "\n2099-01-01 00:00:00[update 1]FORGED LINE"
PK = "/tmp/pk"


@pytest.mark.parametrize("where", ["command line", "head", "compatibility list"])
def test_outside_values_cannot_forge_log_lines(board, where):
    prepare_board(board)
    path = PK
    if where == "command line":
        make_package(PK + "/Program.bin")
        path = PK + FORGED
    elif where == "head":
        make_package(PK + "/Program.bin", inner="QMDXV300R003B03SP02" + FORGED)
    else:
        make_package(PK + "/Program.bin", compat="NVR-X" + FORGED + "$" + COMPAT)
    r = board.run(update(board, "-local", path, "all", "-check"), timeout=180)
    log = read_text(board, LOG) or ""
    assert "FORGED LINE" in log, r.output
    assert not [l for l in log.splitlines() if l.startswith("2099-01-01")]
    # the value's line end is written as an escape, its text kept
    assert "\\n2099-01-01 00:00:00[update 1]FORGED LINE" in log


def test_huge_table_count_reads_as_the_entries_it_has(board):
    prepare_board(board)
    make_package(PKG)
    with open(PKG, "r+b") as f:
        f.seek(2048)
        f.write(struct.pack("<I", 0xFFFFFFFF))
    r = board.run(update(board, "-local", "/tmp", "all", "-check"), timeout=180)
    assert r.status == 0, r.output
    assert "sub image count 4294967295" in r.stdout
    assert not r.reboot


def test_ftp_path_that_begins_with_a_dash(board):
    prepare_board(board)
    data = make_package("/tmp/srv/-x/Program.bin")
    board.start_servers(ftp="/tmp/srv")
    r = board.run(update(board, "-ftp", "127.0.0.1", "-path", "-x", "all", "-check"), timeout=180)
    assert r.status == 0, r.output
    assert board.file(PKG) == data
    retrs = [x for x in server_records(board, "ftp") if x.get("cmd") == "RETR"]
    assert retrs and retrs[-1]["result"] == "served", retrs


def test_a_word_with_a_blank_is_refused_and_the_version_rule_holds(board):
    """An older package with a tool of its own: a word that would reach the
    second stage as two ("uImage -force") is refused by name, and without
    it the version rule refuses the older package. Nothing changes."""
    prepare_board(board, version="PUB:B0129P35\nNEW:B0129P35\nINN:QMDXV300R003B03SP01\n"
                                 "BUILD:2026-12-01 10:00:00\n")
    make_package(PK + "/Program.bin", pub="B0129P31", tool=board.update)
    before = snapshot(board)
    for word in ("uImage -force", "all -force", "-f\t-loop"):
        r = board.run(update(board, "-local", PK, "all", "-wait", word), timeout=180)
        shown = word.replace("\t", "\\t")
        assert r.stdout == "word '%s' holds a blank: nothing done.\n" % shown, r.output
        assert r.status == 255 and not r.reboot
        assert board.file("/tmp/busybox") is None and board.file("/tmp/memupdate") is None
    r = board.run(update(board, "-local", PK, "all", "-wait"), timeout=300)
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" in r.stdout, r.output
    # the second stage got exactly these words, no -force among them
    assert "\nStart update process: update -local /tmp/ all -w -loop \n" in r.stdout, r.output
    assert "only a newer version is installed" in r.stdout and "nothing was written to flash" in r.stdout
    assert snapshot(board) == before

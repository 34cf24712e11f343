"""The progress line a person sees at a terminal: drawn on standard error
when it is a terminal, moving during a download and a write, and nowhere
else (a pipe, the log, the progress file)."""

import os
import re

import pytest

from fetch_support import (BOARD_TYPE, LOG, RATE, make_keys, make_package, on_a_pty, pattern, prepare_board,
                                read_text, update)
from test_install import build_package

PK = "/tmp/pk"
SRV = "/board/tmp/srv"
# Large enough that the writer and the download each last a few seconds on
# the emulated board, so the once-a-second line shows them move.
PROGRAM = pattern(6 << 20, 31)
LINE = re.compile(rb"\r\[ *(\d*)%?\] ([a-z -]+?)(?: (\d+\.\d)(?:/(\d+\.\d))? MiB(?: (\d+)%)?(?: \d+\.\d MiB/s)?)?"
                  rb" *(?=\r|\n|$)")


def drawn(out):
    """(phase, rate, done MiB, total MiB, share of the total %) of every drawing of the line."""
    return [(m.group(2).decode(), int(m.group(1) or -1), float(m.group(3) or 0), m.group(4) and float(m.group(4)),
             m.group(5) and int(m.group(5))) for m in LINE.finditer(out)]


def test_the_line_moves_on_a_terminal_during_a_download_and_a_write(board):
    prepare_board(board)
    os.makedirs(SRV, exist_ok=True)
    build_package(SRV + "/Program.bin", {"program": PROGRAM})
    # flash as slow as a recorder's, so that the once-a-second line sees the write move
    board.conf("nandwrite_block_ms", "60")
    board.start_servers(tftp=SRV)
    try:
        r = board.run(on_a_pty(board, "", "-tftp", "127.0.0.1", "program", "-wait"), timeout=600)
    finally:
        board.stop_servers()
    out = r.stdout.encode()
    assert b"update all success!" in out or b"done!" in out, out[-2000:]
    lines = drawn(out)
    phases = [p for p, *_ in lines]
    for phase in ("download", "check", "writing program"):
        assert phase in phases, phases
    for phase, total in (("download", None), ("writing program", len(PROGRAM) / (1 << 20))):
        done = [d for p, _, d, t, _ in lines if p == phase]
        assert len(set(done)) >= 2 and done == sorted(done), (phase, done)
        if total is not None:
            assert all(t is not None and abs(t - total) < 0.1 for p, _, _, t, _ in lines if p == phase)
    # the write's own share rises with its bytes, and its last drawing is the whole image
    writes = [(d, t, s) for p, _, d, t, s in lines if p == "writing program"]
    shares = [s for _, _, s in writes]
    assert shares == sorted(shares) and len(set(shares)) >= 2, writes
    assert writes[-1][2] == 100 and abs(writes[-1][0] - writes[-1][1]) < 0.05, writes
    # every message starts on a line of its own: none follows a drawn line directly
    for m in re.finditer(rb"\r\[[^\r\n]*", out):
        rest = out[m.end():m.end() + 1]
        assert rest in (b"", b"\r", b"\n"), out[m.start():m.end() + 40]
    assert b"\r[" not in (board.file(LOG) or b"")
    assert re.fullmatch(rb"\d+", board.file(RATE) or b""), board.file(RATE)


def test_no_line_without_a_terminal(board):
    prepare_board(board)
    build_package(PK + "/Program.bin", {"program": PROGRAM})
    r = board.run(update(board, "-local", PK, "program", "-wait"), timeout=600)
    assert "done!" in r.stdout, r.output
    for text in (r.stdout, r.output, read_text(board, LOG) or ""):
        assert "\r[" not in text and "writing program" not in text


# ------------------------------------------------------------ refusals ----

KEYS = "/board/tmp/keys"


def _keys(name):
    d = os.path.join(KEYS, name)
    if not os.path.exists(os.path.join(d, "pub_key")):
        make_keys(d)
    return os.path.join(d, "key.pem"), os.path.join(d, "pub_key")


def _signed(board, key_of_package, key_of_board):
    keys = {"a": _keys("a"), "b": _keys("b")}
    make_package(PK + "/Program.bin", key=keys[key_of_package][0] if key_of_package else None)
    with open(keys[key_of_board][1]) as f:
        board.set_pub_key(f.read())


def _truncated(path):
    data = make_package(path)
    with open(path, "wb") as f:
        f.write(data[:len(data) * 2 // 3])


REFUSALS = {
    # case: (set-up, words, the line that names the thing)
    "no directory": (lambda b: None, ["-local", "/tmp/nodir"],
                     "-local takes a directory holding Program.bin: /tmp/nodir does not exist"),
    "no package in the directory": (lambda b: os.makedirs("/tmp/empty", exist_ok=True), ["-local", "/tmp/empty"],
                                    "-local takes a directory holding Program.bin: /tmp/empty holds no Program.bin"),
    "wrong board": (lambda b: make_package(PK + "/Program.bin", compat="NVR-OTHER-X$NVR-OTHER-Y"), ["-local", PK],
                    "this board is '%s'; the package is for 'NVR-OTHER-X$NVR-OTHER-Y'" % BOARD_TYPE),
    "older version": (lambda b: make_package(PK + "/Program.bin", pub="B0129P29"), ["-local", PK],
                      "installed version B0129P30, package version B0129P29: only a newer version is installed; "
                      "-force installs it all the same, and skips the CRC check"),
    "truncated package": (lambda b: _truncated(PK + "/Program.bin"), ["-local", PK],
                          "the package ends early: "),
    "http 404": (lambda b: (make_package("/tmp/srv/Program.bin"), b.start_servers(http="/tmp/srv")),
                 ["-skyfetch", "http://127.0.0.1/nosuch/Program.bin"],
                 "http of http://127.0.0.1/nosuch/Program.bin failed; the server's answer: status 404, "),
    "unsigned": (lambda b: _signed(b, None, "b"), ["-local", PK],
                 "the package is not signed: its signature block is empty"),
    "wrong key": (lambda b: _signed(b, "a", "b"), ["-local", PK],
                  "the package's signature does not verify with the board's key /.pub_key: signed with another key"),
    "unreadable key": (lambda b: (make_package(PK + "/Program.bin"), b.set_pub_key("not a key\n")), ["-local", PK],
                       "the board's key file /.pub_key holds no key (N, then E, in hexadecimal)"),
    # nothing listens on the ftp port: the client's own complaint is shown
    "dead server": (lambda b: None, ["-ftp", "127.0.0.1"],
                    "ftp of Program.bin from 127.0.0.1 failed (3 runs); the client's last word (status 1): ftpget: "),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_a_refusal_names_what_and_where(board, case):
    setup, words, line = REFUSALS[case]
    prepare_board(board)
    setup(board)
    r = board.run(update(board, *words, "all", "-check"), timeout=300)
    assert r.status != 0, r.output
    assert line in r.stdout, r.output
    assert line in (read_text(board, LOG) or "")
    # the explanation stands on a line of its own, after the message it explains
    assert ("\n" + line) in r.stdout, r.stdout

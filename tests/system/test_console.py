"""The progress line a person sees at a terminal: drawn on standard error
when it is a terminal, moving during a download and a write, and nowhere
else (a pipe, the log, the progress file)."""

import os
import re

from test_fetch_support import LOG, RATE, pattern, prepare_board, read_text, on_a_pty, update
from test_install import build_package

PK = "/tmp/pk"
SRV = "/board/tmp/srv"
# Large enough that the writer and the download each last a few seconds on
# the emulated board, so the once-a-second line shows them move.
PROGRAM = pattern(6 << 20, 31)
LINE = re.compile(rb"\r\[ *(\d*)%?\] ([a-z -]+?)(?: (\d+\.\d)(?:/(\d+\.\d))? MiB(?: \d+\.\d MiB/s)?)? *(?=\r|\n|$)")


def drawn(out):
    """(phase, rate, done MiB, total MiB) of every drawing of the line."""
    return [(m.group(2).decode(), int(m.group(1) or -1), float(m.group(3) or 0), m.group(4) and float(m.group(4)))
            for m in LINE.finditer(out)]


def test_the_line_moves_on_a_terminal_during_a_download_and_a_write(board):
    prepare_board(board)
    os.makedirs(SRV, exist_ok=True)
    build_package(SRV + "/Program.bin", {"program": PROGRAM})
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
        done = [d for p, _, d, t in lines if p == phase]
        assert len(set(done)) >= 2 and done == sorted(done), (phase, done)
        if total is not None:
            assert all(t is not None and abs(t - total) < 0.1 for p, _, _, t in lines if p == phase)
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

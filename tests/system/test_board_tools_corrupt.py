"""The flash tools' corrupt knob: a write that goes wrong unseen, for the
read-back checks of the tools that rely on them."""

import pytest

from test_board_tools import BLOCK, MBOOT, NANDWRITE, erase
from fetch_support import data, part, put


def nand_cmd(board, offset, length):
    return "kernel", [NANDWRITE, "-p", part(board, "kernel").dev, "-g", str(offset), "-l", str(length),
                      "-m", "/tmp/img"]


def mboot_cmd(board, offset, length):
    return "uboot", [MBOOT, "-g", str(offset), "-l", str(length), "-m", "/tmp/img"]


@pytest.mark.parametrize("tool,cmd", [("nandwrite", nand_cmd), ("nandwrite_mboot", mboot_cmd)])
@pytest.mark.parametrize("mode", ["once", "always"])
def test_corrupt_knob_flips_the_first_byte_and_reports_success(board, tool, cmd, mode):
    src = put("/tmp/img", data(BLOCK + 5000))
    offset, length = 777, BLOCK + 3000
    name, argv = cmd(board, offset, length)
    p = part(board, name)
    want = bytearray(open(src, "rb").read()[offset:offset + length])
    board.conf(tool + "_corrupt", mode)

    r = board.run(argv)

    assert r.status == 0, r.output
    flash = board.read_partition(p.index)
    assert flash[0] == want[0] ^ 0x01
    assert flash[1:length] == want[1:]
    knob = board.file("/board/conf/" + tool + "_corrupt")
    assert knob == (None if mode == "once" else mode.encode())

    # The next write after "once" is clean; "always" stays.
    erase(p.dev, range(2))
    assert board.run(argv).status == 0
    flash = board.read_partition(p.index)
    assert flash[0] == (want[0] if mode == "once" else want[0] ^ 0x01)
    assert flash[1:length] == want[1:]


def test_corrupt_knob_of_one_tool_leaves_the_other_alone(board):
    put("/tmp/img", data(100))
    board.conf("nandwrite_corrupt", "always")
    name, argv = mboot_cmd(board, 0, 100)
    assert board.run(argv).status == 0
    assert board.read_partition(part(board, name).index)[:100] == data(100)
    assert board.file("/board/conf/nandwrite_corrupt") == b"always"


def test_a_bad_corrupt_knob_is_refused_before_anything_is_written(board):
    put("/tmp/img", data(10))
    board.conf("nandwrite_corrupt", "twice\n")
    name, argv = nand_cmd(board, 0, 10)
    r = board.run(argv)
    assert r.status == 2 and "bad knob" in r.output, r.output
    assert board.read_partition(part(board, name).index)[:10] == b"\xff" * 10

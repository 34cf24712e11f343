"""Flash programming on the board: the flashcp and flash_eraseall applets on
NAND (nandsim) and NOR-like (mtdram) flash, against mtd-utils as the
reference, the single-component mode writing through the flash writer, and
the NOR unlock."""

import os
import re
import shutil
import subprocess

import pytest

import boardlib
from fetch_support import data, make_package, part, pattern, prepare_board, put, tool_env, update

MIB = 1024 * 1024
NAND_BLOCK = 128 * 1024
NAND_PAGE = 2048
NOR_BLOCK = 64 * 1024


def read_dev(dev, offset=0, length=None):
    with open(dev, "rb") as f:
        f.seek(offset)
        return f.read() if length is None else f.read(length)


def write_nor(dev, content):
    """Fills the NOR-like device with content (erased, then written)."""
    r = subprocess.run(["/usr/sbin/flash_erase", "-q", dev, "0", "0"], capture_output=True)
    assert r.returncode == 0, r.stderr
    with open(dev, "r+b") as f:
        f.write(content)


def lines(text):
    """Progress lines are ended by carriage returns."""
    return [l for l in re.split(r"[\r\n]", text) if l]


# -------------------------------------------------------------- flashcp ----

@pytest.mark.parametrize("target", ["nand", "nor"])
@pytest.mark.arm64
def test_flashcp_copies_a_range_and_reads_it_back(board, target):
    image = data(3 * MIB, seed=7)
    path = put("/board/tmp/flash/image.bin", image)
    if target == "nand":
        dev, block, offset = part(board, "program").dev, NAND_BLOCK, 3 * NAND_BLOCK
    else:
        dev, block, offset = board.nor_dev, NOR_BLOCK, 5 * NOR_BLOCK
    skip = 4096
    length = 3 * MIB - 3 * NAND_PAGE  # whole pages, not whole blocks
    r = board.run([board.update, "flashcp", "-g", str(skip), "-l", hex(length), "-o", str(offset), path, dev])
    assert r.status == 0, r.output
    assert r.stderr == ""
    assert read_dev(dev, offset, length) == image[skip:skip + length]
    blocks = -(-length // block)
    out = lines(r.stdout)
    assert out[0] == "Erasing block: 1/%d (%d%%) " % (blocks, 100 // blocks)
    assert "Erasing block: %d/%d (100%%) " % (blocks, blocks) in out
    kb = length // 1024
    last = (length - 1) // 8192 * 8192 // 1024
    assert "Writing kb: %d/%d (%d%%) " % (last, kb, last * 100 // kb) in out
    assert out[-1] == "Verifying kb: %d/%d (%d%%) " % (last, kb, last * 100 // kb)
    # the rest of the erased span and everything around it is blank
    assert read_dev(dev, offset + length, blocks * block - length) == b"\xff" * (blocks * block - length)
    assert read_dev(dev, 0, offset) == b"\xff" * offset


@pytest.mark.parametrize("target, args, message", [
    # the length reaches past the end of the file
    ("nand", ["-g", "4096", "-l", str(MIB)], "update: short read\n"),
    ("nor", ["-l", str(MIB + NOR_BLOCK)], "update: short read\n"),
    # file offset with the whole file's length
    ("nor", ["-g", "2048"], "update: short read\n"),
    # the range reaches past the end of the device
    ("nand", ["-o", str(12 * MIB - NAND_BLOCK)], "do not fit"),
    ("nor", ["-o", str(8 * MIB - NOR_BLOCK)], "do not fit"),
    # NAND takes whole subpages (512 bytes on this chip) only
    ("nand", ["-l", str(NAND_PAGE + 1)], "update: length 2049 is not a multiple of the minimal write unit of "
                                         "/dev/mtd4 (512)\n"),
    # an erase over a bad block would fail after erasing the blocks before it
    ("nand-bad", [], "update: bad block at 0x20000 on /dev/mtd4, nothing erased\n"),
])
def test_flashcp_leaves_the_flash_alone_when_it_cannot_finish(board, target, args, message):
    image = data(MIB, seed=3)
    before = data(2 * MIB, seed=4)
    path = put("/board/tmp/flash/image.bin", image)
    if target == "nand-bad":
        board.set_bad_blocks([("kernel", 1)])
    if target.startswith("nand"):
        dev = part(board, "kernel").dev
        board.write_partition("kernel", before)
    else:
        dev = board.nor_dev
        write_nor(dev, before)
    snapshot = read_dev(dev)
    r = board.run([board.update, "flashcp"] + args + [path, dev])
    assert r.status == 1, r.output
    assert message in r.stderr
    assert r.stderr.startswith("update: ")
    assert "Erasing" not in r.stdout
    assert read_dev(dev) == snapshot


def test_flashcp_takes_a_nand_length_of_whole_subpages(board):
    """2560 bytes are five subpages of 512, but not whole pages: mtd-utils'
    flashcp writes them, and so must ours, with the same result."""
    p = part(board, "kernel")
    with open("/sys/class/mtd/%s/subpagesize" % os.path.basename(p.dev)) as f:
        assert int(f.read()) == 512
    image = data(2560, seed=16)
    path = put("/board/tmp/flash/image.bin", image)
    results = []
    for argv in ([board.update, "flashcp", path, p.dev], ["/usr/sbin/flashcp", path, p.dev]):
        board.write_partition("kernel", data(2 * NAND_BLOCK, seed=17))
        r = board.run(argv)
        assert r.status == 0, r.output
        results.append(board.read_partition("kernel"))
    assert results[0] == results[1]
    assert results[0][:NAND_BLOCK] == image + b"\xff" * (NAND_BLOCK - len(image))


@pytest.mark.parametrize("args, message", [
    (["/board/tmp/flash/image.bin", "/board/tmp/flash/plain"], "update: /board/tmp/flash/plain is not a MTD flash device\n"),
    (["/board/tmp/flash/missing", "/dev/mtd4"], "update: can't open '/board/tmp/flash/missing' (error No such file or directory)\n"),
    (["-v", "/board/tmp/flash/image.bin", "/dev/mtd4"], "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"),
    (["-l"], "Usage: flashcp"),
])
def test_flashcp_usage_and_refusals(board, args, message):
    put("/board/tmp/flash/image.bin", data(4096))
    put("/board/tmp/flash/plain", b"plain file")
    r = board.run([board.update, "flashcp"] + args)
    assert r.status == 1
    assert r.stderr == message if message.endswith("\n") else r.stderr.startswith(message), r.stderr


# -------------------------------------------------------- flash_eraseall ----

@pytest.mark.arm64
def test_flash_eraseall_skips_two_bad_blocks_and_erases_the_rest(board):
    board.set_bad_blocks([("kernel", 2), ("kernel", 5)])
    p = part(board, "kernel")
    board.write_partition("kernel", data(p.size - 2 * NAND_BLOCK, seed=5))
    r = board.run([board.update, "flash_eraseall", p.dev])
    assert r.status == 0, r.output
    assert r.stdout.count("Skipping bad block") == 2
    assert "update: \nSkipping bad block at 0x00040000\n" in r.stdout
    assert "update: \nSkipping bad block at 0x000a0000\n" in r.stdout
    assert lines(r.stdout)[-1] == "Erasing 128 Kibyte @ c00000 - 100% complete."
    content = board.read_partition("kernel")  # bad blocks read as 0xFF too
    assert content == b"\xff" * p.size
    fd = os.open(p.dev, os.O_RDONLY)
    try:
        assert [o // NAND_BLOCK for o in range(0, p.size, NAND_BLOCK) if board.is_bad(fd, o)] == [2, 5]
    finally:
        os.close(fd)


STRACE_OUT = "/board/log/strace.out"
PK = "/tmp/pk"


def test_update_marks_a_kernel_block_that_fails_to_erase_bad_and_completes(board):
    """A worn block's erase fails with EIO (strace's injection): the eraser
    marks it bad and goes on, the write skips it, the kernel reads back."""
    p = part(board, "kernel")
    worn = 48
    # Only the eraser is traced: the writer starts the applet host that is
    # already in place. It asks MEMGETINFO, then per block MEMGETBADBLOCK
    # and MEMERASE.
    nth = 1 + 2 * worn + 2
    kernel_size = worn * NAND_BLOCK + 1000  # reaches past the worn block
    prepare_board(board)
    make_package(PK + "/Program.bin", kernel_size=kernel_size, program_size=0, web_size=0)
    board.write_partition("kernel", data(NAND_BLOCK, seed=18))
    with open("/tmp/busybox", "w") as f:
        f.write('#!/bin/sh\nexec strace -qq -e signal=none -o %s -e trace=ioctl -P %s '
                '-e inject=ioctl:error=EIO:when=%d %s "$@"\n' % (STRACE_OUT, p.dev, nth, board.update))
    os.chmod("/tmp/busybox", 0o755)
    r = board.run(update(board, "-local", PK, "uImage", "-wait"), timeout=600)
    trace = (board.file(STRACE_OUT) or b"").decode(errors="replace")
    hit = [l for l in trace.splitlines() if "INJECTED" in l]
    assert len(hit) == 1 and "MEMERASE" in hit[0] and "start=%#x" % (worn * NAND_BLOCK) in hit[0], hit
    assert "update: \nErase failed at 0x%08x (error Input/output error), block marked bad\n" \
        % (worn * NAND_BLOCK) in r.stdout, r.output
    assert "Write flash over." in r.stdout, r.output
    assert "Erase flash failed" not in r.stdout
    assert r.status == 0, r.output
    content = board.read_partition("kernel")  # the bad block reads as 0xFF
    image = pattern(kernel_size, 3)
    assert content[:worn * NAND_BLOCK] == image[:worn * NAND_BLOCK]
    assert content[worn * NAND_BLOCK:(worn + 1) * NAND_BLOCK] == b"\xff" * NAND_BLOCK
    assert content[(worn + 1) * NAND_BLOCK:(worn + 1) * NAND_BLOCK + 1000] == image[worn * NAND_BLOCK:]
    fd = os.open(p.dev, os.O_RDONLY)
    try:
        assert [o // NAND_BLOCK for o in range(0, p.size, NAND_BLOCK) if board.is_bad(fd, o)] == [worn]
    finally:
        os.close(fd)


def test_update_without_its_write_tool_leaves_the_kernel_alone(board):
    prepare_board(board)
    make_package(PK + "/Program.bin")
    board.write_partition("kernel", data(NAND_BLOCK, seed=19))
    before = board.read_partition("kernel")
    os.unlink("/usr/sbin/nandwrite")  # the next reset brings it back
    r = board.run(update(board, "-local", PK, "uImage", "-wait"), timeout=300)
    assert "cannot execute /usr/sbin/nandwrite (No such file or directory), /dev/mtd4 left untouched.\n" \
        in r.stdout, r.output
    assert "flash_eraseall" not in r.stdout
    assert "NAND flash write failed" not in r.stdout and "Failed to exe cmd" not in r.output
    assert board.read_partition("kernel") == before


def test_flash_eraseall_erases_every_block_of_the_nor_device(board):
    write_nor(board.nor_dev, data(8 * MIB, seed=6))
    r = board.run([board.update, "flash_eraseall", board.nor_dev])
    assert r.status == 0, r.output
    assert "Skipping" not in r.stdout
    assert lines(r.stdout)[-1] == "Erasing 64 Kibyte @ 800000 - 100% complete."
    assert read_dev(board.nor_dev) == b"\xff" * (8 * MIB)


@pytest.mark.parametrize("dev, message", [
    ("/board/tmp/flash/plain", "update: /board/tmp/flash/plain: not a char device\n"),
    ("/dev/mtd99", "update: can't open '/dev/mtd99' (error No such file or directory)\n"),
])
def test_flash_eraseall_refuses_what_is_not_an_mtd_char_device(board, dev, message):
    put("/board/tmp/flash/plain", b"plain file")
    r = board.run([board.update, "flash_eraseall", dev])
    assert r.status == 1
    assert r.stderr == message


# ------------------------------------------------- against mtd-utils ----

@pytest.mark.parametrize("case", ["flashcp-nand", "flashcp-nor", "erase-nand-bad-blocks", "erase-nor"])
@pytest.mark.arm64
def test_same_flash_contents_as_mtd_utils(board, case):
    """Ours and mtd-utils' tools, on the same device from the same start, leave identical bytes."""
    nand = "nand" in case
    if case.endswith("bad-blocks"):
        board.set_bad_blocks([("kernel", 1), ("kernel", 6)])
    dev = part(board, "kernel").dev if nand else board.nor_dev
    image = data(MIB + 5 * NAND_PAGE, seed=8)
    path = put("/board/tmp/flash/image.bin", image)
    start = data(4 * MIB, seed=9)

    def prepare():
        if nand:
            board.write_partition("kernel", start)
        else:
            write_nor(dev, start)

    if case.startswith("flashcp"):
        ours = [board.update, "flashcp", path, dev]
        theirs = ["/usr/sbin/flashcp", path, dev]
    else:
        ours = [board.update, "flash_eraseall", dev]
        theirs = ["/usr/sbin/flash_erase", dev, "0", "0"]
    results = []
    for argv in (ours, theirs):
        prepare()
        r = board.run(argv)
        assert r.status == 0, r.output
        results.append(board.read_partition("kernel") if nand else read_dev(dev))
    assert results[0] == results[1]
    if case.startswith("flashcp"):
        assert results[0][:len(image)] == image


# --------------------------------------------- single-component mode ----

def debug(board, *args):
    return [board.update] + list(args) + ["-debug"]


def prefix(board, name, n):
    return read_dev(part(board, name).dev, 0, n)


@pytest.mark.parametrize("proto", ["tftp", "ftp"])
def test_debug_fetches_and_writes_the_program_partition(board, proto):
    image = data(300 * 1024 + 5, seed=11)
    put("/tmp/srv/program.img", image)
    board.start_servers(**{proto: "/tmp/srv"})
    r = board.run(debug(board, "-" + proto, "127.0.0.1", "program"), timeout=300)
    assert r.status == 0, r.output
    assert "Begin write flash, mtd:/dev/mtd5\n" in r.stdout
    assert "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l %d -m /tmp/program.img\n" % len(image) in r.stdout
    assert "Write flash over." in r.stdout
    assert r.reboot
    assert prefix(board, "program", len(image) + NAND_PAGE) == image + b"\xff" * NAND_PAGE
    assert board.tool_log("nandwrite") == ["/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l %d -m /tmp/program.img"
                                           % len(image)]


def test_debug_download_stops_at_the_partition_and_leaves_nothing(board):
    """A server that streams the kernel image without end (far past 300 MB):
    the download stops once it holds more than the kernel partition, and
    neither the partition nor a file in /tmp keeps anything of it."""
    board.write_partition("kernel", data(256 * 1024, seed=14))
    snapshot = board.read_partition("kernel")
    put("/tmp/srv/uImage", data(64 * 1024, seed=15))
    board.conf("tftp_fault", "endless")
    board.start_servers(tftp="/tmp/srv")
    r = board.run(debug(board, "-tftp", "127.0.0.1", "uImage"), timeout=600)
    size = part(board, "kernel").size
    m = re.search(r"download stopped: (\d+) bytes received, more than /dev/mtd4 holds \((\d+)\), nothing written\.",
                  r.stdout)
    assert m, r.output
    assert int(m.group(2)) == size and size < int(m.group(1)) < 300 * MIB
    assert "load or update failed!" in r.stdout
    assert "flash_eraseall" not in r.stdout and board.tool_log("nandwrite") == []
    assert board.file("/tmp/uImage") is None
    assert board.read_partition("kernel") == snapshot


def test_debug_from_a_local_directory_with_a_blank_in_its_path(board):
    image = data(200 * 1024, seed=12)
    put("/tmp/my fw/uImage", image)
    r = board.run(debug(board, "-local", "/tmp/my fw", "uImage"), timeout=300)
    assert r.status == 0, r.output
    assert "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l %d -m /tmp/my fw/uImage\n" % len(image) in r.stdout
    assert prefix(board, "kernel", len(image)) == image
    assert r.reboot


@pytest.mark.parametrize("case", ["tftp-silent", "too-large", "missing", "empty"])
def test_debug_failures_leave_the_partition_unchanged(board, case):
    before = data(256 * 1024, seed=13)
    name = "uboot" if case == "too-large" else "kernel"
    board.write_partition(name, before)
    snapshot = board.read_partition(name)
    if case == "tftp-silent":
        board.conf("tftp_fault", "silent")
        put("/tmp/srv/uImage", data(1000))
        board.start_servers(tftp="/tmp/srv")
        argv = debug(board, "-tftp", "127.0.0.1", "uImage")
        message = "load image file failed! please try again!"
    elif case == "too-large":
        put("/tmp/fw/u-boot.bin", data(MIB + 1))
        argv = debug(board, "-local", "/tmp/fw", "u-boot")
        message = "image of %d bytes does not fit /dev/mtd1" % (MIB + 1)
    elif case == "missing":
        os.makedirs("/tmp/fw", exist_ok=True)
        argv = debug(board, "-local", "/tmp/fw", "uImage")
        message = "cannot read image /tmp/fw/uImage (No such file or directory), nothing written."
    else:
        put("/tmp/fw/uImage", b"")
        argv = debug(board, "-local", "/tmp/fw", "uImage")
        message = "image /tmp/fw/uImage is empty or not a file, nothing written."
    r = board.run(argv, timeout=300)
    assert message in r.stdout, r.output
    assert "load or update failed!" in r.stdout
    assert r.reboot
    assert "flash_eraseall" not in r.stdout
    assert board.tool_log("nandwrite") == []
    assert board.read_partition(name) == snapshot
    if case == "tftp-silent":
        log = board.file("/var/log/update.log").decode()
        assert log.count("loading attempt") == 3, log


def test_debug_write_retried_ten_times_one_second_apart(board):
    board.conf("nandwrite_fail_count", "10")
    put("/tmp/fw/uImage", data(4096, seed=14))
    r = board.run(debug(board, "-local", "/tmp/fw", "uImage"), timeout=300)
    assert [int(n) for n in re.findall(r"NAND flash write failed\[(\d+)\]\.\n", r.stdout)] == list(range(10))
    assert "NAND flash write final failed." in r.stdout
    assert "update uImage failed." in r.stdout
    assert r.reboot
    assert len(board.tool_log("nandwrite")) == 10
    # one second between attempts: the log's time stamps span at least nine
    stamps = [l[11:19] for l in board.file("/var/log/update.log").decode().splitlines()
              if "NAND flash write failed[" in l]
    secs = [int(s[0:2]) * 3600 + int(s[3:5]) * 60 + int(s[6:8]) for s in stamps]
    assert len(secs) == 10 and (secs[-1] - secs[0]) % 86400 >= 9, stamps


def test_debug_write_succeeds_on_the_third_attempt(board):
    board.conf("nandwrite_fail_count", "2")
    image = data(5000, seed=15)
    put("/tmp/fw/uImage", image)
    r = board.run(debug(board, "-local", "/tmp/fw", "uImage"), timeout=300)
    assert r.status == 0, r.output
    assert "NAND flash write failed[1].\n" in r.stdout
    assert "NAND flash write failed[2]" not in r.stdout
    assert prefix(board, "kernel", len(image)) == image


# ------------------------------------------------------------ NOR unlock ----

def test_unlock_on_a_nor_map_opens_asks_and_unlocks_the_chip(board):
    if not os.access(boardlib.UNIT_TESTS, os.X_OK):
        pytest.skip(boardlib.UNIT_TESTS_MISSING)
    env = dict(board.env(), UNIT_NOR_DEV=board.nor_dev, ASAN_OPTIONS="detect_leaks=0")
    argv = ["/usr/bin/strace", "-e", "trace=openat,ioctl", boardlib.UNIT_TESTS,
            "--gtest_filter=FlashUnlockNor.*", "--gtest_also_run_disabled_tests"]
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 1 test" in r.stdout, r.stdout
    assert "SKIPPED" not in r.stdout
    trace = r.stderr
    # the unlock's own open (close-on-exec), then MEMGETINFO and MEMUNLOCK of
    # the whole 8 MiB chip on that descriptor
    m = re.search(r'openat\(AT_FDCWD, "%s", O_RDWR\|O_CLOEXEC\) = (\d+)' % board.nor_dev, trace)
    assert m, trace
    fd = m.group(1)
    after = trace[m.end():]
    assert re.search(r"ioctl\(%s, [^,]*MEMGETINFO, \{[^}]*size=0x800000" % fd, after), trace
    assert re.search(r"ioctl\(%s, [^,]*MEMUNLOCK, \{start=0, length=0x800000\}\)" % fd, after), trace

"""The board's own flash and service tools: what the update tool relies on."""

import fcntl
import os
import struct

import pytest

from fetch_support import data, part, put

BLOCK = 128 * 1024
PAGE = 2048
MEMERASE = 0x40084D02

NANDWRITE = "/usr/sbin/nandwrite"
MBOOT = "/usr/sbin/nandwrite_mboot"
FLASH_TOOL = "/usr/sbin/flash_tool"
MMCWRITE = "/var/cmdtmp/mmcwrite"
MT = "/usr/sbin/mt"
PG_CTL = "/usr/sbin/pg_ctl"


def erase(dev, blocks):
    """Erase whole blocks the way the update tool's applet does."""
    fd = os.open(dev, os.O_RDWR)
    try:
        for b in blocks:
            fcntl.ioctl(fd, MEMERASE, struct.pack("=II", b * BLOCK, BLOCK))
    finally:
        os.close(fd)


def blocks_of(content, n):
    return [content[i * BLOCK:(i + 1) * BLOCK] for i in range(n)]


# ------------------------------------------------------------ nandwrite --

@pytest.mark.parametrize("name,flag,offset,length", [
    ("kernel", "-p", 0, 3 * BLOCK),             # whole blocks
    ("program", "-o", 4096 + 3, 2 * BLOCK + 777),  # unaligned range, partial page
    ("ActiveX", "-p", 100, 1),                  # a single byte
])
def test_nandwrite_puts_the_byte_range_on_the_partition(board, name, flag, offset, length):
    p = part(board, name)
    src = data(offset + length + 5000)
    path = put("/tmp/Program.bin", src)

    r = board.run([NANDWRITE, flag, p.dev, "-g", str(offset), "-l", str(length), "-m", path])

    assert r.status == 0, r.output
    flash = board.read_partition(p.index)
    assert flash[:length] == src[offset:offset + length]
    assert flash[length:] == b"\xff" * (p.size - length)


def test_nandwrite_skips_bad_blocks(board):
    p = part(board, "kernel")
    board.set_bad_blocks([(p.index, 1), (p.index, 3)])
    src = data(3 * BLOCK + 10)
    path = put("/tmp/img", src)

    r = board.run([NANDWRITE, "-p", p.dev, "-g", "0", "-l", str(len(src)), "-m", path])

    assert r.status == 0, r.output
    got = blocks_of(board.read_partition(p.index), 6)
    want = blocks_of(src, 4)
    assert got[0] == want[0]
    assert got[1] == b"\xff" * BLOCK           # bad, left alone
    assert got[2] == want[1]
    assert got[3] == b"\xff" * BLOCK           # bad, left alone
    assert got[4] == want[2]
    assert got[5][:10] == want[3] and got[5][10:] == b"\xff" * (BLOCK - 10)


@pytest.mark.parametrize("bad,length,ok", [
    ([], 4 * BLOCK, True),                     # "env" is exactly four blocks
    ([], 4 * BLOCK + 1, False),
    ([2], 3 * BLOCK, True),
    ([2], 3 * BLOCK + 1, False),               # the bad block takes no data
])
def test_nandwrite_fails_when_the_range_does_not_fit(board, bad, length, ok):
    p = part(board, "env")
    assert p.size == 4 * BLOCK
    if bad:
        board.set_bad_blocks([(p.index, b) for b in bad])
    path = put("/tmp/img", data(length))

    r = board.run([NANDWRITE, "-p", p.dev, "-g", "0", "-l", str(length), "-m", path])

    if ok:
        assert r.status == 0, r.output
    else:
        assert r.status != 0
        assert "do not fit" in r.stderr
        # Refused before anything was written.
        assert board.read_partition(p.index) == b"\xff" * p.size


def test_nandwrite_without_erase_cannot_set_bits_and_says_so(board):
    p = part(board, "kernel")
    first = bytes([0x0F]) * BLOCK
    second = bytes([0xF0]) * BLOCK
    put("/tmp/first", first)
    put("/tmp/second", second)
    cmd = [NANDWRITE, "-p", p.dev, "-g", "0", "-l", str(BLOCK), "-m"]

    assert board.run(cmd + ["/tmp/first"]).status == 0
    r = board.run(cmd + ["/tmp/second"])

    assert r.status != 0, "a write over unerased flash was reported as written"
    assert "verify failed" in r.stderr
    block = board.read_partition(p.index)[:BLOCK]
    assert block != second
    # Only bits already programmed could be cleared; ECC may move a few bits.
    assert sum(1 for b in block if b & 0xF0) <= BLOCK // 256

    erase(p.dev, [0])
    assert board.run(cmd + ["/tmp/second"]).status == 0
    assert board.read_partition(p.index)[:BLOCK] == second


@pytest.mark.parametrize("args,status", [
    (["-g", "0", "-l", "1", "-m", "/tmp/img"], 2),                            # no device
    (["-p", "DEV", "-g", "0", "-l", "1"], 2),                                 # no file
    (["-p", "DEV", "-o", "DEV", "-g", "0", "-l", "1", "-m", "/tmp/img"], 2),  # two devices
    (["-p", "DEV", "-g", "x", "-l", "1", "-m", "/tmp/img"], 2),               # bad number
    (["-p", "DEV", "-g", "0", "-l", "1", "-m", "/tmp/img", "-s", "0"], 2),    # unknown option
    (["-p", "DEV", "-g", "0", "-l", "1", "-m", "/tmp/missing"], 1),
    (["-p", "DEV", "-g", "10", "-l", "100", "-m", "/tmp/img"], 1),            # beyond the file
    (["-p", "/dev/mtd99", "-g", "0", "-l", "1", "-m", "/tmp/img"], 1),
    (["-p", "/tmp/img", "-g", "0", "-l", "1", "-m", "/tmp/img"], 1),          # not MTD
])
def test_nandwrite_refuses_bad_command_lines(board, args, status):
    p = part(board, "kernel")
    put("/tmp/img", data(100))
    r = board.run([NANDWRITE] + [p.dev if a == "DEV" else a for a in args])
    assert r.status == status, r.output
    assert board.read_partition(p.index) == b"\xff" * p.size


def test_nandwrite_mboot_writes_the_boot_loader_partition(board):
    boot = part(board, "uboot")
    src = data(BLOCK + 4321)
    path = put("/tmp/Program.bin", src)

    r = board.run([MBOOT, "-g", "1000", "-l", str(BLOCK + 300), "-m", path])

    assert r.status == 0, r.output
    flash = board.read_partition(boot.index)
    assert flash[:BLOCK + 300] == src[1000:1000 + BLOCK + 300]
    assert flash[BLOCK + 300:] == b"\xff" * (boot.size - BLOCK - 300)
    # It names no device: the boot loader's partition is its only target.
    other = part(board, "kernel")
    r = board.run([MBOOT, "-p", other.dev, "-g", "0", "-l", "1", "-m", path])
    assert r.status == 2
    assert board.read_partition(other.index) == b"\xff" * other.size


def test_nandwrite_records_every_command_line(board):
    p = part(board, "kernel")
    path = put("/tmp/img", data(10))
    good = [NANDWRITE, "-o", p.dev, "-g", "0", "-l", "10", "-m", path]
    bad = [NANDWRITE, "-p", p.dev, "-g", "0", "-l", "11", "-m", path]
    board.run(good)
    board.run(bad)
    board.run([MBOOT, "-g", "1", "-l", "2", "-m", path])
    assert board.tool_log("nandwrite") == [" ".join(good), " ".join(bad)]
    assert board.tool_log("nandwrite_mboot") == [MBOOT + " -g 1 -l 2 -m " + path]


# ------------------------------------------------------------ flash_tool --

def test_flash_tool_erases_the_named_area_and_writes_the_file(board):
    p = part(board, "env")
    board.set_bad_blocks([(p.index, 1)])
    board.write_partition(p.index, b"\x00" * (3 * BLOCK))
    src = data(BLOCK + 99)
    path = put("/tmp/env", src)

    r = board.run([FLASH_TOOL, "w", path])

    assert r.status == 0, r.output
    got = blocks_of(board.read_partition(p.index), 4)
    assert got[0] == src[:BLOCK]
    assert got[1] == b"\xff" * BLOCK                          # bad block skipped
    assert got[2] == src[BLOCK:] + b"\xff" * (BLOCK - 99)
    assert got[3] == b"\xff" * BLOCK                          # old data erased


@pytest.mark.parametrize("file,size,status", [
    ("/tmp/bootlogo_zh.gz", 100, 1),    # no area of that name
    ("/tmp/env", 4 * BLOCK + 1, 1),     # larger than the area
    ("/tmp/missing/env", None, 1),
])
def test_flash_tool_fails_without_a_fitting_area(board, file, size, status):
    p = part(board, "env")
    board.write_partition(p.index, b"\x00" * 10)
    if size is not None:
        put(file, data(size))
    r = board.run([FLASH_TOOL, "w", file])
    assert r.status == status, r.output
    assert board.read_partition(p.index)[:11] == b"\x00" * 10 + b"\xff"


@pytest.mark.parametrize("args", [[], ["w"], ["r", "/tmp/env"], ["w", "/tmp/env", "x"]])
def test_flash_tool_usage(board, args):
    assert board.run([FLASH_TOOL] + args).status == 2


# -------------------------------------------------------------- mmcwrite --

@pytest.mark.parametrize("ext4", [False, True])
def test_mmcwrite_places_the_range_at_the_flash_offset(board, ext4):
    src = data(10000)
    path = put("/tmp/Program.bin", src)
    cmd = [MMCWRITE, path] + (["ext4"] if ext4 else []) + ["0x64", "0x1000", "0x20000", "0x40000"]

    r = board.run(cmd)

    assert r.status == 0, r.output
    image = board.file("/board/log/mmcblk0.img")
    assert image[0x20000:0x21000] == src[100:100 + 0x1000]
    assert board.tool_log("mmcwrite") == [" ".join(cmd)]


@pytest.mark.parametrize("args,status", [
    (["0x0", "0x2001", "0x0", "0x2000"], 1),       # longer than the partition
    (["0x0", "0x4000", "0x0", "0x8000"], 1),       # beyond the file
    (["0x0", "0x10", "0x0"], 2),
    (["ext3", "0x0", "0x10", "0x0", "0x100"], 2),
])
def test_mmcwrite_refusals(board, args, status):
    path = put("/tmp/Program.bin", data(0x3000))
    r = board.run([MMCWRITE, path] + args)
    assert r.status == status, r.output
    assert board.file("/board/log/mmcblk0.img") is None


# ------------------------------------------------------------ mt, pg_ctl --

def test_mt_stops_the_named_services_and_records_them(board):
    cmds = ["boardagent set smart stop", "boardagent set mi audio stop",
            "boardagent set mi vi stop"]
    for c in cmds:
        assert board.run([MT] + c.split()).status == 0
    assert board.tool_log("mt") == [MT + " " + c for c in cmds]
    for name in ("boardagent.smart", "boardagent.mi.audio", "boardagent.mi.vi"):
        assert board.file("/board/log/service." + name) == b"stopped\n"
    assert board.run([MT, "boardagent", "status"]).status == 2


PG_SCRIPT = r"""
import os, subprocess, sys
d = "/var/fs_disk/database"
os.makedirs(d, exist_ok=True)
# the database takes SIGINT as postgres does only once it says so
db = subprocess.Popen([sys.executable, "-c",
                       "import signal, time; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                       "print('ready', flush=True); time.sleep(300)"], stdout=subprocess.PIPE)
assert db.stdout.readline() == b"ready\n"
open(d + "/postmaster.pid", "w").write("%d\n/var/fs_disk/database\n" % db.pid)
r = subprocess.run(["/usr/sbin/pg_ctl", "stop", "-D", d, "-m", "fast"])
try:
    db.wait(timeout=5)
    gone = True
except subprocess.TimeoutExpired:
    db.kill()
    gone = False
print("status=%d gone=%s pidfile=%s signal=%d" % (
    r.returncode, gone, os.path.exists(d + "/postmaster.pid"), -db.returncode))
"""


def test_pg_ctl_stops_the_database(board):
    r = board.run(["/usr/bin/python3", "-c", PG_SCRIPT])
    assert "status=0 gone=True pidfile=False signal=2" in r.stdout, r.output
    assert board.tool_log("pg_ctl") == [PG_CTL + " stop -D /var/fs_disk/database -m fast"]


@pytest.mark.parametrize("args,status", [
    (["stop", "-D", "/var/fs_disk/database", "-m", "fast"], 1),   # not running
    (["status", "-D", "/var/fs_disk/database"], 3),
    (["stop", "-m", "fast"], 2),
    (["restart", "-D", "/var/fs_disk/database"], 2),
])
def test_pg_ctl_without_a_running_database(board, args, status):
    assert board.run([PG_CTL] + args).status == status


# ---------------------------------------------------- injected failures --

def tool_cases():
    """(tool, setup(board) -> argv, check(board) -> bool that it did its work)."""
    def nand(board):
        p = part(board, "kernel")
        put("/tmp/img", data(PAGE))
        return [NANDWRITE, "-p", p.dev, "-g", "0", "-l", str(PAGE), "-m", "/tmp/img"]

    def nand_done(board):
        return board.read_partition(part(board, "kernel").index)[:PAGE] == data(PAGE)

    def mboot(board):
        put("/tmp/img", data(PAGE))
        return [MBOOT, "-g", "0", "-l", str(PAGE), "-m", "/tmp/img"]

    def mboot_done(board):
        return board.read_partition(part(board, "uboot").index)[:PAGE] == data(PAGE)

    def ftool(board):
        put("/tmp/kernel", data(PAGE))
        return [FLASH_TOOL, "w", "/tmp/kernel"]

    def mmc(board):
        put("/tmp/img", data(PAGE))
        return [MMCWRITE, "/tmp/img", "0x0", "0x800", "0x0", "0x1000"]

    def mmc_done(board):
        return board.file("/board/log/mmcblk0.img") == data(PAGE)

    def mt(board):
        return [MT, "boardagent", "set", "smart", "stop"]

    def mt_done(board):
        return board.file("/board/log/service.boardagent.smart") == b"stopped\n"

    return [
        ("nandwrite", nand, nand_done),
        ("nandwrite_mboot", mboot, mboot_done),
        ("flash_tool", ftool, nand_done),
        ("mmcwrite", mmc, mmc_done),
        ("mt", mt, mt_done),
    ]


@pytest.mark.parametrize("tool,setup,done", tool_cases(), ids=[c[0] for c in tool_cases()])
def test_injected_failures_come_first_and_touch_nothing(board, tool, setup, done):
    argv = setup(board)
    board.conf(tool + "_fail_count", "2")
    board.conf(tool + "_fail_status", "7")

    for _ in range(2):
        r = board.run(argv)
        assert r.status == 7
        assert "injected failure" in r.stderr
        assert not done(board)
    r = board.run(argv)
    assert r.status == 0, r.output
    assert done(board)
    assert board.file("/board/conf/" + tool + "_fail_count").strip() == b"0"
    assert len(board.tool_log(tool)) == 3


def test_injected_failure_status_defaults_to_one(board):
    board.conf("pg_ctl_fail_count", "1")
    r = board.run([PG_CTL, "status", "-D", "/var/fs_disk/database"])
    assert r.status == 1 and "injected failure" in r.stderr
    assert board.run([PG_CTL, "status", "-D", "/var/fs_disk/database"]).status == 3

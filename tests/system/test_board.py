"""The emulated board itself: flash geometry and NAND behaviour, bad blocks,
the board's kernel files and nvram device, the reboot emulation and the
per-test reset."""
import argparse
import ctypes
import errno
import fcntl
import importlib.machinery
import importlib.util
import os
import struct
import sys
import time

import pytest

import boardlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "board", "tools"))
import vm  # noqa: E402

MTD_RAM = 1
MTD_NANDFLASH = 4
BLOCK = 0x20000
PAGE = 0x800

# The board's partitions come from the host-side table, which a unit test
# holds equal to the tool's flash layout; here the booted board must match it.
LAYOUT = [(i, name, size) for i, (name, _, size) in enumerate(vm.NAND_PARTS)]
OFFSETS = {name: off for name, off, _ in vm.NAND_PARTS[1:]}


def erase(fd, start, length):
    fcntl.ioctl(fd, boardlib.MEMERASE, struct.pack("=II", start, length))


def is_bad(fd, offset):
    return boardlib.Board.is_bad(fd, offset)


class Mtd:
    def __init__(self, dev, flags=os.O_RDWR):
        self.fd = os.open(dev, flags)

    def __enter__(self):
        return self.fd

    def __exit__(self, *exc):
        os.close(self.fd)


# ---- flash ----

@pytest.mark.parametrize("index,name,size", LAYOUT)
def test_nand_partition_geometry(board, index, name, size):
    parts = {p.index: p for p in board.partitions()}
    assert parts[index].name == name
    info = board.mtd_info("/dev/mtd%d" % index)
    assert (info["type"], info["size"], info["erasesize"], info["writesize"]) == \
        (MTD_NANDFLASH, size, BLOCK, PAGE)
    if name in OFFSETS:
        assert open("/sys/class/mtd/mtd%d/offset" % index).read().strip() == str(OFFSETS[name])
    with Mtd("/dev/mtd%d" % index) as fd:
        last = size - BLOCK
        assert not is_bad(fd, 0) and not is_bad(fd, last)
        os.pwrite(fd, b"\x00" * PAGE, last)
        erase(fd, last, BLOCK)
        assert os.pread(fd, PAGE, last) == b"\xff" * PAGE
        # Requests that are not block-aligned or run past the end are refused.
        for start, length in ((0x800, BLOCK), (last, 2 * BLOCK)):
            with pytest.raises(OSError) as e:
                erase(fd, start, length)
            assert e.value.errno == errno.EINVAL


def test_nor_device(board):
    info = board.mtd_info(board.nor_dev)
    assert info["type"] == MTD_RAM and info["size"] == 8 << 20 and info["erasesize"] == 0x10000
    with Mtd(board.nor_dev) as fd:
        os.pwrite(fd, b"nor data", 0x10000)
        assert os.pread(fd, 8, 0x10000) == b"nor data"
        erase(fd, 0x10000, 0x10000)
        assert os.pread(fd, 8, 0x10000) == b"\xff" * 8


def test_flash_starts_erased_and_reads_back(board):
    image = os.urandom(3 * BLOCK + 100)
    board.write_partition("kernel", image)
    data = board.read_partition("kernel")
    assert len(data) == 0xC00000
    assert data[:len(image)] == image
    assert data[len(image):] == b"\xff" * (len(data) - len(image))
    # The same bytes seen through the whole-chip partition.
    with Mtd("/dev/mtd0", os.O_RDONLY) as fd:
        assert os.pread(fd, 4096, OFFSETS["kernel"]) == image[:4096]


def test_write_without_erase_cannot_set_bits(board):
    with Mtd("/dev/mtd4") as fd:
        os.pwrite(fd, b"\x0f" * PAGE, 0)
        try:
            os.pwrite(fd, b"\xf0" * PAGE, 0)
        except OSError:
            pass  # a driver may refuse the second program outright
        try:
            data = os.pread(fd, PAGE, 0)
        except OSError as e:
            # The stale ECC of the twice-programmed page shows as a read error.
            assert e.errno == errno.EBADMSG
        else:
            assert data != b"\xf0" * PAGE
            assert all(b & 0xF0 == 0 for b in data)


def test_configured_bad_blocks(board):
    board.set_bad_blocks([("program", 3), 100])
    with Mtd("/dev/mtd5") as fd:
        assert [b for b in range(6) if is_bad(fd, b * BLOCK)] == [3]
        # One request over a bad block fails as a whole, as on real NAND.
        with pytest.raises(OSError) as e:
            erase(fd, 2 * BLOCK, 2 * BLOCK)
        assert e.value.errno == errno.EIO
        erase(fd, 0, 3 * BLOCK)
    with Mtd("/dev/mtd0", os.O_RDONLY) as fd:
        assert is_bad(fd, 100 * BLOCK)
        assert is_bad(fd, OFFSETS["program"] + 3 * BLOCK)
        assert not is_bad(fd, 101 * BLOCK)
    assert board.chip_bad_blocks() == sorted([100, OFFSETS["program"] // BLOCK + 3])
    # Images skip bad blocks: block 4 of the image lands in flash block 5.
    image = b"".join(bytes([i]) * BLOCK for i in range(5))
    board.write_partition("program", image)
    data = board.read_partition("program")
    assert data[3 * BLOCK:4 * BLOCK] == b"\xff" * BLOCK
    assert data[4 * BLOCK:5 * BLOCK] == b"\x03" * BLOCK
    assert data[5 * BLOCK:6 * BLOCK] == b"\x04" * BLOCK


def test_bad_blocks_out_of_range_refused(board):
    with pytest.raises(ValueError):
        board.set_bad_blocks([1024])


def test_image_larger_than_partition_refused(board):
    with pytest.raises(ValueError):
        board.write_partition("env", b"\0" * (0x80000 + 1))


# ---- kernel files ----

def test_identity_files(board):
    board.set_board_type("NVR-8CH-X")
    board.set_uboot_rev("U-Boot 2016.11-r7")
    board.set_env(["bootdelay=1", "ipaddr=192.168.1.10"])
    r = board.run("head -n1 /proc/board_type; head -n1 /proc/uboot_rev; cat /proc/env")
    assert r.status == 0
    assert r.stdout.splitlines() == ["NVR-8CH-X", "U-Boot 2016.11-r7", "bootdelay=1",
                                     "ipaddr=192.168.1.10"]


def test_reset_hook_is_recorded_not_acted_on(board):
    r = board.run("echo r > /proc/rmc/test; echo still running")
    assert (r.status, r.reset_hook, r.reboot) == (0, True, False)
    assert r.stdout == "still running\n"
    assert board.rmc_writes() == "r\n"
    assert board.run("true").reset_hook is False


NVRAM_ITEM = 5184


def nvram_request(req, name, value=b""):
    rec = bytearray(NVRAM_ITEM)
    rec[:len(name)] = name
    rec[64:64 + len(value)] = value
    buf = ctypes.create_string_buffer(bytes(rec), NVRAM_ITEM)
    fd = os.open("/dev/hal_nvram", os.O_RDWR)
    try:
        boardlib.ioctl_result(fd, req, buf)
    finally:
        os.close(fd)
    return buf.raw


def store(name, value):
    nvram_request(0x40615, name, value)


def fetch(name):
    raw = nvram_request(0x40614, name)
    return raw[64:].split(b"\0", 1)[0]


def test_nvram_round_trip(board):
    store(b"ManuInfo", b"maker=ACME\nmodel=X1\n")
    store(b"CfgInfo", b"lang=en")
    store(b"CfgInfo", b"lang=de")
    assert fetch(b"ManuInfo") == b"maker=ACME\nmodel=X1\n"
    assert fetch(b"CfgInfo") == b"lang=de"
    assert board.nvram() == {"ManuInfo": "maker=ACME\nmodel=X1\n", "CfgInfo": "lang=de"}
    # A full-length value without NUL comes back whole.
    store(b"Big", b"v" * 5120)
    assert nvram_request(0x40614, b"Big")[64:] == b"v" * 5120
    with pytest.raises(OSError) as e:
        fetch(b"Unknown")
    assert e.value.errno == errno.ENOENT


def test_nvram_from_a_board_command(board):
    board.set_nvram("CfgInfo", "lang=fr")
    script = ("import fcntl,os;r=bytearray(5184);r[:7]=b'CfgInfo';"
              "fd=os.open('/dev/hal_nvram',os.O_RDWR);fcntl.ioctl(fd,0x40614,r);"
              "print(bytes(r[64:71]).decode())")
    r = board.run(["/usr/bin/python3", "-c", script])
    assert (r.status, r.stdout) == (0, "lang=fr\n")


@pytest.mark.parametrize("op", ["store", "fetch"])
def test_nvram_injected_failure(board, op):
    store(b"ManuInfo", b"old")
    board.nvram_fail(op, 1)
    call = (lambda: store(b"ManuInfo", b"new")) if op == "store" else (lambda: fetch(b"ManuInfo"))
    with pytest.raises(OSError) as e:
        call()
    assert e.value.errno == errno.EIO
    call()  # only the next request failed
    assert fetch(b"ManuInfo") == (b"new" if op == "store" else b"old")


def test_unknown_nvram_request_refused(board):
    with pytest.raises(OSError) as e:
        nvram_request(0x40616, b"ManuInfo")
    assert e.value.errno == errno.ENOTTY


# ---- runs and reboots ----

def test_run_reports_status_and_output(board):
    r = board.run("echo out; echo err >&2; exit 7")
    assert (r.status, r.stdout, r.stderr, r.reboot, r.reset_hook) == (7, "out\n", "err\n", False, False)
    r = board.run(["/bin/sh", "-c", 'kill -KILL $$'])
    assert r.status == 128 + 9
    assert board.run(["/no/such/program"]).status == 127


def test_run_sees_only_its_own_processes_and_loopback(board):
    r = board.run("cat /proc/1/cmdline | tr '\\0' ' '; echo; ls /proc | grep -c '^[0-9]'; ls /sys/class/net")
    lines = r.stdout.splitlines()
    assert "boardinit" in lines[0]
    assert int(lines[1]) <= 5
    assert lines[2:] == ["lo"]


def surviving(marker):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if marker in open("/proc/%s/cmdline" % pid, "rb").read():
                    found.append(pid)
            except OSError:
                pass
    return found


@pytest.mark.parametrize("request_cmd,how", [
    ("kill -TERM 1", "sigterm"),
    ("reboot", "sigterm"),
    ("busybox reboot -f", "reboot-syscall"),
])
def test_reboot_ends_every_process_of_the_run(board, request_cmd, how):
    start = time.monotonic()
    r = board.run("setsid sleep 3001 & sleep 3002 & %s; sleep 60; echo not reached; exit 3" % request_cmd)
    assert (r.status, r.reboot, r.reboot_how) == (0, True, how)
    assert "not reached" not in r.stdout
    assert time.monotonic() - start < 30
    assert surviving(b"3001") == [] and surviving(b"3002") == []


@pytest.mark.parametrize("script, status", [
    ("kill -TERM 1; sleep 1; exit 7", 7),    # its own end within the grace: its status
    ("kill -TERM 1; sleep 3004", 0),        # the grace ends first: the reboot ended it
])
def test_board_init_waits_for_the_command_after_a_reboot_request(board, script, status):
    """board/run's mode: after a reboot request the command may end on its own."""
    start = time.monotonic()
    r = board.run(script, reboot_grace=3)
    assert (r.status, r.reboot, r.reboot_how) == (status, True, "sigterm")
    assert time.monotonic() - start < 20
    assert surviving(b"3004") == []
    assert board.run("kill -TERM 1; sleep 1; exit 7").status == 0  # without a grace, as before


@pytest.mark.parametrize("script, outlived", [
    ("kill -TERM 1; sleep 5", True),
    ("kill -TERM 1", False),
])
def test_board_run_says_when_the_command_outlived_its_reboot(board, monkeypatch, capsys, script, outlived):
    r = board.run(script, reboot_grace=30)
    assert r.reboot, r.output
    past = int(board.file(os.path.join(boardlib.STATE, "past_reboot")))
    assert (past > 2000) == outlived, past
    # board/run's report of that result
    run = load_board_run()
    result = {"status": 0, "reboot": "sigterm", "exited": "1", "past_reboot": str(past), "state": []}
    monkeypatch.setattr(run.vm, "boot", lambda *a, **k: (result, "/nonexistent"))
    monkeypatch.setattr(sys, "argv", ["board/run", "--", "sh", "-c", script])
    assert run.main() == 0
    lines = capsys.readouterr().err.splitlines()
    said = [l for l in lines if "past its reboot request" in l]
    want = ["board: the command ran %.1f s past its reboot request; a recorder would have ended it" % (past / 1000.0)]
    assert said == (want if outlived else []), lines


def test_run_timeout_kills_the_run(board):
    r = board.run("sleep 3003", timeout=2)
    assert r.timed_out and r.status == 124 and not r.reboot
    assert surviving(b"3003") == []


def test_board_file_systems_are_its_own(board):
    r = board.run("cat /proc/self/mounts")
    fstype = {}
    for line in r.stdout.splitlines():
        _, target, typ = line.split()[:3]
        fstype[target] = typ  # the last mount on a path wins
    assert fstype["/"] == "overlay"
    for path in ("/tmp", "/var", "/program"):
        assert fstype[path] == "tmpfs", path
    assert fstype["/proc"] == "proc" and fstype["/dev"] == "devtmpfs"


def test_cmdline_and_mount_probes(board):
    board.set_cmdline("console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs")
    board.set_mounts("root-yaffs2", "runtime-ubi")
    r = board.run("cat /proc/cmdline; cat /proc/mounts")
    lines = r.stdout.splitlines()
    assert lines[0] == "console=ttyS0 root=/dev/mtdblock5 rootfstype=squashfs"
    assert any("/dev/root" in l and "yaffs2" in l for l in lines)
    assert any("ubi1_0 /var/runtime" in l for l in lines)
    # The harness's own kernel arguments carry no file system words.
    board.reset()
    r = board.run("cat /proc/cmdline; cat /proc/mounts")
    for word in ("jffs2", "squashfs", "ext4", "yaffs2", "ubi1_0"):
        assert word not in r.stdout


def test_runtime_yaffs2_is_writable(board):
    board.set_mounts("runtime-yaffs2")
    r = board.run("grep ' /var/runtime ' /proc/mounts; mkdir -p /var/runtime/log && echo x > /var/runtime/log/f && cat /var/runtime/log/f")
    assert r.status == 0
    assert "yaffs2" in r.stdout.splitlines()[0] and r.stdout.endswith("x\n")


def test_reset_gives_a_fresh_board(board):
    board.set_board_type("OLD")
    board.set_version_file("1.0\n")
    board.set_pub_key(b"key")
    board.set_nvram("ManuInfo", "x")
    board.set_bad_blocks([7])
    board.conf("nandwrite_fail_count", 2)
    board.write_partition("env", b"\x00" * BLOCK)
    r = board.run("echo t > /tmp/t; echo v > /var/log/v; echo p > /program/p; echo r > /proc/rmc/test")
    assert r.status == 0
    board.reset()
    assert board.file("/proc/board_type") == b""
    for path in ("/tmp/t", "/var/log/v", "/program/p", "/program/.version", "/.pub_key",
                 "/board/conf/nandwrite_fail_count"):
        assert board.file(path) is None, path
    assert {"log", "runtime", "devcap", "fs_disk"} <= set(os.listdir("/var"))
    assert os.listdir("/var/runtime") == ["log"]  # as on a recorder
    assert os.listdir("/var/log") == []
    assert board.nvram() == {} and board.rmc_writes() == ""
    assert board.chip_bad_blocks() == []
    assert board.read_partition("env") == b"\xff" * 0x80000


def load_board_run():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "board", "run")
    loader = importlib.machinery.SourceFileLoader("board_run", path)
    module_def = importlib.util.spec_from_loader("board_run", loader)
    module = importlib.util.module_from_spec(module_def)
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("checkout, path, ok", [
    ("/tmp/co", "/tmp/co/build/Program.bin", True),   # init mounts such a checkout back
    ("/var/co", "/var/co/pub.key", True),
    ("/work/co", "/work/co/pub.key", True),
    ("/tmp/co", "/tmp/other/Program.bin", False),     # hidden by the board's /tmp
    ("/work/co", "/tmp/co/Program.bin", False),
    ("/proc/co", "/proc/co/x", False),                # never shown again
])
def test_run_takes_files_inside_the_checkout_wherever_it_lies(checkout, path, ok):
    run = load_board_run()
    run.CHECKOUT = checkout
    if ok:
        assert run.visible(path, path) == path
    else:
        with pytest.raises(argparse.ArgumentTypeError):
            run.visible(path, path)

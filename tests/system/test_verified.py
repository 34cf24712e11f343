"""Only the bytes the checks saw reach flash: a package changed while the
tool runs, and a writer that reports success for other bytes than it was
given."""

import os
import re
import subprocess
import threading
import time

import pytest

from fetch_support import LOG, PKG, RECORD, make_keys, part
from test_install import LOCAL_PKG, PK, assert_erased, assert_written, build_package, images, ready_board, watched_run, update

CRC_LINE = "Read head crc: "


class ChangeAfterCheck(threading.Thread):
    """Once the log shows the n-th CRC check, turns every byte of the
    package's kernel range over in place, and notes how many kernel writes
    had started by then (none, or the change came too late to mean much)."""

    def __init__(self, board, path, start, length, nth):
        super().__init__(daemon=True)
        self.board, self.path, self.start_at, self.length, self.nth = board, path, start, length, nth
        self.done = threading.Event()
        self.kernel_writes = None
        self.stop = False

    def run(self):
        while not self.stop:
            text = self.board.file(LOG) or b""
            if text.count(CRC_LINE.encode()) >= self.nth:
                with open(self.path, "r+b") as f:
                    f.seek(self.start_at)
                    data = f.read(self.length)
                    f.seek(self.start_at)
                    f.write(bytes(b ^ 0xFF for b in data))
                self.kernel_writes = sum("/dev/mtd4" in l for l in self.board.tool_log("nandwrite"))
                self.done.set()
                return
            time.sleep(0.02)


# A folder outside RAM (the board's overlay root): the hand-over relocates
# the package to /tmp first.
DISK_PK = "/srv/pk"


@pytest.mark.parametrize("folder,tool,signed,nth", [
    (PK, False, False, 1),      # the first stage checks and writes
    (PK, True, False, 2),       # changed after the second stage's check
    (PK, True, False, 1),       # changed after the first stage's check: the second writes what the first checked
    (PK, True, True, 2),        # block and stream signature
    (DISK_PK, True, False, 1),  # relocated to /tmp: the checked copy is what goes there
])
def test_a_package_changed_after_its_check_never_reaches_flash(board, tmp_path, folder, tool, signed, nth):
    ready_board(board)
    path = folder + "/Program.bin"
    key = None
    if signed:
        key, pub = make_keys(str(tmp_path / "k"))
        board.set_pub_key(open(pub, "rb").read())
    imgs = images("kernel", "program", "web")
    pkg = build_package(path, imgs, tool=board.update if tool else None, key=key)
    at = pkg.index(imgs["kernel"])
    change = ChangeAfterCheck(board, path, at, len(imgs["kernel"]), nth)
    change.start()
    try:
        r, _ = watched_run(board, update(board, "-local", folder, "all"))
    finally:
        change.stop = True
        change.join()
    assert change.done.is_set(), r.output
    assert change.kernel_writes == 0, "changed too late to tell"
    assert board.file(path)[at:at + 4] != pkg[at:at + 4]  # the file did change
    assert r.reboot and "Update success. System reboot now..." in r.stdout, r.output
    assert_written(board, imgs)
    if signed:
        assert (board.file(LOG) or b"").count(b"stream signature matches") == 2
    if folder == DISK_PK:
        assert "update relocate %s -> /tmp/Program.bin" % path in r.stdout
        assert board.file("/tmp/Program.bin") is None  # the second stage's clean-up


class MemoryUse(threading.Thread):
    """The largest fall of MemAvailable and the largest growth of tmpfs,
    shared and anonymous memory since it started, sampled until stopped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.base = self.sample()
        self.fall = self.growth = 0

    @staticmethod
    def sample():
        kb = {}
        with open("/proc/meminfo") as f:
            for line in f:
                name, value = line.split(":", 1)
                kb[name] = int(value.split()[0])
        return kb["MemAvailable"], kb["Shmem"] + kb["AnonPages"]

    def run(self):
        while True:
            avail, used = self.sample()
            self.fall = max(self.fall, self.base[0] - avail)
            self.growth = max(self.growth, used - self.base[1])
            if self.stop.wait(0.05):
                return


def test_a_local_package_larger_than_the_flash_is_refused_before_it_is_read(board):
    """600 MB with a valid head, the rest a hole: refused by its size alone,
    long before a copy of it could fill the RAM."""
    ready_board(board)
    path = DISK_PK + "/Program.bin"
    build_package(path, images("kernel", "program", "web"))
    size = 600 * 1000 * 1000
    os.truncate(path, size)
    limit = int(open("/sys/class/mtd/mtd0/size").read()) + 4096  # the chip and the head
    memory = MemoryUse()
    memory.start()
    try:
        r = board.run(update(board, "-local", DISK_PK, "all"), timeout=600)
    finally:
        memory.stop.set()
        memory.join()
    refusal = re.search(r"package (\S+) is (\d+) bytes, more than a package for this board can have \((\d+)\)",
                        r.stdout)
    assert refusal and refusal.groups() == (path, str(size), str(limit)), r.output
    assert r.reboot and "nothing was written to flash\nUpdate failed. System reboot soon..." in r.stdout, r.output
    assert memory.fall < 48 * 1024 and memory.growth < 48 * 1024, (memory.fall, memory.growth)
    assert board.file(PKG) is None
    assert_erased(board, "kernel", "program", "ActiveX")


@pytest.mark.parametrize("knob,ok", [("once", True), ("always", False)])
def test_a_write_that_left_other_bytes_is_caught_by_the_read_back(board, knob, ok):
    ready_board(board)
    kernel = part(board, "kernel")
    board.set_bad_blocks([(kernel.index, 0)])  # the read-back skips it as the writer does
    imgs = images("kernel", "program", "web")
    build_package(LOCAL_PKG, imgs)
    board.conf("nandwrite_corrupt", knob)
    r, _ = watched_run(board, update(board, "-local", PK, "all"))
    assert r.reboot, r.output
    out = r.stdout
    kernel_writes = [l for l in board.tool_log("nandwrite") if kernel.dev + " " in l + " "]
    flash = board.read_partition(kernel.index)[kernel.erasesize:kernel.erasesize + len(imgs["kernel"])]
    if ok:
        assert "NAND flash read back failed[0]: /dev/mtd4 does not hold the checked image.\n" in out
        assert "NAND flash read back failed[1]" not in out
        # the bytes decided, compared with the sealed copy the check read
        assert b"bytes as checked, compared with the checked copy" in (board.file(LOG) or b"")
        assert len(kernel_writes) == 2
        assert flash == imgs["kernel"]
        assert_written(board, {"program": imgs["program"], "web": imgs["web"]})
        assert "Update success. System reboot now..." in out
        assert board.file(RECORD) is not None
        assert board.file("/board/conf/nandwrite_corrupt") is None
    else:
        assert [l for l in out.splitlines() if "read back failed[" in l] == [
            "NAND flash read back failed[%d]: /dev/mtd4 does not hold the checked image." % n for n in range(10)]
        assert "NAND flash write final failed." in out
        assert "update All.bin failed! ulRet=-1" in out and "Update failed. System reboot soon..." in out
        assert len(kernel_writes) == 10
        assert flash[0] == imgs["kernel"][0] ^ 0x01  # left as the last write left it
        assert board.file(RECORD) is None
        assert os.path.exists(LOCAL_PKG)


# The other user's side, as uid 65534 with /tmp 1777: its own package renamed
# over the tool's name again and again until the run is over.
NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
USER_DIR = "/tmp/user"
RENAMER = r"""
import errno, os, sys, time
d, refused, tries = sys.argv[1], 0, 0
evil = open(d + "/Program.bin", "rb").read()
while not os.path.exists(d + "/stop"):
    with open(d + "/next", "wb") as f:
        f.write(evil)
    tries += 1
    try:
        os.rename(d + "/next", "/tmp/Program.bin")
    except OSError as e:
        refused += e.errno == errno.EPERM  # root's file stood at the name
    time.sleep(0.005)
open(d + "/result", "w").write("%d %d" % (tries, refused))
"""


@pytest.mark.parametrize("planted", ["file", "link"])
def test_another_users_package_at_the_download_name_never_reaches_flash(board, guarded, planted):
    ready_board(board)
    os.chmod("/tmp", 0o1777)
    imgs = images("kernel", "program", "web")
    build_package("/tmp/srv/Program.bin", imgs)
    board.start_servers(tftp="/tmp/srv")
    os.makedirs(USER_DIR, mode=0o777, exist_ok=True)
    os.chmod(USER_DIR, 0o777)
    theirs = {n: bytes(b ^ 0x5A for b in d) for n, d in imgs.items()}
    build_package(USER_DIR + "/Program.bin", theirs)
    with open(USER_DIR + "/renamer.py", "w") as f:
        f.write(RENAMER)
    for p in os.listdir(USER_DIR):
        os.chown(os.path.join(USER_DIR, p), 65534, 65534)
    target = USER_DIR + "/target"
    nobody = lambda *argv: subprocess.run(NOBODY + list(argv), check=True)
    # planted before the run, by the user: its package, or a link to a file of its own
    nobody("/bin/sh", "-c", "echo mine > %s" % target)
    if planted == "file":
        nobody("/bin/cp", USER_DIR + "/Program.bin", PKG)
        nobody("/bin/chmod", "666", PKG)
    else:
        nobody("/bin/ln", "-s", target, PKG)
    renamer = subprocess.Popen(NOBODY + ["python3", USER_DIR + "/renamer.py", USER_DIR])
    try:
        r, _ = watched_run(board, update(board, "-tftp", "127.0.0.1", "all"))
    finally:
        open(USER_DIR + "/stop", "w").close()
        renamer.wait(timeout=60)
    # before the run and after its clean-up the user renames over its own
    # file; while the tool's file stands there every rename is refused
    tries, refused = map(int, open(USER_DIR + "/result").read().split())
    assert refused > 0, (tries, refused)
    assert r.reboot and "Update success. System reboot now..." in r.stdout, r.output
    assert_written(board, imgs)
    assert open(target).read() == "mine\n"

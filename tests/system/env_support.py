"""Shared helpers of the boot environment tests (no tests here)."""

import os
import random
import struct
import zlib

from fetch_support import make_package, prepare_board, update, tool_env

SMALL = 0x20000
LARGE = 0x80000
PART = LARGE  # both partitions hold 512 KiB
ENV, BACKENV = "env", "backenv"
ENV_DEV, BACKENV_DEV = "/dev/mtd2", "/dev/mtd7"
PK = "/tmp/pk"
STRACE_OUT = "/board/log/strace.out"

NEW_IMAGE = "B1022P15"  # 22.15: 128 KiB seal
OLD_IMAGE = "B1022P14"  # before 22.15: 512 KiB seal
OLD_LOADER = "V157"     # below 58: a 22.15 image needs the re-seal
NEW_LOADER = "V158"
LOADER_SIZE = 20000  # the boot loader the re-seal is made for
# An installation older than every image above, of the line the policy covers:
# a first stage that installs by itself compares versions.
ENV_VERSION_FILE = "PUB:B1022P00\nNEW:B1022P00\nINN:QMDXV300R003B03SP01\nBUILD:2026-12-01 10:00:00\n"


def crc_of(block, n):
    return zlib.crc32(block[4:n]) & 0xFFFFFFFF


def seal(block, n):
    return struct.pack("<I", crc_of(block, n)) + block[4:]


def is_sealed(copy, n):
    return struct.unpack("<I", copy[:4])[0] == crc_of(copy, n)


def make_copy(old_size, seed):
    """A partition image whose first old_size bytes are a sealed environment;
    the bytes after it are not 0xFF, so a larger seal must take them as they are."""
    rnd = random.Random(seed)
    body = bytes(rnd.getrandbits(8) for _ in range(64)) * (PART // 64)
    text = b"bootdelay=1\0baudrate=115200\0"
    block = b"\0\0\0\0" + text + body[4 + len(text):]
    assert len(block) == PART
    return seal(block, old_size)


def prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, primary=None, backup=None, **kw):
    kw.setdefault("version", ENV_VERSION_FILE)
    prepare_board(board, **kw)
    board.set_uboot_rev(rev)
    make_package(PK + "/Program.bin", pub=pub, uboot_size=LOADER_SIZE)
    if primary is not None:
        board.write_partition(ENV, primary)
    if backup is not None:
        board.write_partition(BACKENV, backup)


def reseal_argv(board, injections=()):
    """The first stage of a boot loader installation from a local package
    (no update tool in it), optionally under strace with one injection."""
    words = [board.update, "-local", PK, "uboot", "-wait"]
    if not injections:
        return update(board, *words[1:])
    # Not --seccomp-bpf: a signal injected at a seccomp stop is not delivered.
    argv = tool_env(board) + ["strace", "-f", "-qq", "-e", "signal=none", "-o", STRACE_OUT,
                              "-e", "trace=ioctl,read,write", "-P", ENV_DEV, "-P", BACKENV_DEV]
    for injection in injections:
        argv += ["-e", "inject=" + injection]
    return argv + words


KILLED = 128 + 9


def injected(board, r):
    """Faults strace injected in the run: returned errors are marked in its
    output; a kill shows as the run's status."""
    text = (board.file(STRACE_OUT) or b"").decode(errors="replace")
    return sum(1 for line in text.splitlines() if "(INJECTED" in line) + (1 if r.status == KILLED else 0)


def state_of(copy, old, n):
    """'old' (as before), 'new' (sealed for n over the old data) or 'lost'."""
    if copy == old:
        return "old"
    if copy[4:] == old[4:] and is_sealed(copy, n):
        return "new"
    return "lost"


FAIL = "\nfailed to update back env iRet -1.\n"


def fault_cases():
    # (id, injections, primary after, backup after, messages; None: the run is killed)
    # On a 128 KiB re-seal of copies sealed at 512 KiB. strace counts only the
    # syscalls on the two partitions: reads 1-2 take the copies in, then per
    # copy erase (ioctl), write, read-back.
    return [
        ("cut-before-primary-write", ["write:signal=SIGKILL:when=1"], "lost", "old", None),
        ("cut-before-primary-read-back", ["read:signal=SIGKILL:when=3"], "new", "old", None),
        ("cut-before-backup-erase", ["ioctl:signal=SIGKILL:when=2"], "new", "old", None),
        ("cut-before-backup-write", ["write:signal=SIGKILL:when=2"], "new", "lost", None),
        ("primary-erase-fails", ["ioctl:error=EIO:when=1"], "old", "old",
         ["Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n", "Env old copy still in place\n",
          FAIL]),
        ("primary-write-fails", ["write:error=EIO:when=1"], "old", "old",
         ["Failed to wirte bakenv", "Env old copy written back\n", FAIL]),
        ("primary-read-back-fails", ["read:error=EIO:when=3"], "old", "old",
         ["Env Failed to verify flash\n", "Env old copy written back\n", FAIL]),
        ("backup-write-fails", ["write:error=EIO:when=2"], "new", "old",
         ["Failed to wirte bakenv", "BakEnv old copy written back\n", FAIL]),
        ("primary-write-fails-for-good", ["write:error=EIO:when=1+"], "lost", "old",
         ["Failed to wirte bakenv", "Env Failed to write back the old copy\n", FAIL]),
        ("cut-in-primary-write-back", ["write:error=EIO:when=1", "ioctl:signal=SIGKILL:when=2"], "lost", "old",
         None),
        ("primary-read-fails", ["read:error=EIO:when=1"], "old", "old", ["Env Failed to read flash\n", FAIL]),
        ("backup-read-fails", ["read:error=EIO:when=2"], "old", "old", ["BakEnv Failed to read flash\n", FAIL]),
    ]


# The cases the regular suite runs; the long sweep runs them all.
SUITE_FAULTS = ("cut-before-primary-write", "cut-before-backup-write", "primary-write-fails",
                "backup-write-fails")


def check_fault_case(board, r, case, primary, backup):
    _, _, want_primary, want_backup, messages = case
    assert injected(board, r) >= 1, r.output
    got = (state_of(board.read_partition(ENV), primary, SMALL),
           state_of(board.read_partition(BACKENV), backup, SMALL))
    assert got == (want_primary, want_backup), r.output
    if messages is None:
        assert r.status == KILLED, r.output
        assert "envcrc" not in r.stdout
    else:
        for m in messages:
            assert m in r.stdout, r.output
        assert r.reboot  # a failed run ends with the reboot
        assert "success to update envcrc" not in r.stdout

"""Shared helpers of the boot environment tests (no tests here)."""

import os
import random
import struct
import zlib

from test_fetch_support import make_package, prepare_board, update, tool_env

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
    prepare_board(board, **kw)
    board.set_uboot_rev(rev)
    make_package(PK + "/Program.bin", pub=pub)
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
    for spec in injections:
        argv += ["-e", "inject=" + spec]
    return argv + words


def injected(board):
    text = (board.file(STRACE_OUT) or b"").decode(errors="replace")
    return sum(1 for line in text.splitlines() if "(INJECTED" in line)


def state_of(copy, old, n):
    """'old' (as before), 'new' (sealed for n over the old data) or 'lost'."""
    if copy == old:
        return "old"
    if copy[4:] == old[4:] and is_sealed(copy, n):
        return "new"
    return "lost"

"""Shared helpers of the system tests (no tests here)."""

import hashlib
import json
import os
import random
import re
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MKPACKAGE = os.environ.get("UPDATE_MKPACKAGE") or os.path.join(REPO, "build", "release", "mkpackage")
SERVE = os.path.join(REPO, "board", "servers", "serve.py")

BOARD_TYPE = "NVR-TEST-A1"
COMPAT = "NVR-OTHER-X$" + BOARD_TYPE + "$NVR-OTHER-Y"
INSTALLED_PUB = "B0129P30"
INSTALLED_INNER = "QMDXV300R003B03SP01"
PACKAGE_PUB = "B0129P31"
PACKAGE_INNER = "QMDXV300R003B03SP02"
VERSION_FILE = "PUB:%s\nNEW:%s\nINN:%s\nBUILD:2026-12-01 10:00:00\n" % (INSTALLED_PUB, INSTALLED_PUB, INSTALLED_INNER)

LOG = "/var/log/update.log"
SIG_OFFSET = 1536
SIG_LEN = 512
PKG = "/tmp/Program.bin"
RATE = "/tmp/update_rate.log"
STAT = "/tmp/download_stat.log"
RECORD = "/var/runtime/log/update_record.log"

# "YYYY-MM-DD HH:MM:SS[module line]"
LOG_PREFIX = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[(update|update_comm|update_nvram|ver_cmp) \d+\]")


def pattern(n, seed=1):
    """Deterministic bytes that no two offsets share by accident."""
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest()
        block += 1
    return bytes(out[:n])


def data(n, seed=1):
    return random.Random(seed).randbytes(n)


def put(path, content):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    return path


def part(board, name):
    for p in board.partitions():
        if p.name == name:
            return p
    raise AssertionError("no partition %r in %r" % (name, board.partitions()))


def make_package(path, pub=PACKAGE_PUB, compat=COMPAT, inner=PACKAGE_INNER, key=None, program_size=60000,
                 kernel_size=30000, web_size=20000, corrupt_at=None, uboot_size=0, tool=None):
    """Builds a package with mkpackage (carrying the update tool `tool` when
    given); corrupt_at flips one byte of the data region afterwards."""
    d = os.path.dirname(path)
    os.makedirs(d, exist_ok=True)
    parts = []
    for name, size, seed in (("program", program_size, 2), ("kernel", kernel_size, 3), ("web", web_size, 4),
                             ("uboot", uboot_size, 5)):
        if size:
            p = os.path.join(d, ".%s.img" % name)
            with open(p, "wb") as f:
                f.write(pattern(size, seed))
            parts += ["--" + name, p]
    argv = [MKPACKAGE, "build", "-o", path, "--inner", inner, "--tag", "T1", "--pub", pub, "--compat", compat]
    if key:
        argv += ["--key", key]
    if tool:
        argv += ["--tool", tool]
    subprocess.run(argv + parts, check=True, capture_output=True)
    for name in ("program", "kernel", "web", "uboot"):
        p = os.path.join(d, ".%s.img" % name)
        if os.path.exists(p):
            os.unlink(p)
    return read_package(path, corrupt_at)


def read_package(path, corrupt_at=None):
    """The package's bytes, after flipping the byte at corrupt_at when given."""
    if corrupt_at is not None:
        with open(path, "r+b") as f:
            f.seek(corrupt_at)
            b = f.read(1)
            f.seek(corrupt_at)
            f.write(bytes([b[0] ^ 0x5A]))
    with open(path, "rb") as f:
        return f.read()


def make_keys(d, bits=1024):
    os.makedirs(d, exist_ok=True)
    priv = os.path.join(d, "key.pem")
    pub = os.path.join(d, "pub_key")
    subprocess.run([MKPACKAGE, "keygen", "--bits", str(bits), "--private", priv, "--public", pub],
                   check=True, capture_output=True)
    return priv, pub


# A test that needs another listing of /lib than the board's own puts a
# small ls in front of PATH that answers exactly "ls -l /lib" with it.
BOARD_LS_DIR = "/tmp/boardls"
BOARD_LS_LISTING = os.path.join(BOARD_LS_DIR, "lib.listing")
LOADER = "ld-linux-aarch64.so.1" if os.uname().machine == "aarch64" else "ld-linux-x86-64.so.2"
BOARD_LS = """#!/bin/sh
if [ "$#" = 2 ] && [ "$1" = "-l" ] && [ "$2" = "/lib" ]; then
  cat %s 2>/dev/null
  exit 0
fi
PATH=${PATH#%s:}
exec ls "$@"
""" % (BOARD_LS_LISTING, BOARD_LS_DIR)


def install_board_ls(listing=None, tool=None):
    os.makedirs(BOARD_LS_DIR, exist_ok=True)
    if listing is not None:
        path = os.path.join(BOARD_LS_DIR, "ls")
        with open(path, "w") as f:
            f.write(BOARD_LS)
        os.chmod(path, 0o755)
        with open(BOARD_LS_LISTING, "w") as f:
            f.write(listing)
    # Operators start the tool by its name, as "update".
    if tool and not os.path.lexists(os.path.join(BOARD_LS_DIR, "update")):
        os.symlink(tool, os.path.join(BOARD_LS_DIR, "update"))


def tool_env(board, **extra):
    """argv prefix that runs a command with the test's shims first in PATH."""
    try:
        path = board.env()["PATH"]
    except (AttributeError, KeyError, TypeError):
        path = os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    return ["/usr/bin/env", "PATH=%s:%s" % (BOARD_LS_DIR, path)] + ["%s=%s" % kv for kv in extra.items()]


def prepare_board(board, version=VERSION_FILE, listing=None):
    install_board_ls(listing, board.update)
    board.set_board_type(BOARD_TYPE)
    board.set_uboot_rev("V158")
    if version is not None:
        board.set_version_file(version)


FLASH_DEVICES = ("/dev/mtd0", "/dev/mtd8")  # the whole NAND chip and the NOR device
_fresh = {}


def _digest(dev):
    h = hashlib.sha256()
    with open(dev, "rb", buffering=0) as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                break
            h.update(chunk)
    return h.hexdigest()


def snapshot(board, fresh=False):
    """Digest of everything a refused package must leave alone: flash (boot
    environment included) and nvram. A freshly reset board always reads the
    same, so fresh=True computes that once per session."""
    if fresh and "snap" in _fresh:
        return _fresh["snap"]
    snap = {"flash": {dev: _digest(dev) for dev in FLASH_DEVICES}, "nvram": board.nvram()}
    if fresh:
        _fresh["snap"] = snap
    return snap


def partition_digests(board, fresh=False):
    """Digest of each flash area by name, the whole-device nodes left out:
    which areas a run changed. fresh=True as for snapshot()."""
    if fresh and "parts" in _fresh:
        return _fresh["parts"]
    digests = {p.name: _digest(p.dev) for p in board.partitions() if p.dev not in FLASH_DEVICES}
    if fresh:
        _fresh["parts"] = digests
    return digests


def read_text(board, path):
    data = board.file(path)
    return None if data is None else data.decode(errors="replace")


ANY_PREFIX = re.compile(LOG_PREFIX.pattern[1:])


def log_messages(board):
    """The update log's messages, prefixes stripped. A message without a line
    end runs on into the next one's prefix: split there too."""
    text = read_text(board, LOG) or ""
    out = []
    for line in text.splitlines():
        parts = ANY_PREFIX.split(line)
        # split() also returns the module group of each prefix: drop those
        out.extend(p for i, p in enumerate(parts) if i % 2 == 0 and p)
        if not line:
            out.append(line)
    return out


def in_log(board, text):
    return text in (read_text(board, LOG) or "")


def transplant_signature(src, dst):
    """Gives dst the signature block of src: a valid signature over another
    package's digest, with dst's own CRC intact."""
    with open(src, "rb") as f:
        f.seek(SIG_OFFSET)
        sig = f.read(SIG_LEN)
    with open(dst, "r+b") as f:
        f.seek(SIG_OFFSET)
        f.write(sig)


def server_records(board, proto):
    return [json.loads(line) for line in board.tool_log(proto) if line.strip()]


# Runs a command on a pseudo-terminal, waits for the confirmation prompt and
# types KEYS ("TERM": sends SIGTERM instead); with CLOSE=1 the terminal is
# closed after the keys. Prints what the command wrote, then whether the
# prompt had the terminal raw and whether the attributes came back after it.
PTY_DRIVER = r'''
import os, pty, select, signal, sys, termios, time
keys = os.environ["KEYS"].encode("latin-1").decode("unicode_escape").encode("latin-1")
close = os.environ.get("CLOSE") == "1"
pid, fd = pty.fork()
if pid == 0:
    # the hang-up of a closed terminal would kill the tool before it reads
    # the end of its input; what is tested is how it takes that end
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.execv(sys.argv[1], sys.argv[1:])
before = termios.tcgetattr(fd)
out = b""
def pump(t):
    global out
    end = time.time() + t
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return False
            if not chunk:
                return False
            out += chunk
    return True
deadline = time.time() + 60
# no keys: nothing to answer, the command's output is all there is
while keys and b"please confirm (y/n):" not in out and time.time() < deadline:
    if not pump(0.2):
        break
if keys:
    time.sleep(0.3)
raw = termios.tcgetattr(fd)
if keys == b"TERM":
    os.kill(pid, signal.SIGTERM)
elif keys:
    os.write(fd, keys)
after = None
if close:
    os.close(fd)
else:
    while pump(0.5):
        pass
_, st = os.waitpid(pid, 0)
if not close:
    after = termios.tcgetattr(fd)
sys.stdout.buffer.write(out)
print("\nRAW %d" % (raw[3] & termios.ICANON == 0))
print("RESTORED %d" % (after == before))
sys.exit(os.waitstatus_to_exitcode(st) & 0xff)
'''


def on_a_pty(board, keys, *words, close=False):
    """The tool with these words, run on a pseudo-terminal by PTY_DRIVER."""
    # the run's own mount namespace gets a pseudo-terminal instance
    script = ('mkdir -p /dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts && '
              'mount --bind /dev/pts/ptmx /dev/ptmx && exec /usr/bin/python3 -c "$DRIVER" "$@"')
    return tool_env(board, KEYS=keys, CLOSE="1" if close else "0", DRIVER=PTY_DRIVER) + [
        "/bin/sh", "-c", script, "sh", board.update] + list(words)


# The tool built with the system tests' short limits (scripts/build, and
# scripts/build --arch arm64 for the AArch64 board); these are its settings.
KNOBS_BUILD = "arm64-knobs" if os.uname().machine == "aarch64" else "knobs"
KNOBS_UPDATE = os.path.join(REPO, "build", KNOBS_BUILD, "update")
KNOBS_WATCH_POLLS = 20
KNOBS_MAX_BYTES = 8 << 20
KNOBS_FLOOR_BPS = 256
KNOBS_WINDOW_S = 5


def use_knobs_build(board):
    """Puts the short-limits build in the place of the tool under test until
    the next reset."""
    if not os.path.exists(KNOBS_UPDATE):
        pytest.skip("build/%s/update not built (scripts/build%s)"
                    % (KNOBS_BUILD, " --arch arm64" if KNOBS_BUILD == "arm64-knobs" else ""))
    shutil.copy2(KNOBS_UPDATE, board.update)


def update(board, *words):
    return tool_env(board) + [board.update] + list(words)


def index_in_order(lines, wanted):
    """Positions of the wanted messages, each found after the previous one."""
    pos = []
    start = 0
    for w in wanted:
        for i in range(start, len(lines)):
            if w in lines[i]:
                pos.append(i)
                start = i + 1
                break
        else:
            raise AssertionError("%r not found in order after line %d:\n%s" % (w, start, "\n".join(lines)))
    return pos

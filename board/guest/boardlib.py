"""Guest side of the emulated board: per-test reset, board
options, flash access and running a command under the board init.

Runs inside the VM only (it loads modules, mounts and empties /tmp and /var).
"""
import collections
import ctypes
import fcntl
import os
import shutil
import signal
import struct
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build", "board")
UPDATE_BUILT = os.path.join(REPO, "build", "release", "update")
# Unit tests that need the board's devices run on the board (sanitizer build).
UNIT_BUILD = "asan"
# The AArch64 board has a kernel and board init of its own, and runs the
# AArch64 build of the tool and of the unit tests.
if os.uname().machine == "aarch64":
    BUILD = os.path.join(BUILD, "arm64")
    UPDATE_BUILT = os.path.join(REPO, "build", "arm64", "update")
    UNIT_BUILD = "arm64"
UNIT_TESTS = os.path.join(REPO, "build", UNIT_BUILD, "tests", "unit", "unit_tests")
UNIT_TESTS_MISSING = "unit tests not built (scripts/build %s)" % (
    "--arch arm64" if UNIT_BUILD == "arm64" else "--sanitize")
KROOT = os.path.join(BUILD, "kernel", "root")
BOARDINIT = os.path.join(BUILD, "boardinit")
ROOTFS = os.path.join(REPO, "board", "rootfs")
# The flash tools, built by board/setup from board/guest/boardtools.c.
BOARD_TOOLS = os.path.join(BUILD, "tools")
SERVE = os.path.join(REPO, "board", "servers", "serve.py")
FLASH_AREAS = os.path.join(REPO, "board", "guest", "flash_areas")
DEVCAP = "/var/devcap/devcap.xml"
# The tests run the tool from a short path of the board's, wherever the
# checkout lies: the tool reads its own path into a 64-byte buffer.
UPDATE = "/board/tool/update"

STATE = "/board/state"
CONF = "/board/conf"
LOG = "/board/log"
BIN = "/board/bin"
SIM = "/proc/board_sim"
# The harness's own copies: busybox cp -a does not replace a link that is
# already in place (the rootfs' service links, at every reset).
HOST_CP = "/usr/bin/cp"
PATH = BIN + ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin"

VAR_DIRS = ("log", "runtime/log", "devcap", "fs_disk")  # as on a recorder

NAND_BLOCK = 0x20000
NAND_BLOCKS = 1024
NOR_KIB = 8192
NOR_ERASE_KIB = 64
NOR_DEV = "/dev/mtd8"

MEMGETINFO = 0x80204D01
MEMERASE = 0x40084D02
MEMGETBADBLOCK = 0x40084D0B

Partition = collections.namedtuple("Partition", "index name size erasesize dev")
Result = collections.namedtuple("Result", "status stdout stderr output reboot reboot_how reset_hook timed_out")


def sh(*argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and r.returncode:
        raise RuntimeError("%s: status %d: %s" % (" ".join(argv), r.returncode,
                                                 r.stdout.decode(errors="replace").strip()))
    return r


def modprobe(*args):
    sh("modprobe", "-d", KROOT, *args)


def write_text(path, text, mode="w"):
    with open(path, mode) as f:
        f.write(text)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def empty_dir(path):
    if not os.path.isdir(path):
        os.makedirs(path, exist_ok=True)
        return
    for name in os.listdir(path):
        p = os.path.join(path, name)
        if REPO == p or REPO.startswith(p + "/"):
            continue  # the checkout itself, shown again by the board's init
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p, ignore_errors=True)
        else:
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass


def flash_areas():
    """[(name, offset, size, optional)] of the board's named logo areas."""
    out = []
    with open(FLASH_AREAS) as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                out.append((words[0], int(words[1], 0), int(words[2], 0), words[3:] == ["optional"]))
    return out


def credential():
    """The build's default ftp credential, as configured for build/release."""
    for cache in (os.path.join(REPO, "build", "release", "CMakeCache.txt"),):
        try:
            for line in open(cache):
                if line.startswith("UPDATE_DEFAULT_CREDENTIAL:"):
                    return line.split("=", 1)[1].strip()
        except OSError:
            pass
    for line in open(os.path.join(REPO, "CMakeLists.txt")):
        if "UPDATE_DEFAULT_CREDENTIAL" in line and line.strip().startswith("set("):
            return line.split('"')[1]
    raise RuntimeError("no default credential configured")


class Board:
    """One emulated board; reset() gives a fresh one."""

    def __init__(self):
        # The boot loaded the flash without bad blocks.
        self.bad_blocks = []
        self.loaded_bad = []
        self.mounts = []
        self.servers = None
        self.nor_dev = NOR_DEV
        self.custom_logo_area = False
        self.update = UPDATE
        self._cred = None

    # ---- flash ----

    def _load_flash(self):
        # The module options live in /etc/modprobe.d/board.conf (written at boot).
        args = []
        if self.bad_blocks:
            args.append("badblocks=" + ",".join(str(b) for b in sorted(set(self.bad_blocks))))
        modprobe("nandsim", *args)
        modprobe("mtdram")
        for i in range(9):
            if not self._wait_dev("/dev/mtd%d" % i):
                raise RuntimeError("/dev/mtd%d did not appear" % i)
        self.loaded_bad = sorted(set(self.bad_blocks))
        self._set_areas()

    def _set_areas(self):
        """The logo areas as partitions of the NOR device: the default ones,
        and the optional ones only while asked for."""
        want = {name: (off, size) for name, off, size, optional in flash_areas()
                if not optional or self.custom_logo_area}
        have = {p.name: p.index for p in self.partitions() if p.index > int(NOR_DEV[len("/dev/mtd"):])}
        for name, index in have.items():
            if name not in want:
                sh("mtdpart", "del", NOR_DEV, str(index))
        for name, (off, size) in want.items():
            if name not in have:
                sh("mtdpart", "add", NOR_DEV, name, str(off), str(size))
                if not self._wait_dev("/dev/mtd%d" % self._part(name).index):
                    raise RuntimeError("flash area %s has no device" % name)

    @staticmethod
    def _wait_dev(path):
        for _ in range(200):
            if os.path.exists(path):
                return True
            time.sleep(0.01)
        return False

    def _unload_flash(self):
        sh("modprobe", "-d", KROOT, "-r", "mtdram", check=False)
        sh("modprobe", "-d", KROOT, "-r", "nandsim", check=False)

    def chip_bad_blocks(self):
        fd = os.open("/dev/mtd0", os.O_RDONLY)
        try:
            return [b for b in range(NAND_BLOCKS) if _getbad(fd, b * NAND_BLOCK)]
        finally:
            os.close(fd)

    def erase_flash(self):
        """Erased flash with the configured bad blocks; reloads the chip only
        when its bad blocks differ (a run may have marked more)."""
        if self.loaded_bad != sorted(set(self.bad_blocks)) or self.chip_bad_blocks() != self.loaded_bad:
            self.reload_flash()
            return
        fd = os.open("/dev/mtd0", os.O_RDWR)
        try:
            start = 0
            for stop in self.loaded_bad + [NAND_BLOCKS]:
                if stop > start:
                    fcntl.ioctl(fd, MEMERASE, struct.pack("=II", start * NAND_BLOCK, (stop - start) * NAND_BLOCK))
                start = stop + 1
        finally:
            os.close(fd)
        fd = os.open(NOR_DEV, os.O_RDWR)
        try:
            fcntl.ioctl(fd, MEMERASE, struct.pack("=II", 0, NOR_KIB * 1024))
        finally:
            os.close(fd)

    def reload_flash(self):
        self._unload_flash()
        self._load_flash()

    # ---- reset ----

    def reset(self):
        self.stop_servers()
        os.makedirs(os.path.dirname(UPDATE), exist_ok=True)
        shutil.copy2(UPDATE_BUILT, UPDATE)
        for m in reversed(self.mounts):
            sh("umount", "-l", m, check=False)
        self.mounts = []
        self.bad_blocks = []
        self.erase_flash()
        self.custom_logo_area = False
        self._set_areas()
        for d in ("/tmp", "/program", STATE, CONF, LOG, "/board/mnt/root"):
            empty_dir(d)
        empty_dir("/var")
        for d in VAR_DIRS:
            os.makedirs(os.path.join("/var", d), exist_ok=True)
        for f in ("/.pub_key", "/.version"):
            try:
                os.unlink(f)
            except FileNotFoundError:
                pass
        write_text(os.path.join(SIM, "reset"), "1\n")
        if os.path.isdir(ROOTFS):
            sh(HOST_CP, "-a", ROOTFS + "/.", "/")
            # The directory's own notes are not part of the board.
            if os.path.exists(os.path.join(ROOTFS, "README.md")):
                os.unlink("/README.md")
        sh(HOST_CP, "-a", BOARD_TOOLS + "/.", "/")

    def power_cycle(self):
        """A reboot after a power loss: the flash, nvram and the kernel files
        (board type, boot loader revision) stay; /tmp, /var and /program
        start empty and the root comes back as the board's."""
        self.stop_servers()
        for d in ("/tmp", "/program"):
            empty_dir(d)
        empty_dir("/var")
        for d in VAR_DIRS:
            os.makedirs(os.path.join("/var", d), exist_ok=True)
        if os.path.isdir(ROOTFS):
            sh(HOST_CP, "-a", ROOTFS + "/.", "/")
            if os.path.exists(os.path.join(ROOTFS, "README.md")):
                os.unlink("/README.md")

    # ---- board options ----

    def set_board_type(self, text):
        write_text("/proc/board_type", text if text.endswith("\n") else text + "\n")

    def set_uboot_rev(self, text):
        write_text("/proc/uboot_rev", text if text.endswith("\n") else text + "\n")

    def set_env(self, lines):
        write_text("/proc/env", "".join(l + "\n" for l in lines))

    def set_version_file(self, text, path="/program/.version"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_text(path, text, "wb" if isinstance(text, bytes) else "w")

    def set_pub_key(self, data):
        write_text("/.pub_key", data, "wb" if isinstance(data, bytes) else "w")

    def set_cmdline(self, words):
        if not isinstance(words, str):
            words = " ".join(words)
        write_text(os.path.join(STATE, "cmdline"), words + "\n")

    def set_mounts(self, *kinds):
        for kind in kinds:
            if kind == "root-yaffs2":
                self._mount("yaffs2", "/dev/root", "/board/mnt/root")
            elif kind == "runtime-yaffs2":
                self._mount("yaffs2", "/dev/mtdblock3", "/var/runtime")
            elif kind == "runtime-ubi":
                self._mount("tmpfs", "ubi1_0", "/var/runtime")
            else:
                raise ValueError("unknown mount kind %r" % kind)

    def _mount(self, fstype, source, target):
        os.makedirs(target, exist_ok=True)
        sh("mount", "-t", fstype, source, target)
        self.mounts.append(target)

    def set_bad_blocks(self, blocks):
        chip = []
        parts = {p.index: p for p in self.partitions()}
        names = {p.name: p for p in parts.values()}
        for b in blocks:
            if isinstance(b, (tuple, list)):
                part, blk = b
                p = names[part] if isinstance(part, str) else parts[part]
                chip.append(self._part_offset(p.index) // NAND_BLOCK + blk)
            else:
                chip.append(int(b))
        for c in chip:
            if not 0 <= c < NAND_BLOCKS:
                raise ValueError("bad block %d outside the chip" % c)
        self.bad_blocks = chip
        self.reload_flash()

    def set_custom_logo_area(self, present=True):
        """Gives the flash a "customlogo.gz" area (or takes it away)."""
        self.custom_logo_area = present
        self._set_areas()

    def set_devcap(self, text):
        """The device capability file (absent after every reset)."""
        write_text(DEVCAP, text, "wb" if isinstance(text, bytes) else "w")

    def conf(self, knob, value):
        write_text(os.path.join(CONF, knob), str(value))

    def tool_log(self, tool):
        data = read_bytes(os.path.join(LOG, tool + ".log"))
        return data.decode(errors="replace").splitlines() if data else []

    def file(self, path):
        return read_bytes(path)

    @property
    def credential(self):
        if self._cred is None:
            self._cred = credential()
        return self._cred

    # ---- kernel files ----

    def rmc_writes(self):
        return read_bytes("/proc/rmc/test").decode(errors="replace")

    def nvram(self):
        raw = read_bytes(os.path.join(SIM, "nvram")) or b""
        fields = raw.split(b"\0")
        return {fields[i].decode(): fields[i + 1].decode(errors="replace")
                for i in range(0, len(fields) - 1, 2)}

    def set_nvram(self, name, value):
        rec = bytearray(5184)
        n = name.encode()[:63]
        rec[:len(n)] = n
        v = value.encode()[:5120]
        rec[64:64 + len(v)] = v
        fd = os.open("/dev/hal_nvram", os.O_RDWR)
        try:
            fcntl.ioctl(fd, 0x40615, rec)
        finally:
            os.close(fd)

    def nvram_fail(self, op, count=1000000):
        write_text(os.path.join(SIM, "nvram_fail"), "%s %d\n" % (op, count))

    # ---- flash ----

    def partitions(self):
        out = []
        with open("/proc/mtd") as f:
            next(f)
            for line in f:
                dev, size, erase, name = line.split(None, 3)
                idx = int(dev.rstrip(":")[3:])
                out.append(Partition(idx, name.strip().strip('"'), int(size, 16), int(erase, 16),
                                     "/dev/mtd%d" % idx))
        return out

    def _part(self, part):
        for p in self.partitions():
            if p.index == part or p.name == part:
                return p
        raise KeyError(part)

    @staticmethod
    def _part_offset(index):
        with open("/sys/class/mtd/mtd%d/offset" % index) as f:
            return int(f.read())

    @staticmethod
    def mtd_info(dev):
        fd = os.open(dev, os.O_RDONLY)
        try:
            buf = fcntl.ioctl(fd, MEMGETINFO, bytes(32))
        finally:
            os.close(fd)
        typ, flags, size, erasesize, writesize, oobsize = struct.unpack("=BxxxIIIII", buf[:24])
        return dict(type=typ, flags=flags, size=size, erasesize=erasesize, writesize=writesize,
                    oobsize=oobsize)

    @staticmethod
    def is_bad(fd, offset):
        return _getbad(fd, offset)

    def write_partition(self, part, data):
        p = self._part(part)
        info = self.mtd_info(p.dev)
        page = info["writesize"] or 1
        fd = os.open(p.dev, os.O_RDWR)
        try:
            pos = 0
            for off in range(0, p.size, p.erasesize):
                if _getbad(fd, off):
                    continue
                fcntl.ioctl(fd, MEMERASE, struct.pack("=II", off, p.erasesize))
                if pos >= len(data):
                    continue
                chunk = data[pos:pos + p.erasesize]
                pos += len(chunk)
                if len(chunk) % page:
                    chunk += b"\xff" * (page - len(chunk) % page)
                os.pwrite(fd, chunk, off)
            if pos < len(data):
                raise ValueError("image of %d bytes does not fit %s" % (len(data), p.dev))
        finally:
            os.close(fd)

    def read_partition(self, part):
        p = self._part(part)
        fd = os.open(p.dev, os.O_RDONLY)
        try:
            out = bytearray()
            for off in range(0, p.size, p.erasesize):
                if _getbad(fd, off):
                    out += b"\xff" * p.erasesize
                else:
                    out += os.pread(fd, p.erasesize, off)
            return bytes(out)
        finally:
            os.close(fd)

    # ---- servers ----

    def start_servers(self, tftp=None, ftp=None, http=None, timeout=300):
        self.stop_servers()
        argv = ["/usr/bin/python3", SERVE]
        for opt, d in (("--tftp", tftp), ("--ftp", ftp), ("--http", http)):
            if d is not None:
                argv += [opt, os.path.abspath(d)]
        ready = os.path.join(LOG, "servers.ready")
        argv += ["--ftp-user", self.credential, "--ftp-password", self.credential, "--ready", ready]
        out = open(os.path.join(LOG, "servers.out"), "ab")
        self.servers = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                        start_new_session=True, env=self.env())
        out.close()
        # ready or gone; the deadline only keeps a hung start from holding the
        # suite (a loaded host may take long to start Python)
        deadline = time.time() + timeout
        while not os.path.exists(ready):
            if self.servers.poll() is not None or time.time() > deadline:
                log = read_bytes(os.path.join(LOG, "servers.out")) or b""
                self.stop_servers()
                raise RuntimeError("servers did not start:\n" + log.decode(errors="replace"))
            time.sleep(0.05)

    def stop_servers(self):
        if self.servers is None:
            return
        try:
            os.killpg(self.servers.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.servers.wait()
        self.servers = None

    # ---- running ----

    @staticmethod
    def env():
        return {"PATH": PATH, "HOME": "/root", "TERM": "dumb", "LANG": "C", "USER": "root",
                "SHELL": "/bin/sh"}

    def run(self, cmd, timeout=120, stdin=None, stdout_path=None, stderr_path=None, reboot_grace=0):
        if isinstance(cmd, str):
            cmd = ["/bin/sh", "-c", cmd]
        for f in ("status", "reboot", "timeout", "grace", "past_reboot"):
            try:
                os.unlink(os.path.join(STATE, f))
            except FileNotFoundError:
                pass
        if reboot_grace:
            # As under board/run: the command's own end after a reboot request.
            write_text(os.path.join(STATE, "grace"), "%d\n" % reboot_grace)
        rmc_before = len(read_bytes("/proc/rmc/test") or b"")
        out_path = stdout_path or os.path.join(STATE, "stdout")
        err_path = stderr_path or os.path.join(STATE, "stderr")
        if isinstance(stdin, str):
            stdin = stdin.encode()
        in_path = os.path.join(STATE, "stdin")
        write_text(in_path, stdin or b"", "wb")
        with open(in_path, "rb") as fin, open(out_path, "wb") as fout, open(err_path, "wb") as ferr:
            rc = subprocess.run([BOARDINIT, STATE, str(int(timeout)), "--"] + list(cmd),
                                stdin=fin, stdout=fout, stderr=ferr, env=self.env(), cwd="/").returncode
        if rc == 125:
            raise RuntimeError("board init failed: " + (read_bytes(err_path) or b"").decode(errors="replace"))
        how = (read_bytes(os.path.join(STATE, "reboot")) or b"").decode().strip() or None
        timed_out = os.path.exists(os.path.join(STATE, "timeout"))
        status_text = (read_bytes(os.path.join(STATE, "status")) or b"").decode().strip()
        if how:
            status = int(status_text) if reboot_grace and status_text else 0
        elif status_text:
            status = int(status_text)
        else:
            status = 124 if timed_out else 125
        rmc = read_bytes("/proc/rmc/test") or b""
        out = read_bytes(out_path) or b""
        err = read_bytes(err_path) or b""
        return Result(status, out.decode(errors="replace"), err.decode(errors="replace"),
                      (out + err).decode(errors="replace"), how is not None, how,
                      b"r" in rmc[rmc_before:], timed_out)


_LIBC = ctypes.CDLL(None, use_errno=True)


def ioctl_result(fd, request, arg):
    """ioctl(2) with a pointer argument, returning the call's own result."""
    r = _LIBC.ioctl(fd, ctypes.c_ulong(request), arg)
    if r < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return r


def _getbad(fd, offset):
    """MEMGETBADBLOCK: the ioctl's result is 1 for a bad block, 0 for a good one."""
    off = ctypes.c_longlong(offset)
    return ioctl_result(fd, MEMGETBADBLOCK, ctypes.byref(off)) > 0

"""The emulated board's own flash tools.

One module behind small wrapper scripts (/usr/sbin/nandwrite, ...). Each run
appends its command line to /board/log/<tool>.log (words joined by single
blanks) and honours /board/conf/<tool>_fail_count: while that counter is
above zero, a run fails with /board/conf/<tool>_fail_status (default 1)
before touching anything, and the counter goes down by one.
/board/conf/nandwrite_corrupt ("once" or "always") makes nandwrite write
the first byte of the range XOR 0x01 and still succeed; "once" removes the
knob after that run. The service
tools mt and pg_ctl are busybox sh scripts with the same knobs
(boardtools.sh).
"""

import ctypes
import errno
import fcntl
import os
import struct
import sys

CONF_DIR = os.environ.get("BOARD_CONF_DIR", "/board/conf")
LOG_DIR = os.environ.get("BOARD_LOG_DIR", "/board/log")
PROC_MTD = "/proc/mtd"
BOOT_PARTITION = "uboot"
EMMC_IMAGE = "mmcblk0.img"

# <mtd/mtd-abi.h>
MEMGETINFO = 0x80204D01        # _IOR('M', 1, struct mtd_info_user)
MEMERASE = 0x40084D02          # _IOW('M', 2, struct erase_info_user)
MEMGETBADBLOCK = 0x40084D0B    # _IOW('M', 11, __kernel_loff_t)
MTD_INFO_FMT = "=B3xIIIIIQ"    # type, flags, size, erasesize, writesize, oobsize

LIBC = ctypes.CDLL(None, use_errno=True)


class ToolError(Exception):
    """A failure the tool reports with a message and a non-zero status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


# ------------------------------------------------------------ knobs/log --

def record(tool, argv):
    try:
        os.makedirs(LOG_DIR, exist_ok=True)
        with open(os.path.join(LOG_DIR, tool + ".log"), "a") as f:
            f.write(" ".join(argv) + "\n")
    except OSError as e:
        print("%s: cannot record command line: %s" % (tool, e), file=sys.stderr)


def injected_failure(tool):
    """Status of an injected failure for this run, or None."""
    path = os.path.join(CONF_DIR, tool + "_fail_count")
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError:
        return None
    with os.fdopen(fd, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        text = f.read().strip()
        try:
            left = int(text or "0")
        except ValueError:
            raise ToolError("bad knob %s: %r" % (path, text), 2)
        if left <= 0:
            return None
        f.seek(0)
        f.truncate()
        f.write("%d\n" % (left - 1))
    status = 1
    try:
        with open(os.path.join(CONF_DIR, tool + "_fail_status")) as f:
            status = int(f.read().strip())
    except (OSError, ValueError):
        pass
    return status


def corrupt_knob(tool):
    """The path of the corruption knob when this run is to corrupt, and
    whether the knob is to be removed afterwards; (None, False) otherwise."""
    path = os.path.join(CONF_DIR, tool + "_corrupt")
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return None, False
    if text not in ("once", "always"):
        raise ToolError("bad knob %s: %r" % (path, text), 2)
    return path, text == "once"


# ------------------------------------------------------------------ MTD --

def mtd_partitions():
    """[(device, size, erasesize, name)] from /proc/mtd."""
    parts = []
    with open(PROC_MTD) as f:
        for line in f:
            fields = line.split(None, 3)
            if len(fields) < 4 or not fields[0].startswith("mtd"):
                continue
            name = fields[3].strip()
            if len(name) >= 2 and name[0] == '"' and name[-1] == '"':
                name = name[1:-1]
            parts.append(("/dev/" + fields[0].rstrip(":"),
                          int(fields[1], 16), int(fields[2], 16), name))
    return parts


def partition_by_name(name):
    for dev, _, _, pname in mtd_partitions():
        if pname == name:
            return dev
    return None


class Mtd:
    """One MTD character device, written the way NAND must be written."""

    def __init__(self, dev):
        self.dev = dev
        try:
            self.fd = os.open(dev, os.O_RDWR)
        except OSError as e:
            raise ToolError("%s: %s" % (dev, e.strerror))
        try:
            buf = bytearray(struct.calcsize(MTD_INFO_FMT))
            fcntl.ioctl(self.fd, MEMGETINFO, buf, True)
        except OSError as e:
            os.close(self.fd)
            raise ToolError("%s: not an MTD device (%s)" % (dev, e.strerror))
        (self.type, self.flags, self.size, self.erasesize,
         self.writesize, self.oobsize, _) = struct.unpack(MTD_INFO_FMT, buf)
        # NOR reports single-byte writes; write it in modest chunks instead.
        self.page = self.writesize if self.writesize > 1 else min(4096, self.erasesize)

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def is_bad(self, offset):
        # The answer is the ioctl's return value, which fcntl.ioctl drops.
        loff = ctypes.c_longlong(offset)
        ret = LIBC.ioctl(self.fd, ctypes.c_ulong(MEMGETBADBLOCK), ctypes.byref(loff))
        if ret < 0:
            err = ctypes.get_errno()
            if err == errno.EOPNOTSUPP:
                return False
            raise ToolError("%s: bad block query at 0x%x: %s"
                            % (self.dev, offset, os.strerror(err)))
        return ret > 0

    def good_blocks(self):
        return [off for off in range(0, self.size, self.erasesize)
                if not self.is_bad(off)]

    def erase_block(self, offset):
        try:
            fcntl.ioctl(self.fd, MEMERASE, struct.pack("=II", offset, self.erasesize))
        except OSError as e:
            raise ToolError("%s: erase of block at 0x%x failed: %s"
                            % (self.dev, offset, e.strerror))

    def write_blocks(self, source, length, blocks, corrupt=False):
        """Write length bytes from source into the given blocks, page by page.

        The last page is padded with 0xFF. Each block is read back: NAND only
        clears bits, so data written over a block that was not erased shows
        up here instead of being reported as written. corrupt alters the
        first byte (XOR 0x01) before both the write and that comparison, as
        a faulty writer would.
        """
        left = length
        for off in blocks:
            if left <= 0:
                break
            chunk = source.read(min(left, self.erasesize))
            if len(chunk) != min(left, self.erasesize):
                raise ToolError("short read from input file")
            first = left == length
            left -= len(chunk)
            pages = -(-len(chunk) // self.page) * self.page
            data = chunk + b"\xff" * (pages - len(chunk))
            if corrupt and first:
                data = bytes([data[0] ^ 0x01]) + data[1:]
            for p in range(0, pages, self.page):
                try:
                    n = os.pwrite(self.fd, data[p:p + self.page], off + p)
                except OSError as e:
                    raise ToolError("%s: write at 0x%x failed: %s"
                                    % (self.dev, off + p, e.strerror))
                if n != self.page:
                    raise ToolError("%s: short write at 0x%x" % (self.dev, off + p))
            try:
                back = os.pread(self.fd, pages, off)
            except OSError as e:
                raise ToolError("%s: read-back at 0x%x failed: %s"
                                % (self.dev, off, e.strerror))
            if back != data:
                bad = next(i for i in range(pages) if back[i:i + 1] != data[i:i + 1])
                raise ToolError("%s: verify failed at 0x%x (block not erased?)"
                                % (self.dev, off + bad))

    def blocks_for(self, length):
        """The good blocks that will take length bytes from offset 0."""
        need = -(-length // self.erasesize)
        good = self.good_blocks()
        if need > len(good):
            raise ToolError("%s: %d bytes do not fit: %d good blocks of %d bytes"
                            % (self.dev, length, len(good), self.erasesize))
        return good[:need]


def open_range(path, offset, length):
    try:
        f = open(path, "rb")
    except OSError as e:
        raise ToolError("%s: %s" % (path, e.strerror))
    size = os.fstat(f.fileno()).st_size
    if offset + length > size:
        f.close()
        raise ToolError("%s: range %d+%d beyond end of file (%d bytes)"
                        % (path, offset, length, size))
    f.seek(offset)
    return f


def number(text, what):
    try:
        value = int(text, 0)
    except ValueError:
        raise ToolError("bad %s: %r" % (what, text), 2)
    if value < 0:
        raise ToolError("bad %s: %r" % (what, text), 2)
    return value


# ---------------------------------------------------------------- tools --

def nandwrite(argv, boot=False):
    usage = ("usage: %s -g OFFSET -l LENGTH -m FILE" % os.path.basename(argv[0])
             if boot else
             "usage: %s (-o|-p) DEVICE -g OFFSET -l LENGTH -m FILE"
             % os.path.basename(argv[0]))
    opts = {}
    args = argv[1:]
    allowed = "glm" if boot else "opglm"
    while args:
        word = args.pop(0)
        if len(word) != 2 or word[0] != "-" or word[1] not in allowed or not args:
            raise ToolError(usage, 2)
        if word[1] in opts or (word[1] in "op" and ("o" in opts or "p" in opts)):
            raise ToolError(usage, 2)
        opts[word[1]] = args.pop(0)
    if not all(k in opts for k in "glm"):
        raise ToolError(usage, 2)
    if boot:
        dev = partition_by_name(BOOT_PARTITION)
        if dev is None:
            raise ToolError("no \"%s\" partition in %s" % (BOOT_PARTITION, PROC_MTD))
    else:
        dev = opts.get("o") or opts.get("p")
        if dev is None:
            raise ToolError(usage, 2)
    offset = number(opts["g"], "offset")
    length = number(opts["l"], "length")
    knob, once = (None, False) if boot else corrupt_knob("nandwrite")
    with open_range(opts["m"], offset, length) as src, Mtd(dev) as mtd:
        blocks = mtd.blocks_for(length)
        mtd.write_blocks(src, length, blocks, corrupt=knob is not None and length > 0)
    if once:
        try:
            os.unlink(knob)
        except OSError:
            pass
    return 0


def flash_tool(argv):
    if len(argv) != 3 or argv[1] != "w":
        raise ToolError("usage: flash_tool w FILE", 2)
    path = argv[2]
    name = os.path.basename(path)
    dev = partition_by_name(name)
    if dev is None:
        raise ToolError("no flash area named \"%s\"" % name)
    try:
        length = os.path.getsize(path)
    except OSError as e:
        raise ToolError("%s: %s" % (path, e.strerror))
    with open_range(path, 0, length) as src, Mtd(dev) as mtd:
        good = mtd.good_blocks()
        blocks = mtd.blocks_for(length)
        for off in good:
            mtd.erase_block(off)
        mtd.write_blocks(src, length, blocks)
    return 0


def mmcwrite(argv):
    args = argv[1:]
    usage = "usage: mmcwrite FILE [ext4] OFFSET LENGTH FLASH_OFFSET SIZE"
    if len(args) == 6 and args[1] == "ext4":
        del args[1]
    if len(args) != 5:
        raise ToolError(usage, 2)
    path = args[0]
    offset, length, flash_offset, size = (
        number(a, w) for a, w in zip(args[1:], ("offset", "length",
                                                 "flash offset", "size")))
    if length > size:
        raise ToolError("%d bytes do not fit a partition of %d" % (length, size))
    image = os.path.join(LOG_DIR, EMMC_IMAGE)
    with open_range(path, offset, length) as src:
        fd = os.open(image, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            pos = flash_offset
            left = length
            while left > 0:
                chunk = src.read(min(left, 1 << 20))
                if not chunk:
                    raise ToolError("short read from input file")
                os.pwrite(fd, chunk, pos)
                pos += len(chunk)
                left -= len(chunk)
            os.fsync(fd)
        finally:
            os.close(fd)
    return 0


TOOLS = {
    "nandwrite": lambda argv: nandwrite(argv),
    "nandwrite_mboot": lambda argv: nandwrite(argv, boot=True),
    "flash_tool": flash_tool,
    "mmcwrite": mmcwrite,
}


def main(tool, argv):
    record(tool, argv)
    try:
        status = injected_failure(tool)
        if status is not None:
            print("%s: injected failure" % tool, file=sys.stderr)
            return status
        return TOOLS[tool](argv)
    except ToolError as e:
        print("%s: %s" % (tool, e), file=sys.stderr)
        return e.status
    except OSError as e:
        print("%s: %s" % (tool, e), file=sys.stderr)
        return 1

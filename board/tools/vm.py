"""Host side of the emulated board: boots QEMU with a request for the guest
and brings back the outcome. Nothing here touches the host's /tmp or /var:
each run's files live in build/board/runs/."""
import shlex
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(REPO, "build", "board")
STAGE2 = os.path.join(REPO, "board", "guest", "stage2")
BOOT_LIMIT = 120


# The NAND partitions as the board's partition parser creates them.
NAND_PARTS = (("chip", 0x00000000, 0x08000000), ("uboot", 0x00000000, 0x00100000),
              ("env", 0x00180000, 0x00080000), ("config", 0x00380000, 0x00A00000),
              ("kernel", 0x00D80000, 0x00C00000), ("program", 0x02300000, 0x05C00000),
              ("ActiveX", 0x01980000, 0x007E0000), ("backenv", 0x02180000, 0x00080000))
NAND_BLOCK = 0x20000


def chip_block(part, block):
    """Chip erase-block number of block `block` of partition `part` (index or name)."""
    for i, (name, off, size) in enumerate(NAND_PARTS):
        if part == i or part == name:
            if not 0 <= block < size // NAND_BLOCK:
                raise ValueError("block %d outside partition %s" % (block, name))
            return off // NAND_BLOCK + block
    raise ValueError("no partition %r" % (part,))


# The AArch64 board: Debian's arm64 kernel on the virt machine, its own root
# file system from Debian's arm64 packages, the checkout shared beside it.
ARM64 = os.path.join(BUILD, "arm64")
ARM64_ROOT = os.path.join(BUILD, "arm64-root")


def check_ready(arch="amd64"):
    if arch == "arm64":
        need = [os.path.join(ARM64, f) for f in ("kernel-release", "initramfs.cpio.gz", "boardinit",
                                                 "tools/usr/sbin/nandwrite")]
        need.append(os.path.join(ARM64_ROOT, ".done"))
        qemu = "qemu-system-aarch64"
    else:
        need = [os.path.join(BUILD, f) for f in ("vmlinux", "initramfs.cpio.gz", "boardinit", "tools/usr/sbin/nandwrite")]
        qemu = "qemu-system-x86_64"
    missing = [f for f in need if not os.path.exists(f)]
    if missing or not shutil.which(qemu):
        sys.stderr.write("board: not set up (missing %s); run scripts/setup%s\n"
                         % (", ".join(missing) or qemu, " --arch arm64" if arch == "arm64" else ""))
        sys.exit(2)


def qemu_argv_arm64(rundir, memory, cpus):
    # cortex-a72 rather than max: max emulates pointer authentication, which
    # costs a multiple of the time under TCG. No isa-debug-exit on virt: the
    # guest powers off through PSCI.
    krel = open(os.path.join(ARM64, "kernel-release")).read().strip()
    return [
        "qemu-system-aarch64", "-M", "virt", "-accel", "tcg", "-cpu", os.environ.get("BOARD_CPU", "cortex-a72"),
        "-m", str(memory), "-smp", os.environ.get("BOARD_SMP", str(cpus)),
        "-no-reboot", "-nodefaults", "-net", "none", "-display", "none",
        "-kernel", os.path.join(ARM64, "kernel", "root", "boot", "vmlinuz-" + krel),
        "-initrd", os.path.join(ARM64, "initramfs.cpio.gz"),
        "-append", "console=ttyAMA0 quiet panic=-1 rdinit=/init rcupdate.rcu_expedited=1",
        "-serial", "file:" + os.path.join(rundir, "console.log"),
        "-virtfs", "local,path=%s,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" % ARM64_ROOT,
        "-virtfs", "local,path=%s,mount_tag=repo,security_model=none,readonly=on,multidevs=remap" % REPO,
        "-virtfs", "local,path=%s,mount_tag=boardrun,security_model=none,multidevs=remap" % rundir,
    ]


def qemu_argv(rundir, memory, cpus, arch="amd64"):
    argv = qemu_argv_arm64(rundir, memory, cpus) if arch == "arm64" else qemu_argv_amd64(rundir, memory, cpus)
    # BOARD_PREALLOC=1: the guest's memory is backed before it boots. A run
    # that fills most of it otherwise touches host pages for the first time
    # mid-run, and on a host short of memory the vCPU stalls in that fault
    # long enough for the guest's watchdog to report a soft lockup.
    if os.environ.get("BOARD_PREALLOC") == "1":
        argv.append("-mem-prealloc")
    return argv


def qemu_argv_amd64(rundir, memory, cpus):
    return [
        "qemu-system-x86_64", "-accel", "tcg", "-cpu", os.environ.get("BOARD_CPU", "max"), "-m", str(memory), "-smp", os.environ.get("BOARD_SMP", str(cpus)),
        "-no-reboot", "-nodefaults", "-net", "none", "-display", "none", "-vga", "none",
        "-kernel", os.path.join(BUILD, "vmlinux"),
        "-initrd", os.path.join(BUILD, "initramfs.cpio.gz"),
        "-append", "console=ttyS0 quiet panic=-1 rdinit=/init rcupdate.rcu_expedited=1",
        "-serial", "file:" + os.path.join(rundir, "console.log"),
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        "-virtfs", "local,path=%s,mount_tag=boardrun,security_model=none,multidevs=remap" % rundir,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
    ]


class Streamer:
    """Copies what the guest appends to a file in the run directory."""

    def __init__(self, path, out):
        self.path, self.out, self.pos = path, out, 0

    def pump(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                data = f.read()
        except FileNotFoundError:
            return
        if data:
            self.pos += len(data)
            self.out.buffer.write(data)
            self.out.flush()


def request_files(req, rundir):
    """The request as POSIX shell assignments for the guest's second stage,
    plus the list-valued options as files of lines; the command (or the
    pytest arguments) becomes the positional parameters."""
    lines = []

    def var(name, value):
        if value is not None:
            lines.append("%s=%s" % (name, shlex.quote(str(value))))

    opt = req.get("options", {})
    var("MODE", req["mode"])
    var("BOARD_TYPE", opt.get("board_type"))
    var("UBOOT_REV", opt.get("uboot_rev"))
    var("VERSION_FILE", opt.get("version_file"))
    var("PUB_KEY", opt.get("pub_key"))
    var("CMDLINE", opt.get("cmdline"))
    var("DEVCAP", opt.get("devcap"))
    var("CUSTOM_LOGO_AREA", 1 if opt.get("custom_logo_area") else None)
    var("MOUNTS", " ".join(opt.get("mounts", [])))
    var("TFTP_DIR", opt.get("tftp"))
    var("FTP_DIR", opt.get("ftp"))
    var("HTTP_DIR", opt.get("http"))
    var("CREDENTIAL", credential())
    var("TIMEOUT", opt.get("timeout", 0))
    var("SHOW_STATE", 1 if opt.get("show_state") else 0)
    var("CWD", opt.get("cwd"))
    words = req.get("argv") if req["mode"] == "run" else req.get("pytest_args", [])
    lines.append("set -- " + " ".join(shlex.quote(str(w)) for w in words))
    with open(os.path.join(rundir, "request.sh"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(rundir, "env_lines"), "w") as f:
        f.write("".join(l + "\n" for l in opt.get("env", [])))
    with open(os.path.join(rundir, "images"), "w") as f:
        f.write("".join("%s=%s\n" % (p, i) for p, i in opt.get("images", [])))


def credential():
    """The build's default ftp credential, as configured for build/release."""
    try:
        for line in open(os.path.join(REPO, "build", "release", "CMakeCache.txt")):
            if line.startswith("UPDATE_DEFAULT_CREDENTIAL:"):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    for line in open(os.path.join(REPO, "CMakeLists.txt")):
        if line.strip().startswith("set(UPDATE_DEFAULT_CREDENTIAL"):
            return line.split('"')[1]
    raise RuntimeError("no default credential configured")


def boot(request, timeout, memory=512, cpus=2, keep=False, stream=True, arch="amd64"):
    """Boots the board once for request; returns (result dict, rundir)."""
    check_ready(arch)
    runs = os.path.join(BUILD, "runs")
    os.makedirs(runs, exist_ok=True)
    rundir = tempfile.mkdtemp(prefix="run-", dir=runs)
    request_files(request, rundir)
    with open(os.path.join(rundir, "badblocks"), "w") as f:
        f.write(",".join(str(b) for b in sorted(set(request.get("bad_blocks", [])))) + "\n")
    with open(os.path.join(rundir, "stage2"), "w") as f:
        f.write(STAGE2 + "\n")
    streams = [Streamer(os.path.join(rundir, "stdout"), sys.stdout),
               Streamer(os.path.join(rundir, "stderr"), sys.stderr)] if stream else []
    proc = subprocess.Popen(qemu_argv(rundir, memory, cpus, arch), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(rundir, "qemu.log"), "wb"))
    deadline = time.time() + timeout
    # A board that has not reached its second stage by then will not.
    boot_deadline = time.time() + BOOT_LIMIT
    killed = None
    try:
        while proc.poll() is None:
            for s in streams:
                s.pump()
            now = time.time()
            if now > deadline:
                killed = "timed out"
            elif now > boot_deadline and not os.path.exists(os.path.join(rundir, "timing")):
                killed = "did not boot within %d s" % BOOT_LIMIT
            if killed:
                proc.kill()
                break
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.kill()
    proc.wait()
    for s in streams:
        s.pump()
    result = None
    try:
        with open(os.path.join(rundir, "result")) as f:
            result = {"state": []}
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key == "state":
                    result["state"].append(value)
                else:
                    result[key] = value
        result["status"] = int(result["status"])
    except (OSError, ValueError, KeyError):
        result = None
    if result is None:
        sys.stderr.write("board: the board gave no result%s\n" % (" (%s)" % killed if killed else ""))
        for name in ("board-error", "console.log", "qemu.log"):
            p = os.path.join(rundir, name)
            if os.path.exists(p) and os.path.getsize(p):
                sys.stderr.write("---- %s\n" % name)
                sys.stderr.write(open(p, errors="replace").read()[-4000:])
        keep = True
    if not keep:
        shutil.rmtree(rundir, ignore_errors=True)
    return result, rundir

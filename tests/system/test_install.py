"""Installation on the board: hand-over to the package's own tool, the engine's
writes, progress values, failures, delegation, and packages served by real
Debian servers on the loopback."""

import hashlib
import os
import signal
import subprocess
import threading
import time

import pytest

from rate_watch import RateWatch
from fetch_support import (BOARD_TYPE, COMPAT, INSTALLED_INNER, LOG, MKPACKAGE, PACKAGE_INNER, PACKAGE_PUB,
                                RATE, RECORD, log_messages, pattern, prepare_board, read_package, read_text, snapshot,
                                tool_env, update)

PK = "/tmp/pk"
LOCAL_PKG = PK + "/Program.bin"
SIZES = {"kernel": 40000, "program": 90000, "web": 30000, "uboot": 20000}
SEEDS = {"kernel": 21, "program": 22, "web": 23, "uboot": 24}
PARTS = {"kernel": "kernel", "program": "program", "web": "ActiveX", "uboot": "uboot"}
ONE_REQUEST = ["60", "65", "70", "80", "85"]


def images(*names):
    return {n: pattern(SIZES[n], SEEDS[n]) for n in names}


def build_package(path, imgs, tool=None, pub=PACKAGE_PUB, inner=PACKAGE_INNER, corrupt_at=None, key=None):
    d = os.path.dirname(path)
    os.makedirs(d, exist_ok=True)
    argv = [MKPACKAGE, "build", "-o", path, "--inner", inner, "--tag", "T1", "--pub", pub, "--compat", COMPAT]
    for name, data in imgs.items():
        p = os.path.join("/board/tmp", ".img.%s" % name)
        os.makedirs("/board/tmp", exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        argv += ["--" + name, p]
    if tool:
        argv += ["--tool", tool]
    if key:
        argv += ["--key", key]
    subprocess.run(argv, check=True, capture_output=True)
    return read_package(path, corrupt_at)


def script_tool(body):
    """A package tool that is a shell script (the hand-over runs it directly)."""
    p = "/board/tmp/tool.sh"
    os.makedirs("/board/tmp", exist_ok=True)
    with open(p, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(p, 0o755)
    return p


def prefix_hash(board, part, n):
    return hashlib.sha256(board.read_partition(part)[:n]).hexdigest()


def assert_written(board, imgs):
    for name, data in imgs.items():
        assert prefix_hash(board, PARTS[name], len(data)) == hashlib.sha256(data).hexdigest(), name


def assert_erased(board, *parts):
    for part in parts:
        data = board.read_partition(part)
        assert data.count(b"\xff") == len(data), part


def ready_board(board, **kw):
    prepare_board(board, **kw)
    # the configuration file system holds the record's directory on a real board
    os.makedirs(os.path.dirname(RECORD), exist_ok=True)


def watched_run(board, argv, timeout=600):
    watch = RateWatch(RATE)
    try:
        r = board.run(argv, timeout=timeout)
    finally:
        values = watch.stop()
    return r, values


def assert_record(board):
    lines = (read_text(board, RECORD) or "").splitlines()
    assert lines[:2] == ["Previous Verion: " + INSTALLED_INNER, "Upgraded Verion: " + PACKAGE_INNER], lines
    assert len(lines) == 3 and len(lines[2]) > 10, lines


# ----------------------------------------------------- hand-over and engine ----

@pytest.mark.arm64
def test_full_update_hands_over_to_the_packages_tool(board):
    ready_board(board)
    imgs = images("kernel", "program", "web")
    data = build_package(LOCAL_PKG, imgs, tool=board.update)
    r, rates = watched_run(board, update(board, "-local", PK, "all"))
    assert r.reboot, r.output
    out = r.stdout
    # the package is read once into RAM, and the second stage is handed that copy
    assert "update relocate %s -> /tmp/Program.bin" % LOCAL_PKG in out
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" in out
    assert "update all success!" in out and "Update success. System reboot now..." in out
    assert out.index("update all success!") < out.index("Update success. System reboot now...")
    assert_written(board, imgs)
    assert_erased(board, "uboot", "config")
    assert_record(board)
    # the package keeps its name; the copy's second name and the copy are gone
    assert board.file(LOCAL_PKG) == data
    assert board.file("/tmp/lnAll.bin") is None and board.file("/tmp/Program.bin") is None
    assert "create hard link /tmp//lnAll.bin success" in "\n".join(log_messages(board))
    assert rates == ["20"] + ONE_REQUEST + ["99", "100", "99", "100"], rates


def test_without_a_tool_the_first_stage_installs_and_all_config_makes_two_requests(board):
    ready_board(board)
    imgs = images("kernel", "program", "web")
    build_package(LOCAL_PKG, imgs)
    r, rates = watched_run(board, update(board, "-local", PK, "all", "config"))
    assert r.reboot, r.output
    assert "Launch update cmd" not in r.stdout
    assert "update all success!" not in r.stdout  # the first stage leaves the report to a second
    assert "Update success. System reboot now..." in r.stdout
    assert_written(board, imgs)
    # the second request takes the configuration out of use and clears it
    assert r.stdout.index("update web oem activex & logo......") < r.stdout.index("loading config....")
    assert rates == ONE_REQUEST * 2 + ["99", "100"], rates


def test_program_alone_writes_only_the_program(board):
    ready_board(board)
    imgs = images("kernel", "program", "web")
    build_package(LOCAL_PKG, imgs, tool=board.update)
    r, rates = watched_run(board, update(board, "-local", PK, "program"))
    assert r.reboot, r.output
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ program -w -loop)" in r.stdout
    assert "update program success!" in r.stdout
    assert_written(board, {"program": imgs["program"]})
    assert_erased(board, "kernel", "ActiveX", "uboot")
    assert board.file(RECORD) is None  # not a full update
    assert rates == ["20"] + ONE_REQUEST + ["99", "100", "99", "100"], rates


@pytest.mark.parametrize("revision, forced", [("V110", True), ("V111", False)])
def test_forced_boot_loader_after_the_kernel(board, revision, forced):
    version = "PUB:B0108P40\nNEW:B0108P40\nINN:QMDXV300R005B19SP01\nBUILD:2026-12-01 10:00:00\n"
    ready_board(board, version=version)
    board.set_uboot_rev(revision)
    imgs = images("kernel", "uboot")
    build_package(LOCAL_PKG, imgs, pub="B0108P46")
    r = board.run(update(board, "-local", PK, "uImage"), timeout=300)
    assert r.reboot, r.output
    assert ("Local need to force update uboot version: %s" % revision in r.stdout) == forced
    assert_written(board, {"kernel": imgs["kernel"]})
    if forced:
        assert_written(board, {"uboot": imgs["uboot"]})
        assert r.stdout.index("update uImage......") < r.stdout.index("loading u-boot.bin....")
    else:
        assert_erased(board, "uboot")


# ------------------------------------------------------------------ failures ----

def test_failing_package_tool_ends_the_first_stage_unwritten(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel", "program", "web"), tool=script_tool("exit 3\n"))
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", PK, "all"), timeout=300)
    assert r.reboot, r.output
    out = r.stdout
    assert "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop) failed" in out
    assert "update All.bin failed! ulRet=3" in out
    assert "update failed! please try again!, ulRet=3" in out
    assert "err:3!" in out and "Update failed. System reboot soon..." in out
    assert snapshot(board) == before


def test_program_write_failing_ten_times_leaves_the_kernel(board):
    ready_board(board)
    imgs = images("kernel", "program", "web")
    build_package(LOCAL_PKG, imgs)
    # every write into the program partition fails with EIO
    strace = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-P", "/dev/mtd5",
              "-e", "trace=write,pwrite64,writev", "-e", "inject=write,pwrite64,writev:error=EIO"]
    r = board.run(tool_env(board) + strace + [board.update, "-local", PK, "all"], timeout=600)
    assert r.reboot, r.output
    out = r.stdout
    assert [l for l in out.splitlines() if "NAND flash write failed[" in l] == [
        "NAND flash write failed[%d]." % n for n in range(10)]
    assert "NAND flash write final failed." in out
    assert "update All.bin failed! ulRet=-1" in out and "Update failed. System reboot soon..." in out
    assert_written(board, {"kernel": imgs["kernel"]})
    assert_erased(board, "program", "ActiveX")


def test_bad_crc_never_reaches_a_hand_over_or_a_write(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel", "program", "web"), tool=board.update, corrupt_at=5000)
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", PK, "all"), timeout=300)
    assert "update check crc failed." in r.stdout
    assert "Launch update cmd" not in r.stdout and "Begin write flash" not in r.stdout
    assert board.file("/tmp/busybox") is None
    assert snapshot(board) == before


# ---------------------------------------------------------------- delegation ----

def test_delegation_hands_unknown_words_to_the_packages_tool(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel"), tool=script_tool('echo "$@" > /tmp/tool.args\n'))
    r = board.run(update(board, "-local", PK, "all", "-newword"), timeout=300)
    assert r.status == 0, r.output
    # handed the checked copy, not the folder that may change after the check
    assert read_text(board, "/tmp/tool.args") == "update -local /tmp/ all -newword -loop\n"
    assert "Begin write flash" not in r.stdout

    # without a tool in the package there is nobody to delegate to
    build_package(LOCAL_PKG, images("kernel"))
    os.unlink("/tmp/tool.args")
    r = board.run(update(board, "-local", PK, "all", "-newword"), timeout=300)
    assert r.status == 255, r.output
    assert "RelocateUpdate failed." in r.stdout
    assert board.file("/tmp/tool.args") is None


# ------------------------------------------------- packages from real servers ----

SRV = "/board/tmp/srv"


def wait_listening(port, proto="tcp", timeout=20):
    table = "/proc/net/udp" if proto == "udp" else "/proc/net/tcp"
    want = ":%04X" % port
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open(table) as f:
            if any(line.split()[1].endswith(want) for line in f.readlines()[1:]):
                return
        time.sleep(0.1)
    raise RuntimeError("nothing listens on %s port %d" % (proto, port))


@pytest.fixture
def real_server():
    procs = []

    def start(argv, port, proto="tcp"):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open("/board/tmp/server.out", "ab"),
                             stderr=subprocess.STDOUT, start_new_session=True)
        procs.append(p)
        try:
            wait_listening(port, proto)
        except RuntimeError as e:
            with open("/board/tmp/server.out", errors="replace") as f:
                raise RuntimeError("%s: %s\n%s" % (argv[0], e, f.read()))
        return p

    yield start
    for p in procs:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def serve_package(board):
    ready_board(board)
    imgs = images("kernel", "program", "web")
    os.makedirs(SRV, exist_ok=True)
    os.chmod("/board/tmp", 0o755)
    data = build_package(SRV + "/Program.bin", imgs, tool=board.update)
    os.chmod(SRV, 0o755)
    os.chmod(SRV + "/Program.bin", 0o644)
    return imgs, data


def assert_installed(board, r, imgs):
    assert r.reboot, r.output
    assert "update all success!" in r.stdout and "Update success. System reboot now..." in r.stdout
    assert_written(board, imgs)


def test_full_update_from_tftpd_hpa(board, real_server):
    imgs, _ = serve_package(board)
    # in.tftpd resolves a literal address with AI_ADDRCONFIG, which finds
    # nothing on a loopback-only machine: it binds the port alone, and the
    # guest has no interface but the loopback.
    real_server(["/usr/sbin/in.tftpd", "--ipv4", "--foreground", "--listen", "--address", ":69", "--user", "root",
                 "--secure", SRV], 69, "udp")
    r = board.run(update(board, "-tftp", "127.0.0.1", "all"), timeout=600)
    assert_installed(board, r, imgs)


VSFTPD_CONF = """listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=%s
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=%s
run_as_launching_user=YES
xferlog_enable=YES
vsftpd_log_file=%s
"""


def test_full_update_from_vsftpd(board, real_server):
    imgs, _ = serve_package(board)
    empty = "/board/tmp/vsftpd.empty"
    os.makedirs(empty, exist_ok=True)
    conf = "/board/tmp/vsftpd.conf"
    with open(conf, "w") as f:
        f.write(VSFTPD_CONF % (SRV, empty, "/board/tmp/vsftpd.log"))
    real_server(["/usr/sbin/vsftpd", conf], 21)
    r = board.run(update(board, "-ftp", "127.0.0.1", "all", "-u", "anonymous", "-p", "x"), timeout=600)
    assert_installed(board, r, imgs)


NGINX_CONF = """daemon off;
master_process off;
pid /board/tmp/nginx.pid;
error_log /board/tmp/nginx.err;
events { worker_connections 16; }
http {
    log_format ranges '$status "$http_range" $body_bytes_sent';
    access_log /board/tmp/nginx.access ranges;
    client_body_temp_path /board/tmp/nginx.body;
    proxy_temp_path /board/tmp/nginx.proxy;
    fastcgi_temp_path /board/tmp/nginx.fastcgi;
    uwsgi_temp_path /board/tmp/nginx.uwsgi;
    scgi_temp_path /board/tmp/nginx.scgi;
    server {
        listen 127.0.0.1:80;
        root %s;
        location / { limit_rate %s; }
    }
}
"""


def test_full_update_from_nginx_with_a_resumed_download(board, real_server):
    imgs, data = serve_package(board)
    conf = "/board/tmp/nginx.conf"
    with open(conf, "w") as f:
        f.write(NGINX_CONF % (SRV, "64k"))
    try:
        os.unlink("/board/tmp/nginx.access")
    except FileNotFoundError:
        pass
    nginx = real_server(["/usr/sbin/nginx", "-e", "/board/tmp/nginx.err", "-c", conf, "-p", "/board/tmp"], 80)
    result = {}
    run = threading.Thread(target=lambda: result.update(
        r=board.run(update(board, "-skyfetch", "http://127.0.0.1/Program.bin", "all"), timeout=900)))
    run.start()
    # Hold the server once part of the package has arrived; let it go once the
    # tool has given up on that transfer: the tool must resume where it was.
    deadline = time.time() + 300
    while (os.path.getsize("/tmp/Program.bin") if os.path.exists("/tmp/Program.bin") else 0) < 100000:
        assert time.time() < deadline and run.is_alive(), "download did not start"
        time.sleep(0.05)
    os.kill(nginx.pid, signal.SIGSTOP)
    while "Http breakpoint transmission fails" not in (read_text(board, LOG) or ""):
        assert time.time() < deadline and run.is_alive(), "the stalled transfer was not given up"
        time.sleep(0.2)
    os.kill(nginx.pid, signal.SIGCONT)
    run.join()
    r = result["r"]
    assert_installed(board, r, imgs)
    access = [line.split() for line in (read_text(board, "/board/tmp/nginx.access") or "").splitlines()]
    assert access[0][:2] == ["200", '"-"'], access
    assert access[1][0] == "206" and access[1][1].startswith('"bytes=') and access[1][1] != '"bytes=0-"', access
    received = int(access[1][1].strip('"')[len("bytes="):-1])
    assert 100000 <= received < len(data)


# ------------------------------------------- the boot loader in a full update ----

from env_support import (BACKENV, ENV, ENV_VERSION_FILE, LARGE, NEW_IMAGE, OLD_LOADER, SMALL, make_copy,  # noqa: E402
                         state_of)

FORCING_VERSION = "PUB:B0108P40\nNEW:B0108P40\nINN:QMDXV300R005B19SP01\nBUILD:2026-12-01 10:00:00\n"


def uboot_cases():
    # (id, installed version file, package public version, loader revision,
    #  environment afterwards, boot loader forced in the full-set request)
    return [
        ("reseal", ENV_VERSION_FILE, NEW_IMAGE, OLD_LOADER, "new", False),
        ("forced-row", FORCING_VERSION, "B0108P46", "V110", "old", True),
    ]


@pytest.mark.parametrize("case", uboot_cases(), ids=lambda c: c[0])
def test_all_uboot_makes_two_requests(board, case):
    """"all uboot" from a package without a tool: the full set, then the boot
    loader in a request of its own, after the environment was dealt with."""
    _, version, pub, rev, env_after, forced = case
    ready_board(board, version=version)
    board.set_uboot_rev(rev)
    primary, backup = make_copy(LARGE, 31), make_copy(LARGE, 32)
    board.write_partition(ENV, primary)
    board.write_partition(BACKENV, backup)
    imgs = images("kernel", "program", "web", "uboot")
    build_package(LOCAL_PKG, imgs, pub=pub)
    r, rates = watched_run(board, update(board, "-local", PK, "all", "uboot"))
    assert r.reboot, r.output
    out = r.stdout
    assert "Update success. System reboot now..." in out
    assert rates == ONE_REQUEST * 2 + ["99", "100"], rates
    assert_written(board, imgs)

    # the environment is settled after every other image, right before the
    # loader's own write: the old loader reads the old seal until then
    first_write = out.index("update uImage......")
    last_load = out.rindex("loading u-boot.bin....")
    web = out.index("update web oem activex & logo......")
    if env_after == "new":
        assert web < out.index("Local need to update env\n") < out.index(
            "\nsuccess to update envcrc bakenvcrc. \n") < last_load, out
    else:
        assert web < out.index("\nno need to update envcrc bakenvcrc. \n") < last_load, out
        assert "need to update env\n" not in out
    for part, old in ((ENV, primary), (BACKENV, backup)):
        assert state_of(board.read_partition(part), old, SMALL) == env_after, part

    # one kernel; the boot loader in its own request, after the full set, and
    # with a forcing installation also right after the kernel
    assert out.count("update uImage......") == 1
    loads = [i for i in range(len(out)) if out.startswith("loading u-boot.bin....", i)]
    assert len(loads) == (2 if forced else 1), out
    assert loads[-1] > out.index("update web oem activex & logo......")
    if forced:
        assert first_write < out.index("Local need to force update uboot version: %s" % rev) < loads[0] < out.index(
            "update program......")
    else:
        assert "Local need to force update uboot version" not in out
    lines = (read_text(board, RECORD) or "").splitlines()
    assert lines[1:2] == ["Upgraded Verion: " + PACKAGE_INNER], lines

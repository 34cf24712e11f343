"""The tool's work files under fixed names in /tmp, against a user other than
root (uid 65534) who can write /tmp (mode 1777) and acts while the tool runs:
what stood at a name is gone before the tool writes it, and the file the tool
made cannot be renamed over, written or followed. Each row once with the
kernel following links in sticky directories freely, once guarding them."""

import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from test_custom import BOARD_ENV, CFGINFO, DEVCAP, MANUINFO, MANUINFO_STORED, VERSION_FILE, archive
from fetch_support import (COMPAT, MKPACKAGE, PACKAGE_INNER, PACKAGE_PUB, make_keys, pattern, prepare_board, put,
                           read_text, update, LOG)

HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
ATTACKER = os.path.join(HERE, "tmp_attacker.py")
PK = "/tmp/pk"
PWNED = "/tmp/pwned"
# What the user's programs do when root runs them.
SCRIPT = "#!/bin/sh\necho \"uid=$(id -u) args=$*\" >> %s\n" % PWNED
IMAGES = {"program": pattern(40000, 2), "kernel": pattern(20000, 3), "ActiveX": pattern(10000, 4)}
BOOTLOGO = pattern(3000, seed=21)
SIGNED = [("oem/manuinfo.txt", MANUINFO), ("oem/cfginfo.txt", CFGINFO), ("oem/bootlogo_non.gz", BOOTLOGO),
          ("oem/previewlogo.zip", b"preview"), ("oem/res.zip", b"web logo")]
THEIRS = archive([("oem/cfginfo.txt", b"@@\r\nLOGO_TYPE:9\r\nVENDOR:Theirs\r\n$$\r\n")])
THEIRS_LONG = archive([("oem/cfginfo.txt", b"@@\r\nVENDOR:" + b"T" * 3000 + b"\r\n$$\r\n")])


def build_package(tmp_path, tool, key):
    parts = []
    for name, flag in (("program", "--program"), ("kernel", "--kernel"), ("ActiveX", "--web")):
        p = tmp_path / (name + ".img")
        p.write_bytes(IMAGES[name])
        parts += [flag, str(p)]
    z = tmp_path / "custom.zip"
    z.write_bytes(archive(SIGNED))
    argv = [MKPACKAGE, "build", "-o", PK + "/Program.bin", "--inner", PACKAGE_INNER, "--tag", "T1", "--pub",
            PACKAGE_PUB, "--compat", COMPAT, "--custom", str(z)]
    if tool:
        argv += ["--tool", tool]
    if key:
        argv += ["--key", key]
    os.makedirs(PK, exist_ok=True)
    subprocess.run(argv + parts, check=True, capture_output=True)


def victim(tmp_path, n):
    """A root file outside /tmp that a link at a fixed name points to."""
    p = str(tmp_path / ("victim-%d" % n))
    put(p, b"victim %d\n" % n)
    os.chmod(p, 0o644)
    return p


def link(name, tmp_path, n):
    return {"name": name, "plant": "link", "target": victim(tmp_path, n)}


# One row per way in: what the user plants and does, the command, whether the
# package carries the tool, and what the run must leave in nvram.
ROWS = {
    "memupdate swapped after the copy": (
        lambda t: [{"name": "/tmp/memupdate", "plant": "file", "act": "swap", "with": SCRIPT}],
        ["-local", PK, "all", "-check"], True, None),
    "busybox pre-made, overwritten as second stage": (
        lambda t: [{"name": "/tmp/busybox", "plant": "file", "act": "write", "with": SCRIPT}],
        ["-local", PK, "all", "-w"], True, "signed"),
    "busybox planted as the applet host": (
        lambda t: [{"name": "/tmp/busybox", "plant": "script", "data": SCRIPT},
                   {"name": "/tmp/update", "plant": "script", "data": SCRIPT}],
        ["-local", PK, "all", "-w"], False, "signed"),
    "custom.zip swapped, same size": (
        lambda t: [{"name": "/tmp/custom.zip", "act": "swap", "with": THEIRS.decode("latin-1")}],
        ["-local", PK, "all", "-w"], True, "signed"),
    "custom.zip swapped, other size": (
        lambda t: [{"name": "/tmp/custom.zip", "act": "swap", "with": THEIRS_LONG.decode("latin-1")}],
        ["-local", PK, "all", "-w"], True, "signed"),
    "links at custom.zip and busybox": (
        lambda t: [link("/tmp/custom.zip", t, 1), link("/tmp/busybox", t, 2)],
        ["-local", PK, "all", "-w"], True, "signed"),
    "links and swaps at the logo, md5, copy and unpack names": (
        lambda t: [link("/tmp/bootlogo_non.gz", t, 3), link("/tmp/md5_src.txt", t, 4),
                   link("/tmp/md5_dst.txt", t, 5), link("/tmp/CfgInfo.txt", t, 6), link("/tmp/ManuInfo.txt", t, 7),
                   link("/tmp/cfginfo.txt", t, 8), link("/tmp/psResult", t, 9),
                   link("/tmp/res_compress.tar.gz", t, 10), link("/tmp/previewlogo.gz", t, 11),
                   {"name": "/tmp/oem", "plant": "dir", "target": victim(t, 12)}],
        ["-local", PK, "all", "-w"], True, "signed"),
    "swaps at the md5 and read-back files after their write": (
        lambda t: [{"name": "/tmp/md5_src.txt", "act": "swap", "with": "0" * 32 + "  x\n"},
                   {"name": "/tmp/md5_dst.txt", "act": "swap", "with": "0" * 32 + "  x\n"},
                   {"name": "/tmp/CfgInfo.txt", "act": "write", "with": "@@\r\nVENDOR:Theirs\r\n$$\r\n"},
                   {"name": "/tmp/bootlogo_non.gz", "act": "swap", "with": SCRIPT}],
        ["-local", PK, "all", "-w"], True, "signed"),
    "links and swaps at the package copy and the status files": (
        lambda t: [dict(link("/tmp/Program.bin", t, 13), act="swap", **{"with": SCRIPT}),
                   dict(link("/tmp/update_rate.log", t, 14), act="swap", **{"with": "100"}),
                   link("/tmp/update_moved.log", t, 15), link("/tmp/download_stat.log", t, 16)],
        ["-local", PK, "all", "-w"], True, "signed"),
}


class Attacker:
    """The user's program, started before the tool and stopped after it."""

    def __init__(self, specs):
        # Where the user may write, outside /tmp (the test's own directories
        # are closed to it); /var is emptied at the next reset.
        self.dir = pathlib.Path("/var/attacker")
        self.dir.mkdir()
        os.chmod(str(self.dir), 0o777)
        spec = self.dir / "spec.json"
        spec.write_text(json.dumps(specs))
        self.ready, self.stop, self.result = (str(self.dir / n) for n in ("ready", "stop", "result.json"))
        self.proc = subprocess.Popen(NOBODY + [sys.executable, ATTACKER, str(spec), self.ready, self.stop,
                                               self.result], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        while not os.path.exists(self.ready):
            assert self.proc.poll() is None, self.proc.stdout.read().decode(errors="replace")
            time.sleep(0.05)

    def finish(self):
        open(self.stop, "w").close()
        out = self.proc.communicate(timeout=60)[0].decode(errors="replace")
        assert self.proc.returncode == 0, out
        with open(self.result) as f:
            return json.load(f)


def prepare(board, tmp_path, tool, signed):
    prepare_board(board, version=VERSION_FILE)
    board.set_env(BOARD_ENV)
    board.set_devcap(DEVCAP)
    os.chmod("/tmp", 0o1777)
    key = None
    if signed:
        key, pub = make_keys(str(tmp_path / "keys"))
        with open(pub, "rb") as f:
            board.set_pub_key(f.read())
    build_package(tmp_path, board.update if tool else None, key)


@pytest.mark.parametrize("row", list(ROWS))
def test_nobody_cannot_take_a_work_file_over(board, tmp_path, guarded, row):
    plants, words, tool, nvram = ROWS[row]
    prepare(board, tmp_path, tool, signed=True)
    specs = plants(tmp_path)
    victims = {s["target"]: open(s["target"], "rb").read() for s in specs if s.get("plant") in ("link", "dir")}
    flash_before = {name: board.read_partition(name) for name in IMAGES}
    attacker = Attacker(specs)
    try:
        r = board.run(update(board, *words), timeout=600)
    finally:
        met = attacker.finish()
    log = read_text(board, LOG) or ""
    # Root never ran the user's code; every take-over met a refusal.
    assert board.file(PWNED) is None, board.file(PWNED)
    for spec in specs:
        if spec.get("act"):
            name = os.path.basename(spec["name"])
            assert met.get(name) in ("EPERM", "EACCES"), (name, met, r.output)
    # Nothing outside /tmp changed.
    for path, content in victims.items():
        with open(path, "rb") as f:
            assert f.read() == content, path
    assert r.status == 0, r.output + log
    if nvram is None:
        assert {name: board.read_partition(name) for name in IMAGES} == flash_before
        return
    for name, image in IMAGES.items():
        assert board.read_partition(name)[:len(image)] == image, name
    nv = board.nvram()
    assert nv["CfgInfo"].encode() == CFGINFO, nv
    assert nv["ManuInfo"] == MANUINFO_STORED, nv
    assert board.read_partition("bootlogo_non.gz").startswith(BOOTLOGO)
    # The work names the tool made are root's alone while they stand.
    for name in ("/tmp/memupdate", "/tmp/busybox"):
        if os.path.lexists(name):
            st = os.lstat(name)
            assert st.st_uid == 0 and st.st_mode & 0o077 == 0, (name, oct(st.st_mode))


@pytest.mark.parametrize("owner", ["nobody", "root"])
def test_a_failed_single_write_runs_only_roots_reboot_program(board, guarded, owner):
    """The failed -debug run's reboot line names /tmp/reboot, which anyone
    may put in /tmp: root's own is run, another user's is not."""
    prepare_board(board, version=VERSION_FILE)
    os.chmod("/tmp", 0o1777)
    os.makedirs("/tmp/fw", exist_ok=True)
    if owner == "nobody":
        subprocess.run(NOBODY + ["/bin/sh", "-c", "printf '%s' > /tmp/reboot && chmod 777 /tmp/reboot" % SCRIPT],
                       check=True)
    else:
        put("/tmp/reboot", SCRIPT.encode())
        os.chmod("/tmp/reboot", 0o700)
    r = board.run([board.update, "-local", "/tmp/fw", "uImage", "-debug"], timeout=300)
    assert "load or update failed!" in r.stdout, r.output
    assert r.reboot, r.output
    ran = board.file(PWNED)
    if owner == "nobody":
        assert ran is None, ran
        assert b"/tmp/reboot is not root's own file: not run" in (board.file(LOG) or b""), r.output
    else:
        assert ran == b"uid=0 args=\n", (ran, r.output)

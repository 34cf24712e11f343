"""The check and the installation agree: every package is judged the same by
-check and by an installing run, and a refused package changes nothing,
neither a partition nor either copy of the boot environment."""

import os
import re
import struct

import pytest

from env_support import BACKENV, ENV, LARGE, SMALL, make_copy, state_of
from fetch_support import INSTALLED_PUB, make_keys, on_a_pty, read_text, snapshot, update, LOG
from test_install import LOCAL_PKG, PK, assert_written, build_package, images, ready_board

KEYS = "/board/tmp/trust-keys"
TABLE = 2052
ENTRY = 144
PROGRAM_INDEX = 4
OLD = {"kernel": b"old kernel" * 400, "program": b"old program" * 400, "ActiveX": b"old web" * 400,
       "uboot": b"old loader" * 400}
NOT_NEWER = "Local version bigger than or equal as update version, not need update!"


def keys():
    """Two key pairs, made once per boot: the board's and a stranger's."""
    if not os.path.exists(os.path.join(KEYS, "k2", "pub_key")):
        make_keys(os.path.join(KEYS, "k1"))
        make_keys(os.path.join(KEYS, "k2"))
    return [(os.path.join(KEYS, k, "key.pem"), os.path.join(KEYS, k, "pub_key")) for k in ("k1", "k2")]


def patch_entry(path, index, offset=None, length=None):
    """Rewrites one image-table entry; the table lies outside the CRC's cover."""
    with open(path, "r+b") as f:
        if length is not None:
            f.seek(TABLE + index * ENTRY + 128)
            f.write(struct.pack("<I", length))
        if offset is not None:
            f.seek(TABLE + index * ENTRY + 132)
            f.write(struct.pack("<I", offset))


def past_end(path):
    size = os.path.getsize(path)
    patch_entry(path, PROGRAM_INDEX, offset=size - 100)


def wraps(path):
    patch_entry(path, PROGRAM_INDEX, offset=0xFFFFF000)


def verdict(r):
    """The run's failure code, 0 when it passed. A failed installation
    reboots the board, so its code is the one the watch loop reported."""
    if r.reboot:
        m = re.search(r"err:(-?\d+)!", r.stdout)
        return int(m.group(1)) if m else None
    return 0 if r.status == 0 else r.status - 256


def public_version(text):
    """A patch that gives the package's head another public version: the
    package builder refuses one outside the grammar, a board must too."""
    def patch(path):
        with open(path, "r+b") as f:
            head = f.read(256).split(b"\0", 1)[0].split(b"$")
            head[2] = text.encode()
            f.seek(0)
            f.write(b"$".join(head).ljust(256, b"\0"))
    return patch


# (id, images, build options, board key, words instead of "all", extra words,
#  package patch, verdict, message in both runs)
ALL3 = ("kernel", "program", "web")
CASES = [
    ("older", ALL3, dict(pub="B0129P29"), None, None, (), None, -7, NOT_NEWER),
    ("older-tool", ALL3, dict(pub="B0129P29", tool=True), None, None, (), None, -7, NOT_NEWER),
    ("equal", ALL3, dict(pub=INSTALLED_PUB), None, None, (), None, -7, NOT_NEWER),
    ("equal-tool", ALL3, dict(pub=INSTALLED_PUB, tool=True), None, None, (), None, -7, NOT_NEWER),
    ("unparsable", ALL3, {}, None, None, (), public_version("1.2.3"), -7, "Invalid img version 1.2.3"),
    ("unparsable-tool", ALL3, dict(tool=True), None, None, (), public_version("1.2.3"), -7,
     "Invalid img version 1.2.3"),
    ("older-forced", ALL3, dict(pub="B0129P29"), None, None, ("-force",), None, 0, None),
    ("older-forced-tool", ALL3, dict(pub="B0129P29", tool=True), None, None, ("-force",), None, 0, None),
    ("missing-web", ("kernel", "program"), {}, None, None, (), None, 0,
     "package carries no activex image: /dev/mtd6 skipped, left as it is."),
    ("oversized-kernel", ("kernel13", "program", "web"), {}, None, None, (), None, -1,
     "image of 13631488 bytes does not fit /dev/mtd4 (12582912 bytes), nothing erased."),
    ("entry-past-end", ALL3, {}, None, None, (), past_end, -1, "reaches past the end of"),
    ("entry-wraps", ALL3, {}, None, None, (), wraps, -1, "wraps 32 bits"),
    ("bad-crc", ALL3, dict(corrupt_at=5000), None, None, (), None, -9, "update check crc failed."),
    ("wrong-key", ALL3, dict(key=1), 0, None, (), None, -1, "Decrypt sha256 data failed!"),
    ("unsigned-keyed", ALL3, {}, 0, None, (), None, -1, "Decrypt sha256 data failed!"),
    ("mistyped-word", ALL3, {}, None, "programm", (), None, -1, "unknown component word 'programm'"),
]


def package_images(names):
    imgs = images(*[n for n in names if n != "kernel13"])
    if "kernel13" in names:
        imgs["kernel"] = b"K" * (13 << 20)
    return imgs


@pytest.mark.parametrize("case", CASES, ids=lambda c: c[0])
def test_check_and_installation_agree(board, case):
    _, names, opts, board_key, word, extra, patch, code, message = case
    ready_board(board)
    for part, data in OLD.items():
        board.write_partition(part, data)
    board.write_partition(ENV, make_copy(LARGE, 41))
    board.write_partition(BACKENV, make_copy(LARGE, 42))
    opts = dict(opts)
    if opts.pop("tool", False):
        opts["tool"] = board.update
    if "key" in opts or board_key is not None:
        pairs = keys()
        board.set_pub_key(open(pairs[0][1], "rb").read())
        if "key" in opts:
            opts["key"] = pairs[opts["key"]][0]
    imgs = package_images(names)
    build_package(LOCAL_PKG, imgs, **opts)
    if patch:
        patch(LOCAL_PKG)
    words = [word or "all"] + list(extra)
    before = snapshot(board)

    check = board.run(update(board, "-local", PK, *words, "-check"), timeout=300)
    assert verdict(check) == code, check.output
    assert not check.reboot
    if code == 0:
        assert snapshot(board) == before  # a refused row's last snapshot covers its check too
        # the check names what the package will install
        carried = " ".join(n for n, k in (("uImage", "kernel"), ("program", "program"), ("activex", "web"))
                           if k in imgs)
        assert "package carries: %s\n" % carried in check.stdout, check.stdout
    if message:
        assert message in check.stdout, check.stdout

    inst = board.run(update(board, "-local", PK, *words, "-wait"), timeout=600)
    assert verdict(inst) == code, inst.output
    if message:
        assert message in inst.stdout, inst.stdout
    if code != 0:
        assert "Begin write flash" not in inst.stdout, inst.stdout
        assert "envcrc" not in inst.stdout
        assert snapshot(board) == before
        # a refused delegation publishes its failure, as every failed run does
        if word:
            assert board.file("/tmp/update_rate.log") == b"101"
            assert message in read_text(board, LOG)
        return
    assert not inst.reboot, inst.output
    assert_written(board, imgs)
    if "web" not in imgs:
        assert board.read_partition("ActiveX")[:len(OLD["ActiveX"])] == OLD["ActiveX"]
        assert "package carries no activex image" in read_text(board, LOG)


# ------------------------------------ the boot environment and the hand-over ----

RESEAL_VERSION = "PUB:B1022P20\nNEW:B1022P20\nINN:QMDXV300R003B03SP01\nBUILD:2026-12-01 10:00:00\n"


def reseal_board(board, pub):
    ready_board(board, version=RESEAL_VERSION)
    board.set_uboot_rev("V157")
    primary, backup = make_copy(LARGE, 51), make_copy(LARGE, 52)
    board.write_partition(ENV, primary)
    board.write_partition(BACKENV, backup)
    imgs = images("kernel", "program", "web", "uboot")
    build_package(LOCAL_PKG, imgs, pub=pub, tool=board.update)
    return primary, backup, imgs


def test_refused_by_the_packages_tool_leaves_the_environment(board):
    """The first stage hands over; the package's tool refuses a package that
    is not newer. The environment was not touched by the first stage."""
    primary, backup, _ = reseal_board(board, "B1022P15")
    before = snapshot(board)
    r = board.run(update(board, "-local", PK, "all", "uboot", "-wait"), timeout=600)
    assert NOT_NEWER in r.stdout, r.output
    assert verdict(r) == -7, r.output
    assert "envcrc" not in r.stdout
    assert board.read_partition(ENV) == primary
    assert board.read_partition(BACKENV) == backup
    assert snapshot(board) == before


def test_accepted_by_the_packages_tool_reseals_before_the_loader(board):
    primary, backup, imgs = reseal_board(board, "B1022P25")
    r = board.run(on_a_pty(board, "y\\r", "-local", PK, "uboot", "-wait"), timeout=600)
    out = r.stdout
    assert r.status == 0, r.output
    assert "Launch update cmd" in out
    # one re-seal, in the process that writes the loader, before it does
    assert out.count("success to update envcrc bakenvcrc.") == 1, out  # the terminal ends lines in \r\n
    assert out.index("Launch update cmd") < out.index("success to update envcrc") < out.index(
        "loading u-boot.bin....")
    for part, old in ((ENV, primary), (BACKENV, backup)):
        assert state_of(board.read_partition(part), old, SMALL) == "new", part
    assert_written(board, {"uboot": imgs["uboot"]})


def test_no_component_word_is_refused_before_anything(board):
    ready_board(board)
    build_package(LOCAL_PKG, images(*ALL3))
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", PK, "-wait"), timeout=120)
    assert r.status == 255 and not r.reboot, r.output
    assert "no component word given, nothing to update." in r.stdout
    assert "no component word given, nothing to update." in read_text(board, LOG)
    assert board.tool_log("mt") == [] and board.file("/tmp/update_rate.log") is None
    assert snapshot(board) == before

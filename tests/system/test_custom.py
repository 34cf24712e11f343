"""OEM customisation archive and language settings, applied by a full update
on the board (second stage run by the package's own tool)."""

import io
import os
import shutil
import stat
import struct
import subprocess
import tarfile
import zipfile
import zlib

import pytest

from fetch_support import (COMPAT, INSTALLED_PUB, MKPACKAGE, PACKAGE_PUB, on_a_pty, pattern, prepare_board,
                                read_text, update, LOG)

# Inner versions that need neither a model copy nor a forced boot loader.
INSTALLED_INNER = "QMDXV300R009B01SP01"
PACKAGE_INNER = "QMDXV300R009B01SP02"
VERSION_FILE = "PUB:%s\nNEW:%s\nINN:%s\nBUILD:2026-12-01 10:00:00\n" % (INSTALLED_PUB, INSTALLED_PUB, INSTALLED_INNER)

SRV = "/tmp/srv"
BOARD_ENV = ["DEVICE_SERIAL_NUMBER:DSN-BOARD-0001", "MAC_ADDRESS:00:11:22:33:44:55",
             "BOARD_SERIAL_NUMBER:BSN-BOARD-0007", "OTHER_KEY:1"]
MANUINFO = (b"VENDOR:Acme Video\n"
            b"DEVICE_SERIAL_NUMBER:OEM-DSN\n"
            b"MAC_ADDRESS:ff:ff:ff:ff:ff:ff\n"
            b"BOARD_SERIAL_NUMBER:OEM-BSN\n"
            b"MODEL:X1\n")
MANUINFO_STORED = ("VENDOR:Acme Video\n"
                   "DEVICE_SERIAL_NUMBER:DSN-BOARD-0001\n"
                   "MAC_ADDRESS:00:11:22:33:44:55\n"
                   "BOARD_SERIAL_NUMBER:BSN-BOARD-0007\n"
                   "MODEL:X1\n")
CFGINFO = b"@@\r\nLOGO_TYPE:2\r\nVENDOR:Acme\r\n$$\r\n"
BOOTLOGO = pattern(3000, seed=21)
PREVIEW = pattern(2000, seed=22)
WORK_FILES = ("/tmp/md5_src.txt", "/tmp/md5_dst.txt", "/tmp/ManuInfo.txt", "/tmp/CfgInfo.txt",
              "/tmp/cfginfo.txt")


def archive(entries):
    """A zip of (name, data) pairs; data of a ("link", TARGET) pair makes a
    symbolic link entry, of a ("mode", MODE, DATA) triple a file of that mode."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            if isinstance(data, tuple) and data[0] == "link":
                info.external_attr = 0o120777 << 16
                data = data[1].encode()
            elif isinstance(data, tuple):
                info.external_attr = data[1] << 16
                data = data[2]
            else:
                info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
            z.writestr(info, data)
    return buf.getvalue()


def _local(name, data, flags=0, crc=None, size=None):
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    return struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, 0, 0, 0, crc, size, size, len(name), 0) + name + data


def _central(name, data, offset, mode, flags=0, stored=None):
    stored = len(data) if stored is None else stored
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 0x0314, 20, flags, 0, 0, 0, zlib.crc32(data), stored,
                       len(data), len(name), 0, 0, 0, 0, mode << 16, offset) + name


def _end(count, dir_size, dir_offset, comment=b""):
    return struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, count, count, dir_size, dir_offset, len(comment)) + comment


def sizes_reproducer():
    """A link "ManuInfo.txt" beside the oem directory: by its stored size (3)
    its target is "oem", the other 12 bytes reading as a data descriptor; by
    its unpacked size (15) it is "oem/../../pwned"."""
    target = b"oem/../../pwned"
    link = _local(b"ManuInfo.txt", target, flags=8, crc=0, size=0)
    dirs = _central(b"ManuInfo.txt", target, 0, 0o120777, flags=8, stored=3)
    dirs += _central(b"oem/manuinfo.txt", MANUINFO, len(link), 0o100644)
    records = link + _local(b"oem/manuinfo.txt", MANUINFO)
    return records + dirs + _end(2, len(dirs), len(records))


def two_end_records(target):
    """One listed entry "oem/blob" holding a second archive of two links to
    target; that archive's end record sits in the comment, one byte after it,
    so only the outer end record has a comment that ends the file."""
    base = 30 + len(b"oem/blob")
    blob, inner = b"", b""
    for name in (b"oem/cfginfo.txt", b"oem/bootlogo_non.gz"):
        inner += _central(name, target, base + len(blob), 0o120777)
        blob += _local(name, target)
    inner_end = _end(2, len(inner), base + len(blob))
    blob += inner
    outer = _local(b"oem/blob", blob)
    dirs = _central(b"oem/blob", blob, 0, 0o100644)
    return outer + dirs + _end(1, len(dirs), len(outer), inner_end + b"x")


def board_unzip(board, data, where):
    """What the board's own busybox unzip makes of the archive: unpacked in
    where (deep enough that "../.." stays in the test's directory)."""
    where.mkdir(parents=True)
    (where / "archive.zip").write_bytes(data)
    r = board.run(["sh", "-c", 'cd "$1" && unzip -n archive.zip </dev/null', "sh", str(where)])
    assert r.status == 0, r.output
    return where


FULL = [("oem/", b""), ("oem/manuinfo.txt", MANUINFO), ("oem/cfginfo.txt", CFGINFO),
        ("oem/bootlogo_non.gz", BOOTLOGO), ("oem/previewlogo.zip", PREVIEW), ("oem/res.zip", b"web logo")]


def install(board, tmp_path, custom, devcap=None, pty=False):
    """Full update over tftp of a package carrying the tool itself and the
    archive; returns the run's result and the update log."""
    prepare_board(board, version=VERSION_FILE)
    board.set_env(BOARD_ENV)
    if devcap is not None:
        board.set_devcap(devcap)
    os.makedirs(SRV, exist_ok=True)
    parts = []
    for name, size, seed in (("program", 40000, 2), ("kernel", 20000, 3), ("web", 10000, 4)):
        p = tmp_path / (name + ".img")
        p.write_bytes(pattern(size, seed))
        parts += ["--" + name, str(p)]
    zpath = tmp_path / "custom.zip"
    zpath.write_bytes(custom)
    # At the archive's index unchecked: some cases are archives the board must refuse.
    subprocess.run([MKPACKAGE, "build", "-o", SRV + "/Program.bin", "--inner", PACKAGE_INNER, "--tag", "T1",
                    "--pub", PACKAGE_PUB, "--compat", COMPAT, "--tool", board.update, "--image", "10=%s" % zpath]
                   + parts, check=True, capture_output=True)
    board.start_servers(tftp=SRV)
    words = ("-tftp", "127.0.0.1", "all")
    # on a terminal the run must end for the driver to pass its output on;
    # a run waiting for an answer ends by the timeout
    if pty:
        r = board.run(on_a_pty(board, "", *words, "-wait"), timeout=300)
    else:
        r = board.run(update(board, *words), timeout=600)
    return r, read_text(board, LOG) or ""


def area(board, name):
    return board.read_partition(name)


def gunzip_member(data):
    """The first gzip member of an area's contents (the area's erased rest follows)."""
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = d.decompress(data)
    assert d.eof, "no complete gzip member at the start of the area"
    return out


def test_full_update_applies_the_archive(board, tmp_path):
    r, log = install(board, tmp_path, archive(FULL))
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log
    nv = board.nvram()
    assert nv["ManuInfo"] == MANUINFO_STORED
    assert nv["CfgInfo"].encode() == CFGINFO
    assert area(board, "bootlogo_non.gz").startswith(BOOTLOGO)
    with tarfile.open(fileobj=io.BytesIO(gunzip_member(area(board, "previewlogo.gz")))) as t:
        assert t.getnames() == ["previewlogo.zip"]
        assert t.extractfile("previewlogo.zip").read() == PREVIEW
    with tarfile.open(fileobj=io.BytesIO(gunzip_member(area(board, "res_compress.tar.gz")))) as t:
        assert t.getnames() == ["res.zip"]
        assert t.extractfile("res.zip").read() == b"web logo"
    assert "UPDATE_LoadWebLogoFile res.zip failed." not in log
    assert "load custom failed." not in log
    for f in WORK_FILES:
        assert board.file(f) is None, f
    # no capability file: the languages are left alone, said once
    assert r.stdout.count("/var/devcap/devcap.xml inexistence") == 1


def test_oversized_cfginfo_is_stored_cut_and_reported(board, tmp_path):
    big = b"@@\r\n" + b"K:" + b"v" * 6000 + b"\r\n$$\r\n"
    r, log = install(board, tmp_path, archive([("oem/cfginfo.txt", big)]))
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log
    assert board.nvram()["CfgInfo"].encode() == big[:5120]
    assert "md5 check fail" in log
    assert "load custom failed." not in log


def test_archive_without_oem_entries_applies_nothing(board, tmp_path):
    r, log = install(board, tmp_path, archive([("readme.txt", b"nothing for the board")]))
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log
    assert board.nvram() == {"UpdateInProgress": ""}  # only the installation's own record, emptied
    assert area(board, "bootlogo_non.gz") == b"\xff" * len(area(board, "bootlogo_non.gz"))
    assert "load custom failed." not in log


DEVCAP = ('<?xml version="1.0"?>\n<DevCap>\n <UiCfg><ACustomCfg SupportLanguage="3"/></UiCfg>\n'
          ' <SysCfg><CurLanguage>1</CurLanguage></SysCfg>\n</DevCap>\n')


def test_custom_logo_area_and_language_settings(board, tmp_path):
    """One installation for two board options: a "customlogo.gz" area takes
    the boot logo, and the capability file's languages become CfgInfo (the
    archive carries no cfginfo.txt of its own here)."""
    board.set_custom_logo_area()
    board.set_nvram("CfgInfo", "previous")
    r, log = install(board, tmp_path, archive([("oem/bootlogo_non.gz", BOOTLOGO)]), devcap=DEVCAP)
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log
    assert area(board, "customlogo.gz").startswith(BOOTLOGO)
    assert area(board, "bootlogo_non.gz") == b"\xff" * len(area(board, "bootlogo_non.gz"))
    assert "Get xml language default:1, support:3,0,0,0." in r.stdout
    assert board.nvram()["CfgInfo"] == ("@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\n"
                                        "SUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n")
    assert board.file("/tmp/cfginfo.txt") is None


# The whole table of refusals is a unit test; here each kind once, for the wiring.
@pytest.mark.parametrize("bad, outside", [
    (("../evil.txt", b"x"), ["/evil.txt"]),
    (("/var/evil.txt", b"x"), ["/var/evil.txt", "/tmp/var/evil.txt"]),
    (("oem/l", ("link", "../../var")), ["/tmp/oem/l"]),
], ids=["parent", "absolute", "link-out"])
def test_archive_with_an_escaping_entry_is_refused(board, tmp_path, bad, outside):
    r, log = install(board, tmp_path, archive([("oem/cfginfo.txt", CFGINFO), bad, ("oem/l/evil.txt", b"x")]))
    assert "load custom failed." in log, log
    assert "refused" in log
    # nothing unpacked at all, the rest of the installation went on
    assert board.file("/tmp/oem/cfginfo.txt") is None
    assert "CfgInfo" not in board.nvram()
    for p in outside + ["/var/evil.txt"]:
        assert not os.path.lexists(p), p
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log


def test_link_whose_sizes_disagree_is_refused(board, tmp_path):
    """The board's unzip makes the link "ManuInfo.txt -> oem/../../pwned" of
    it, through which the read-back of ManuInfo would write /pwned."""
    data = sizes_reproducer()
    seen = board_unzip(board, data, tmp_path / "a" / "b" / "seen")
    assert os.readlink(seen / "ManuInfo.txt") == "oem/../../pwned"
    r, log = install(board, tmp_path, data)
    assert not os.path.lexists("/pwned")
    assert not os.path.lexists("/tmp/ManuInfo.txt")
    assert "ManuInfo" not in board.nvram()
    assert "refused: stored entry with two sizes: ManuInfo.txt" in log, log
    assert "load custom failed." in log
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log


def test_archive_with_a_second_end_record_is_refused(board, tmp_path):
    """The board's unzip takes the hidden archive's end record and makes the
    links cfginfo.txt and bootlogo_non.gz to an outside file; the tool would
    store that file as CfgInfo and write it to the boot logo area."""
    secret = tmp_path / "secret.txt"
    secret.write_bytes(b"SECRET of the board\n")
    data = two_end_records(str(secret).encode())
    seen = board_unzip(board, data, tmp_path / "seen")
    assert os.readlink(seen / "oem" / "cfginfo.txt") == str(secret)
    assert os.readlink(seen / "oem" / "bootlogo_non.gz") == str(secret)
    r, log = install(board, tmp_path, data)
    assert "CfgInfo" not in board.nvram()
    assert area(board, "bootlogo_non.gz") == b"\xff" * len(area(board, "bootlogo_non.gz"))
    assert "refused: more than one end record" in log, log
    assert "load custom failed." in log
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log


# How OEM staff make the archive, from a tree holding oem/: each shell maker
# writes ../custom.zip. The unit table has every verdict; here the accepted
# ones meet the board's own unzip and a whole installation.
TOOL_MAKERS = [
    ("zip", "zip -q -r ../custom.zip oem && echo 'OEM build 7' | zip -q -z ../custom.zip"),
    ("bsdtar", "bsdtar --format zip -cf - oem | cat > ../custom.zip"),
    ("jar", "jar cf ../custom.zip oem"),
]


def tool_archives(tmp_path):
    """By tool, the archive it makes (tools missing here are left out)."""
    tree = tmp_path / "tree"
    (tree / "oem").mkdir(parents=True)
    (tree / "oem" / "cfginfo.txt").write_bytes(CFGINFO)
    (tree / "oem" / "manuinfo.txt").write_bytes(MANUINFO)
    made = {}
    for tool, make in TOOL_MAKERS:
        if shutil.which(tool):
            (tmp_path / "custom.zip").unlink(missing_ok=True)
            subprocess.run(["sh", "-c", make], cwd=tree, check=True, capture_output=True)
            made[tool] = (tmp_path / "custom.zip").read_bytes()
    # python's own zipfile: a comment, and the directory deflated as Java does
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("oem/"), b"", zipfile.ZIP_DEFLATED)
        for name in ("oem/cfginfo.txt", "oem/manuinfo.txt"):
            z.write(tree / name, name)
        z.comment = b"OEM build 7"
    made["python3"] = buf.getvalue()
    return made


def test_archives_of_real_tools_unpack_alike_and_install(board, tmp_path):
    """A comment, a pipe's zero padding, deflated directory entries: the
    board's unzip makes the tree of each, and the tool installs them."""
    made = tool_archives(tmp_path)
    assert "zip" in made, "no zip here: scripts/setup installs it"
    for tool, data in made.items():
        seen = board_unzip(board, data, tmp_path / tool / "seen")
        assert (seen / "oem" / "cfginfo.txt").read_bytes() == CFGINFO, tool
        assert (seen / "oem" / "manuinfo.txt").read_bytes() == MANUINFO, tool
    # installed: the padded one, and the one with a comment and a deflated directory
    for tool in ("bsdtar" if "bsdtar" in made else "zip", "python3"):
        board.reset()
        r, log = install(board, tmp_path / tool, made[tool])
        assert "refused" not in log and "load custom failed." not in log, tool + log
        assert r.status == 0 and "update all success!" in r.stdout, tool + r.output + log
        assert board.nvram()["CfgInfo"].encode() == CFGINFO, tool
        assert board.nvram()["ManuInfo"] == MANUINFO_STORED, tool


def test_outside_entries_stay_packed_setuid_goes_and_nothing_asks_on_the_console(board, tmp_path):
    """Entries beside oem/ ("busybox" is the hand-over's tool in /tmp) would
    make unzip ask whether to replace the file, and on a console the
    installation would wait for the answer; a setuid entry would keep its
    mode. Run on a pseudo-terminal that never answers."""
    custom = archive([("busybox", b"#!/bin/sh\necho not the tool\n"), ("Program.bin", b"not the package"),
                      ("oem/cfginfo.txt", CFGINFO), ("oem/run.sh", ("mode", 0o104755, b"#!/bin/sh\n")),
                      ("oem/sub/", ("mode", 0o41777, b""))])
    r, log = install(board, tmp_path, custom, pty=True)
    assert not r.timed_out, r.output + log
    assert "replace" not in r.stdout, r.stdout
    assert r.status == 0 and "update all success!" in r.stdout, r.output + log
    assert board.nvram()["CfgInfo"].encode() == CFGINFO
    assert stat.S_IMODE(os.lstat("/tmp/oem/run.sh").st_mode) == 0o755
    assert stat.S_IMODE(os.lstat("/tmp/oem/sub").st_mode) == 0o777
    for p in ("/tmp/busybox", "/tmp/Program.bin"):
        assert b"not the" not in (board.file(p) or b""), p
    assert "load custom failed." not in log


def test_logo_areas_and_the_optional_custom_area(board):
    def names():
        return {p.name: p.size for p in board.partitions()}
    assert names()["bootlogo_non.gz"] == 0x80000 and names()["previewlogo.gz"] == 0x40000
    assert "customlogo.gz" not in names()
    board.set_custom_logo_area()
    assert names()["customlogo.gz"] == 0x80000
    with open("/tmp/customlogo.gz", "wb") as f:
        f.write(BOOTLOGO)
    r = board.run(["/usr/sbin/flash_tool", "w", "/tmp/customlogo.gz"])
    assert r.status == 0, r.output
    assert area(board, "customlogo.gz").startswith(BOOTLOGO)
    board.reset()
    assert "customlogo.gz" not in names() and "bootlogo_non.gz" in names()


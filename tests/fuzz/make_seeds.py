#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: packages made by mkpackage, and the
texts the unit tests use as fixtures. Usage: make_seeds.py OUTDIR MKPACKAGE SRCDIR"""
import io
import os
import random
import re
import subprocess
import sys
import tempfile
import warnings
import zipfile

# C string literals may hold escapes Python does not know ("\."): taken as they are.
warnings.filterwarnings("ignore", category=DeprecationWarning)

OUT, MKPACKAGE, SRC = sys.argv[1:4]
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def put(target, name, data):
    os.makedirs(os.path.join(OUT, target), exist_ok=True)
    with open(os.path.join(OUT, target, name), "wb") as f:
        f.write(data)


def unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1", "replace")


def literals(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        for line in f:
            yield line, [unescape(m) for m in LITERAL.findall(line)]


def mk(work, *args):
    subprocess.run([MKPACKAGE, *args], cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def packages():
    rng = random.Random(1)
    with tempfile.TemporaryDirectory(prefix="seeds.") as work:
        for name, size in (("kernel", 3000), ("program", 700), ("tool", 90)):
            with open(os.path.join(work, name), "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(size)))
        with zipfile.ZipFile(os.path.join(work, "custom.zip"), "w") as z:
            z.writestr("oem/manuinfo.txt", "ManuInfo=seed\n")
            z.writestr("oem/cfginfo.txt", "CfgInfo=seed\n")
        with zipfile.ZipFile(os.path.join(work, "commented.zip"), "w") as z:
            z.writestr("oem/manuinfo.txt", "ManuInfo=seed\n")
            z.comment = b"seed"
        mk(work, "keygen", "--bits", "1024", "--private", "key.pem", "--public", "pub.key")
        common = ["--inner", "IN1", "--tag", "TG", "--pub", "R1022P15", "--compat", "NVR_A$NVR_B"]
        builds = {
            "plain": ["--kernel", "kernel"],
            "signed": ["--kernel", "kernel", "--program", "program", "--tool", "tool", "--custom", "custom.zip",
                       "--key", "key.pem"],
            "signed_tail": ["--image", "13=kernel", "--key", "key.pem"],
            "long_table": ["--image", "20=kernel"],
        }
        for name, extra in builds.items():
            mk(work, "build", "-o", name + ".bin", *common, *extra)
            with open(os.path.join(work, name + ".bin"), "rb") as f:
                pkg = f.read()
            put("fuzz_package_head", name, pkg)
            put("fuzz_compat_table", name, b"NVR_A\n" + pkg[2048:])
        with open(os.path.join(work, "custom.zip"), "rb") as f:
            archive = f.read()
        put("fuzz_zip_dir", "custom", archive)
        with open(os.path.join(work, "commented.zip"), "rb") as f:
            put("fuzz_zip_dir", "commented", f.read())
        put("fuzz_custom_archive", "custom", archive)
    put("fuzz_custom_archive", "accepted", accepted_archive())
    # what the tools OEM staff use make: a comment, a deflated directory, a
    # pipe's zero padding
    put("fuzz_custom_archive", "commented", accepted_archive(comment=b"OEM build 7"))
    put("fuzz_custom_archive", "deflated_dir", accepted_archive(dir_method=zipfile.ZIP_DEFLATED))
    put("fuzz_custom_archive", "padded", accepted_archive() + bytes(10240 - len(accepted_archive())))
    put("fuzz_devcap", "devcap", b'<?xml version="1.0"?>\n<DevCap>\n <Ui>\n  <ACustomCfg SupportLanguage="3,0,0,0"/>\n'
        b'  <CurLanguage>0</CurLanguage>\n </Ui>\n</DevCap>\n')
    put("fuzz_env_block", "sealed", b"\x1f" + b"bootdelay=1\x00ipaddr=10.0.0.2\x00\x00" * 2)


def accepted_archive(comment=b"", dir_method=zipfile.ZIP_STORED):
    """An archive the tool's check accepts: a directory, stored and deflated
    items, a link inside oem, an entry beside oem."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.comment = comment
        for name, data, mode, method in (("oem/", b"", 0o40755, dir_method),
                                         ("oem/cfginfo.txt", b"@@\r\nK:V\r\n$$\r\n", 0o100644, zipfile.ZIP_STORED),
                                         ("oem/manuinfo.txt", b"VENDOR:seed\n" * 8, 0o100600, zipfile.ZIP_DEFLATED),
                                         ("oem/logo/l", b"../cfginfo.txt", 0o120777, zipfile.ZIP_STORED),
                                         ("readme.txt", b"beside oem", 0o100644, zipfile.ZIP_STORED)):
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


def fixtures():
    versions = [v for _, lits in literals("tests/unit/package_version_test.cpp") for v in lits
                if re.fullmatch(rb"[A-Z][0-9A-Z]*", v)]
    for i in range(len(versions) - 1):
        put("fuzz_version", "pair%d" % i, versions[i] + b"\0" + versions[i + 1])
    n = 0
    for _, lits in literals("tests/unit/package_version_test.cpp"):
        for v in lits:
            if re.match(rb"(PUB|NEW|INN|BUILD):", v):
                put("fuzz_version_file", "file%d" % n, v)
                n += 1
    n = 0
    for line, lits in literals("tests/unit/cmdline_test.cpp"):
        if ".words = {" in line:
            put("fuzz_cmdline", "words%d" % n, b"\0".join(lits[1:]))
            n += 1
    n = 0
    for line, lits in literals("tests/unit/exec_test.cpp"):
        if "FUNC_ExecArgv(" in line:
            for v in lits:
                put("fuzz_words", "line%d" % n, v)
                n += 1
    n = 0
    for path in sorted(os.listdir(os.path.join(SRC, "tests/unit"))):
        for _, lits in literals(os.path.join("tests/unit", path)):
            for v in lits:
                if v.startswith(b"Stat:"):
                    put("fuzz_status", "stat%d" % n, v)
                    n += 1
    for _, lits in literals("tests/unit/package_reader_test.cpp"):
        for v in lits:
            if b"$" in v:
                put("fuzz_compat_table", "list%d" % n, b"NVR_A\n" + v)
                n += 1


packages()
fixtures()

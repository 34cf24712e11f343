"""A signed package whose block digest cannot tell two equal blocks apart is
caught by its stream signature on the board."""

import os
import subprocess

from fetch_support import (MKPACKAGE, PKG, in_log, make_keys, prepare_board, snapshot, update, COMPAT,
                                PACKAGE_PUB)

BLOCK = 262144
DATA = 4096
POLY = 0x04C11DB7
TABLE = []
for i in range(256):
    r = i << 24
    for _ in range(8):
        r = ((r << 1) ^ POLY if r & 0x80000000 else r << 1) & 0xFFFFFFFF
    TABLE.append(r)


def crc(data, reg=0):
    for b in data:
        reg = ((reg << 8) & 0xFFFFFFFF) ^ TABLE[(reg >> 24) ^ b]
    return reg


def apply(cols, v):
    r = 0
    for i in range(32):
        if (v >> i) & 1:
            r ^= cols[i]
    return r


def zeros_map(n):
    """The CRC register's linear map over n zero bytes, as 32 columns."""
    result = [1 << i for i in range(32)]
    step = [crc(b"\0", 1 << i) for i in range(32)]
    while n:
        if n & 1:
            result = [apply(step, c) for c in result]
        step = [apply(step, c) for c in step]
        n >>= 1
    return result


def forge(pkg, first, second, payload):
    """Writes payload at the start of two equal zero blocks, then flips the
    same bits in both until the data region's CRC is the head's again."""
    total = len(pkg) - DATA
    forged = bytearray(pkg)
    diff = 0
    for blk in (first, second):
        at = blk * BLOCK
        forged[at:at + len(payload)] = payload
        diff ^= apply(zeros_map(total - (at - DATA) - len(payload)), crc(payload))
    # 64 candidate bit pairs right after the payload
    rows = []
    for j in range(8):
        maps = [zeros_map(total - (blk * BLOCK + len(payload) + j - DATA) - 1) for blk in (first, second)]
        for b in range(8):
            rows.append((apply(maps[0], TABLE[1 << b]) ^ apply(maps[1], TABLE[1 << b]), 1 << (8 * j + b)))
    want, choice = diff, 0
    for bit in range(31, -1, -1):
        pivot = next((r for r in rows if (r[0] >> bit) & 1), None)
        if pivot is None:
            continue
        rows = [(r[0] ^ pivot[0], r[1] ^ pivot[1]) if r is not pivot and (r[0] >> bit) & 1 else r
                for r in rows if r is not pivot]
        if (want >> bit) & 1:
            want ^= pivot[0]
            choice ^= pivot[1]
    assert want == 0
    for k in range(64):
        if (choice >> k) & 1:
            for blk in (first, second):
                forged[blk * BLOCK + len(payload) + k // 8] ^= 1 << (k % 8)
    return bytes(forged)


def test_forged_equal_blocks_are_refused(board, tmp_path):
    prepare_board(board)
    priv, pub = make_keys(str(tmp_path / "k"))
    board.set_pub_key(open(pub, "rb").read())
    image = str(tmp_path / "program.img")
    with open(image, "wb") as f:
        f.write(os.urandom(BLOCK - DATA) + bytes(2 * BLOCK) + os.urandom(5000))
    subprocess.run([MKPACKAGE, "build", "-o", PKG, "--inner", "I", "--tag", "T", "--pub", PACKAGE_PUB,
                    "--compat", COMPAT, "--program", image, "--key", priv], check=True, capture_output=True)
    with open(PKG, "rb") as f:
        pkg = f.read()
    r = board.run(update(board, "-local", "/tmp", "all", "-check"), timeout=180)
    assert r.status == 0, r.output
    assert in_log(board, "stream signature matches")

    with open(PKG, "wb") as f:
        f.write(forge(pkg, 1, 2, b"#!/bin/sh\necho forged\n"))
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", "/tmp", "all", "-check"), timeout=180)
    assert r.status == 244, r.output
    assert "update check digital signature failed." in r.stdout
    assert "update check crc failed." not in r.stdout
    assert in_log(board, "Head DigSig is equal to DigSigResult!")
    assert in_log(board, "stream signature does not match the package")
    assert snapshot(board) == before

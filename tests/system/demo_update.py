"""The demo's run on the board (scripts/demo starts it; not part of the suite).

scripts/demo has built a signed package in build/demo; this shows, in a few
lines, the installed versions, the progress values, the result and each
written partition against its image."""

import hashlib
import os

from rate_watch import RateWatch
from fetch_support import RATE, REPO, update

DEMO = os.path.join(REPO, "build", "demo")
PKG_DIR = os.path.join(DEMO, "pkg")
PARTS = (("kernel", "kernel"), ("program", "program"), ("web", "ActiveX"))


def setup_board(board):
    board.set_board_type("NVR-DEMO")
    board.set_uboot_rev("U-Boot 2016.11")
    with open(os.path.join(DEMO, "version")) as f:
        board.set_version_file(f.read())
    with open(os.path.join(DEMO, "pub_key"), "rb") as f:
        board.set_pub_key(f.read())
    os.makedirs("/var/runtime/log", exist_ok=True)


def show(text):
    print("demo: " + text, flush=True)


def versions(board):
    r = board.run(update(board, "-v"))
    return " | ".join(line.strip() for line in r.stdout.splitlines() if line.strip())


def test_full_update(board):
    setup_board(board)
    show("installed: " + versions(board))
    board.start_servers(tftp=PKG_DIR)
    watch = RateWatch(RATE)
    try:
        # As board/run: the tool's own status, also when it ends in the reboot.
        r = board.run(update(board, "-tftp", "127.0.0.1", "all"), timeout=900, reboot_grace=30)
    finally:
        rates = watch.stop()
    show("progress: " + " ".join(rates))
    for line in r.stdout.splitlines():
        if line.startswith(("Launch update cmd", "update all success!", "Update success", "Update failed")) or \
                "failed" in line:
            show("tool: " + line.strip())
    show("tool exit status %d%s" % (r.status, ", then the reboot" if r.reboot else ""))
    all_match = True
    for name, part in PARTS:
        with open(os.path.join(DEMO, name + ".img"), "rb") as f:
            image = f.read()
        flash = board.read_partition(part)[:len(image)]
        match = flash == image
        all_match = all_match and match
        show("%-8s %s  partition %s  image %s  %s" % (
            part, "match" if match else "DIFFER", hashlib.sha256(flash).hexdigest()[:16],
            hashlib.sha256(image).hexdigest()[:16], "(%d bytes)" % len(image)))
    record = board.file("/var/runtime/log/update_record.log")
    show("record: " + (record.decode(errors="replace").replace("\n", " | ") if record else "absent"))
    assert "update all success!" in r.stdout and r.reboot and r.status == 0, "the update failed"
    assert all_match, "a partition differs from its image"


def test_check_only(board):
    setup_board(board)
    show("installed: " + versions(board))
    r = board.run(update(board, "-local", PKG_DIR, "all", "-check"), timeout=600)
    for line in r.stdout.splitlines():
        if "failed" in line or "check" in line.lower():
            show("tool: " + line.strip())
    show("tool exit status %d (0: the package passed every check)" % r.status)
    assert r.status == 0, "the check failed"

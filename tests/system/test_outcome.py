"""What a run leaves for fleet tools, /var/runtime/log/update_status, and what
a refused package tells the technician before the reboot."""

import os
import re

import pytest

from cut_support import KILLED, LOCAL_PKG as CUT_PKG, PK as CUT_PK, build_library, cut_argv, images, old_board, reboot
from test_fetch_support import (PACKAGE_INNER, PACKAGE_PUB, INSTALLED_PUB, make_keys, make_package, prepare_board,
                                read_text, snapshot, update, use_knobs_build)
from test_install import build_package, ready_board
from test_job import SLOW_STAGE
from test_readme import README

STATUS = "/var/runtime/log/update_status"
PK = "/tmp/pk"
LOCAL_PKG = PK + "/Program.bin"
KEYS = "/board/tmp/outcome-keys"
NOTHING = "nothing was written to flash"
FAILED = "Update failed. System reboot soon..."


def status_file(board):
    """The record as a dict; None when the run left none."""
    text = read_text(board, STATUS)
    if text is None:
        return None
    lines = text.splitlines()
    assert all("=" in l for l in lines), text
    return dict(l.split("=", 1) for l in lines)


def fleet_script():
    """The README's script that reads the record."""
    text = open(README).read()
    return re.search(r"A fleet script reads it, for example:\n\n```sh\n(.*?)```", text, re.S).group(1)


def keys():
    if not os.path.exists(os.path.join(KEYS, "a", "pub_key")):
        make_keys(os.path.join(KEYS, "a"))
        make_keys(os.path.join(KEYS, "b"))
    return [(os.path.join(KEYS, k, "key.pem"), os.path.join(KEYS, k, "pub_key")) for k in ("a", "b")]


def older(board):
    make_package(LOCAL_PKG, pub="B0129P29")


def no_version_file(board):
    os.unlink("/program/.version")
    make_package(LOCAL_PKG)


def unsigned(board):
    board.set_pub_key(open(keys()[0][1], "rb").read())
    make_package(LOCAL_PKG)


def wrong_key(board):
    (_, pub_a), (priv_b, _) = keys()
    board.set_pub_key(open(pub_a, "rb").read())
    make_package(LOCAL_PKG, key=priv_b)


def truncated(board):
    data = make_package(LOCAL_PKG)
    with open(LOCAL_PKG, "wb") as f:
        f.write(data[:len(data) * 2 // 3])


def missing_directory(board):
    make_package(LOCAL_PKG)


def http_404(board):
    make_package("/tmp/srv/Program.bin")
    board.start_servers(http="/tmp/srv")


# (id, set-up, words, exit status, reason word)
TECHNICIAN = [
    ("wrong-board", lambda b: make_package(LOCAL_PKG, compat="NVR-OTHER-X"), ["-local", PK, "all"], 248, "board"),
    ("older", older, ["-local", PK, "all"], 249, "version"),
    ("no-version-file", no_version_file, ["-local", PK, "all"], 249, "version"),
    ("unsigned", unsigned, ["-local", PK, "all"], 255, "signature"),
    ("wrong-key", wrong_key, ["-local", PK, "all"], 255, "key"),
    ("truncated", truncated, ["-local", PK, "all"], 247, "truncated"),
    ("missing-directory", missing_directory, ["-local", "/tmp/nosuchdir", "all"], 253, "package"),
    ("http-404", http_404, ["-skyfetch", "http://127.0.0.1/nosuch/Program.bin", "all"], 2, "download"),
]


@pytest.mark.parametrize("case", TECHNICIAN, ids=lambda c: c[0])
def test_refused_package_says_nothing_was_written(board, case):
    _, setup, words, status, reason = case
    prepare_board(board)
    setup(board)
    before = snapshot(board, fresh=True)
    r = board.run(update(board, *words), timeout=300, reboot_grace=30)
    assert r.reboot and r.status == status, r.output
    lines = r.stdout.rstrip("\n").splitlines()
    assert lines[-2:] == [NOTHING, FAILED], r.stdout
    rec = status_file(board)
    assert rec is not None, r.output
    assert (rec["result"], rec["status"], rec["reason"]) == (str(status - 256 if status > 127 else status),
                                                             str(status), reason), rec
    assert (rec["written"], rec["areas"], rec["check"]) == ("no", "none", "0"), rec
    assert snapshot(board) == before


def test_status_after_a_success_and_a_check(board):
    ready_board(board)
    imgs = images("kernel", "program", "web")
    build_package(LOCAL_PKG, imgs)
    r = board.run(update(board, "-local", PK, "all", "-check"), timeout=300)
    assert r.status == 0, r.output
    rec = status_file(board)
    assert (rec["result"], rec["reason"], rec["phase"], rec["check"], rec["written"]) == ("0", "ok", "done", "1",
                                                                                         "no"), rec
    assert (rec["installed"], rec["package"], rec["interrupted"]) == (INSTALLED_PUB, PACKAGE_PUB, ""), rec

    r = board.run(update(board, "-local", PK, "all"), timeout=600)
    assert r.reboot and "Update success. System reboot now..." in r.stdout, r.output
    rec = status_file(board)
    assert (rec["result"], rec["reason"], rec["phase"], rec["check"], rec["written"]) == ("0", "ok", "done", "0",
                                                                                         "yes"), rec
    assert set(rec["areas"].split(",")) == {"kernel", "program", "web"}, rec
    r = board.run(["/bin/sh", "-c", fleet_script()])
    assert r.stdout == "update: ok, flash written: yes\n", r.output


def test_status_of_a_hand_over_holds_what_the_second_stage_wrote(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel", "program"), tool=board.update)
    r = board.run(update(board, "-local", PK, "all"), timeout=600)
    assert r.reboot and "Update success. System reboot now..." in r.stdout, r.output
    rec = status_file(board)
    assert rec["pid"] != rec["parent"] and rec["result"] == "0", rec
    assert set(rec["areas"].split(",")) == {"kernel", "program"}, rec


def test_status_after_a_cut_names_the_interrupted_installation(board):
    build_library()
    old_board(board)
    imgs = images("kernel", "program", "web")
    build_package(CUT_PKG, imgs, tool=board.update)
    r = board.run(cut_argv(board, ["-local", CUT_PK, "all"], 3), timeout=600)
    assert r.status == KILLED, r.output
    reboot(board, imgs)
    r = board.run(update(board, "-local", CUT_PK, "all", "-check"), timeout=300)
    assert r.status == 0, r.output
    rec = status_file(board)
    assert rec["interrupted"].startswith(PACKAGE_PUB + "$") and PACKAGE_INNER in rec["interrupted"], rec
    assert (rec["check"], rec["written"]) == ("1", "no"), rec
    r = board.run(["/bin/sh", "-c", fleet_script()])
    assert r.stdout == "update: ok, flash written: no, interrupted installation %s\n" % rec["interrupted"], r.output


def test_status_after_a_stall(board):
    use_knobs_build(board)
    prepare_board(board)
    tool = "/board/tmp/hung_stage.sh"
    os.makedirs("/board/tmp", exist_ok=True)
    with open(tool, "w") as f:
        f.write(SLOW_STAGE.replace("STEP", "1").replace("HANG", "sleep 600"))
    os.chmod(tool, 0o755)
    make_package(LOCAL_PKG, tool=tool)
    r = board.run(update(board, "-local", PK, "all"), timeout=300, reboot_grace=30)
    assert r.reboot and r.status == 246, r.output
    rec = status_file(board)
    assert (rec["result"], rec["reason"], rec["phase"], rec["written"], rec["areas"]) == (
        "-10", "stall", "install", "yes", "unknown"), rec
    # the package's own tool wrote no record: what it wrote is not known
    assert "the package's own tool wrote to flash; what it wrote is not known" in r.stdout, r.output


STOPPED = ("the check stopped the recorder's services for its download (daemon, core, postgres, smart, audio and "
           "video); they stay stopped until the recorder is rebooted")


# (id, address, server holds the package, exit status, services stopped)
CHECKS = [
    ("address-out-of-range", "10.0.0.300", False, 255, False),
    ("no-file", "127.0.0.1", False, 255, True),
    ("passes", "127.0.0.1", True, 0, True),
]


@pytest.mark.parametrize("case", CHECKS, ids=lambda c: c[0])
def test_tftp_check_says_what_it_stopped(board, case):
    _, address, served, status, stopped = case
    prepare_board(board)
    os.makedirs("/tmp/srv", exist_ok=True)
    if served:
        make_package("/tmp/srv/Program.bin")
    board.start_servers(tftp="/tmp/srv")
    script = 'board_services daemon core && exec "$@"'
    r = board.run(["/bin/sh", "-c", script, "sh"] + update(board, "-tftp", address, "all", "-check"), timeout=300)
    assert r.status == status and not r.reboot, r.output
    signalled = [l.split()[0] for l in (read_text(board, "/board/log/services.log") or "").splitlines()
                 if l.split()[1] == "signal"]
    assert sorted(signalled) == (["core", "daemon"] if stopped else []), r.output
    assert (STOPPED in r.stdout) == stopped, r.stdout
    if stopped:
        assert r.stdout.rstrip("\n").splitlines()[-1] == STOPPED, r.stdout
    else:
        assert "each of its four numbers must be at most 255; nothing was stopped" in r.stdout, r.stdout
    assert status_file(board)["check"] == "1"

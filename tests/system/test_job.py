"""The update job and run control on the board: check-only path, refusals, prompt, services."""

import os
import re
import time

import pytest

from fetch_support import (tool_env, in_log, transplant_signature, BOARD_TYPE, INSTALLED_PUB, KNOBS_WATCH_POLLS,
                                LOG, LOG_PREFIX, PKG, RATE, RECORD, VERSION_FILE, index_in_order, log_messages,
                                make_keys, make_package, prepare_board, read_text, on_a_pty, snapshot, update,
                                use_knobs_build)
from fetch_support import PACKAGE_PUB

PK = "/tmp/pk"
LOCAL_PKG = PK + "/Program.bin"


def local_check(board, *extra, path="/tmp", timeout=180):
    return board.run(update(board, "-local", path, "all", "-check", *extra), timeout=timeout)


# ------------------------------------------------------- check-only end ----

def test_check_only_good_package_from_local(board):
    prepare_board(board)
    data = make_package(PKG)
    before = snapshot(board, fresh=True)
    r = local_check(board)
    assert r.status == 0, r.output
    assert not r.reboot
    assert board.file(PKG) == data
    assert "load or update failed" not in r.output
    lines = log_messages(board)
    index_in_order(lines, ["UPDATE_LoadUpdate", "cp lib and tools.", "UPDATE_ReplaceUtils success.",
                           "update check passed."])
    assert not any("update check crc failed" in l for l in lines)
    # the verdict is the run's last word on stdout
    assert r.stdout.rstrip("\n").splitlines()[-1] == "update check passed.", r.stdout
    assert snapshot(board) == before


def refusal_cases():
    # (id, package options, board set-up, expected status, message)
    return [
        ("crc", dict(corrupt_at=5000), {}, 247, "update check crc failed."),
        ("board", dict(compat="NVR-OTHER-X$NVR-OTHER-Y"), {}, 248, "check update valid failed."),
        ("same-version", dict(pub=INSTALLED_PUB), {}, 249, "check update valid failed."),
        ("older", dict(pub="B0129P29"), {}, 249, "check update valid failed."),
        ("no-version-file", {}, dict(version=None), 249, "check update valid failed."),
    ]


@pytest.mark.parametrize("case", refusal_cases(), ids=lambda c: c[0])
def test_check_only_refusals(board, case):
    _, pkg_opts, setup, status, message = case
    prepare_board(board, **setup)
    make_package(PKG, **pkg_opts)
    board.set_env(["bootdelay=1", "baudrate=115200"])
    before = snapshot(board, fresh=True)
    r = local_check(board)
    assert r.status == status, r.output
    assert message in r.stdout
    assert "load or update failed!err:%d" % (status - 256) in r.stdout
    assert "update check passed." not in r.output
    assert not r.reboot and not r.reset_hook
    # a failed check-only run removes its work files
    assert board.file(PKG) is None
    assert board.file(RATE) is None
    assert snapshot(board) == before


def test_signature_checked_when_a_key_exists(board, tmp_path):
    prepare_board(board)
    priv, pub = make_keys(str(tmp_path / "k1"))
    board.set_pub_key(open(pub, "rb").read())

    make_package(PKG, key=priv)
    r = local_check(board)
    assert r.status == 0, r.output
    assert in_log(board, "Count sha256 over!")

    # a genuine signature, but over another package's digest
    make_package("/tmp/other/Program.bin", key=priv, program_size=60001)
    make_package(PKG, key=priv)
    transplant_signature("/tmp/other/Program.bin", PKG)
    before = snapshot(board, fresh=True)
    r = local_check(board)
    assert r.status == 244, r.output
    assert "update check digital signature failed." in r.stdout
    assert "update check crc failed." not in r.stdout
    assert board.file(PKG) is None
    assert not r.reboot
    assert snapshot(board) == before


def test_signature_from_an_unknown_key_is_refused(board, tmp_path):
    prepare_board(board)
    _, pub = make_keys(str(tmp_path / "k1"))
    other_priv, _ = make_keys(str(tmp_path / "k2"))
    board.set_pub_key(open(pub, "rb").read())
    make_package(PKG, key=other_priv)
    before = snapshot(board, fresh=True)
    r = local_check(board)
    assert r.status == 255, r.output
    assert "Decrypt sha256 data failed!" in r.stdout
    assert "load or update failed!err:-1" in r.stdout
    assert not in_log(board, "Count sha256 over!")
    assert snapshot(board) == before


def test_force_never_skips_the_signature(board, tmp_path):
    prepare_board(board)
    priv, pub = make_keys(str(tmp_path / "k1"))
    board.set_pub_key(open(pub, "rb").read())
    make_package("/tmp/other/Program.bin", key=priv, program_size=60001)
    make_package(PKG, key=priv, corrupt_at=5000)
    transplant_signature("/tmp/other/Program.bin", PKG)
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", "/tmp", "all", "-force", "-wait"), timeout=180)
    assert "update check crc failed." not in r.stdout, r.output
    assert "update check digital signature failed." in r.stdout, r.output
    assert "update failed! please try again!, ulRet=" not in r.stdout
    assert snapshot(board) == before


def test_force_skips_crc_only_in_an_installation_run(board):
    prepare_board(board)
    make_package(PKG, corrupt_at=5000)
    r = local_check(board, "-force")
    assert r.status == 247, r.output
    make_package(PKG, corrupt_at=5000)
    r = board.run(update(board, "-local", "/tmp", "all", "-force"), timeout=300)
    assert "update check crc failed." not in r.stdout
    # past the checks, the installation writes the package as it is
    assert "update uImage......" in r.stdout and "Write flash over." in r.stdout, r.output
    assert r.reboot


# ------------------------------------------------------------ record file ----

def test_check_only_leaves_the_record_file(board):
    prepare_board(board)
    make_package(PKG)
    board.run("mkdir -p /var/runtime/log && printf 'Previous Verion: A\\nUpgraded Verion: B\\nold date\\n' > " + RECORD)
    before = board.file(RECORD)
    r = local_check(board)
    assert r.status == 0, r.output
    assert board.file(RECORD) == before


# ------------------------------------------------------- installation end ----

def test_failed_installation_reboots_and_writes_nothing(board):
    prepare_board(board)
    make_package(LOCAL_PKG)
    board.run("mkdir -p /var/runtime/log && echo keep > " + RECORD)
    # every write of the first partition fails: the erase leaves it as a fresh board has it
    board.conf("nandwrite_fail_count", "10")
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", PK, "all"), timeout=300)
    assert "Update failed. System reboot soon..." in r.stdout, r.output
    assert r.reboot or r.reset_hook
    assert "update failed! please try again!, ulRet=" in r.stdout
    assert "done!" not in [l.strip() for l in r.stdout.splitlines()]
    assert board.file(RECORD) == b"keep\n"
    after = snapshot(board)
    # the record of the installation that began stays, so that a re-run may complete it
    assert after["nvram"].pop("UpdateInProgress", "").startswith(PACKAGE_PUB + "$"), after
    assert after == before


def test_uboot_request_without_a_boot_loader_image_erases_nothing(board):
    # The package carries no boot loader: its empty entry must not reach the
    # erase, which would leave the board without one; with nothing else
    # requested the run is refused before anything is done.
    prepare_board(board)
    make_package(LOCAL_PKG)
    boot_loader = bytes(range(256)) * 512
    board.write_partition("uboot", boot_loader)
    before = board.read_partition("uboot")
    r = board.run(update(board, "-local", PK, "u-boot", "-wait"), timeout=180)
    assert "package carries no uboot image: /dev/mtd1 skipped, left as it is." in r.stdout, r.output
    assert "package carries none of the requested components, nothing installed." in r.stdout
    assert "flash_eraseall" not in r.stdout and "envcrc" not in r.stdout
    assert "Update failed. System reboot soon..." in r.stdout, r.output
    assert board.read_partition("uboot") == before
    assert before.startswith(boot_loader)


def test_uboot_check_only_never_reseals(board):
    prepare_board(board)
    make_package(LOCAL_PKG, uboot_size=20000)
    r = board.run(update(board, "-local", PK, "u-boot", "-check"), timeout=180)
    assert r.status == 0, r.output
    assert "envcrc" not in r.output
    assert "Nothing to do." not in r.stdout  # the first stage carries the tool bit


# ---------------------------------------------------- confirmation prompt ----

@pytest.mark.parametrize("keys, close, accepted", [
    ("y\\r", False, True),
    ("yes\\r", False, True),
    ("ye\\x08es\\r", False, True),
    ("\\x1b[Ay\\r", False, True),
    ("n\\r", False, False),
    ("ye", True, False),
])
def test_uboot_prompt_through_a_pty(board, keys, close, accepted):
    prepare_board(board)
    make_package(LOCAL_PKG, uboot_size=20000)
    r = board.run(on_a_pty(board, keys, "-local", PK, "u-boot", "-loop", "-check", close=close), timeout=180)
    assert "warning: it will be a risk to update u-boot!" in r.stdout, r.output
    assert "please make sure the device will not be powered off or rebooted while updating!" in r.stdout
    # after a hang-up nothing more can be read from the terminal: the log tells
    assert in_log(board, "user quit updating u-boot.bin!") != accepted
    assert r.status == (0 if accepted else 255), r.output
    # the tools stay in place until the package passed every check
    assert ("Nothing to do." in r.stdout) == accepted


def test_uboot_prompt_without_a_terminal_is_refused(board):
    prepare_board(board)
    make_package(LOCAL_PKG)
    r = board.run(update(board, "-local", PK, "u-boot", "-loop", "-check"), stdin="y\r", timeout=120)
    assert r.status == 255, r.output
    assert "user quit updating u-boot.bin!" in r.stdout


# --------------------------------------------------------------- services ----

MT_STOP = ["boardagent set smart stop", "boardagent set mi audio stop", "boardagent set mi vi stop"]


def stripped(lines, tool):
    out = []
    for l in lines:
        words = l.split()
        if words and os.path.basename(words[0]) == tool:
            words = words[1:]
        out.append(" ".join(words))
    return out


def test_services_stopped_before_a_tftp_fetch_once(board):
    prepare_board(board)
    make_package("/tmp/srv/Program.bin")
    board.conf("tftp_fault", "refuse")
    board.start_servers(tftp="/tmp/srv")
    r = board.run(update(board, "-tftp", "127.0.0.1", "all", "-check"), timeout=180)
    assert r.status == 255, r.output
    # the fetch failed, the services were already stopped: before the fetch
    assert stripped(board.tool_log("mt"), "mt") == MT_STOP
    assert stripped(board.tool_log("pg_ctl"), "pg_ctl") == ["stop -D /var/fs_disk/database -m fast"]


def test_services_stopped_once_in_a_tftp_installation(board):
    prepare_board(board)
    make_package("/tmp/srv/Program.bin")
    board.start_servers(tftp="/tmp/srv")
    board.run(update(board, "-tftp", "127.0.0.1", "all"), timeout=180)
    assert stripped(board.tool_log("mt"), "mt") == MT_STOP


@pytest.mark.parametrize("words, stopped", [
    (["all", "-check"], False),
    (["all"], True),
])
def test_local_stops_services_only_before_installing(board, words, stopped):
    prepare_board(board)
    make_package(LOCAL_PKG)
    board.run(update(board, "-local", PK, *words), timeout=180)
    assert stripped(board.tool_log("mt"), "mt") == (MT_STOP if stopped else [])


def test_local_refused_package_stops_nothing(board):
    prepare_board(board)
    make_package(LOCAL_PKG, corrupt_at=5000)
    r = board.run(update(board, "-local", PK, "all"), timeout=180)
    assert "update check crc failed." in r.stdout, r.output
    assert board.tool_log("mt") == []


# ------------------------------------------------------------ run control ----

def test_second_instance_is_turned_away(board):
    prepare_board(board)
    make_package("/tmp/srv/Program.bin")
    board.conf("tftp_fault", "silent")
    board.start_servers(tftp="/tmp/srv")
    # One first instance, held by the silent server, turns away a second one
    # started by name and one started by its full path.
    script = r'''
update -tftp 127.0.0.1 all -check > /tmp/first.out 2>&1 &
i=0; while ! grep -q "loading Program.bin" /var/log/update.log 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
second() {
  tag=$1; shift
  wc -c < /var/log/update.log > /tmp/log.before.$tag
  "$@" -tftp 127.0.0.1 all -check > /tmp/second.out.$tag 2>&1
  echo $? > /tmp/second.rc.$tag
  wc -c < /var/log/update.log > /tmp/log.after.$tag
}
second name update
second path "$TOOL"
wait
'''
    r = board.run(tool_env(board, TOOL=board.update) + ["/bin/sh", "-c", script], timeout=300)
    for tag in ("name", "path"):
        assert read_text(board, "/tmp/second.rc." + tag).strip() == "255", (tag, r.output)
        assert "Update is running, please wait." in read_text(board, "/tmp/second.out." + tag), tag
        before = int(read_text(board, "/tmp/log.before." + tag))
        after = int(read_text(board, "/tmp/log.after." + tag))
        # the first instance may have logged meanwhile (its fetch attempts); the
        # second wrote nothing at all: none of its start, count or refusal lines
        window = (board.file(LOG) or b"")[before:after].decode(errors="replace")
        for own in ("Start update process", "Runing ", "Update is running", "TransType:"):
            assert own not in window, (tag, window)
    log = (read_text(board, LOG) or "").splitlines()
    assert [l for l in log if "Update is running" in l] == []
    assert len([l for l in log if "Start update process" in l]) == 1


def test_relocation_to_ram(board):
    prepare_board(board)
    make_package(PKG)
    r = local_check(board)
    assert r.status == 0, r.output
    assert board.file("/tmp/memupdate") == open(board.update, "rb").read()
    # started from the copy, it does not copy itself again
    script = 'cp "$TOOL" /tmp/memupdate && touch -d "2000-01-01" /tmp/memupdate && ' \
             'stat -c %Y /tmp/memupdate > /tmp/m1 && /tmp/memupdate -local /tmp all -check; echo $? > /tmp/rc; ' \
             'stat -c %Y /tmp/memupdate > /tmp/m2'
    board.run(tool_env(board, TOOL=board.update) + ["/bin/sh", "-c", script], timeout=180)
    assert read_text(board, "/tmp/rc").strip() == "0"
    assert read_text(board, "/tmp/m1") == read_text(board, "/tmp/m2")


def test_log_lines_of_both_threads_in_order(board):
    prepare_board(board)
    make_package("/tmp/srv/Program.bin")
    board.start_servers(tftp="/tmp/srv")
    r = board.run(update(board, "-tftp", "127.0.0.1", "all", "-check"), timeout=180)
    assert r.status == 0, r.output
    raw = (read_text(board, LOG) or "").splitlines()
    prefixed = [l for l in raw if LOG_PREFIX.match(l)]
    assert len(prefixed) >= 5
    stamps = [l[:19] for l in prefixed]
    assert stamps == sorted(stamps)
    # the tools are moved aside only once the fetched package passed its checks
    index_in_order(log_messages(board), [
        "UPDATE_LoadUpdate",
        "loading Program.bin....",
        "loading cmd: tftp -g -r Program.bin",
        "done!",
        "cp lib and tools.",
    ])


# A second stage that publishes a rising progress value every STEP seconds,
# for longer than the first stage's stall limit, then ends or hangs.
SLOW_STAGE = """#!/bin/sh
for r in 30 40 50 60 70 80 90 95; do
  printf %s "$r" > /tmp/update_rate.log.new && mv /tmp/update_rate.log.new /tmp/update_rate.log
  echo "$r $(date +%s)" >> /tmp/stage2.steps
  sleep STEP
done
HANG
exit 0
"""
STEP = 3


@pytest.mark.parametrize("hang", [False, True], ids=["progressing", "stalled"])
def test_first_stage_follows_a_slow_second_stage(board, hang):
    assert 8 * STEP > KNOBS_WATCH_POLLS
    use_knobs_build(board)
    prepare_board(board)
    tool = "/board/tmp/slow_stage.sh"
    os.makedirs("/board/tmp", exist_ok=True)
    with open(tool, "w") as f:
        f.write(SLOW_STAGE.replace("STEP", str(STEP)).replace("HANG", "sleep 600" if hang else ""))
    os.chmod(tool, 0o755)
    make_package(LOCAL_PKG, tool=tool)
    r = board.run(update(board, "-local", PK, "all"), timeout=240)
    assert r.reboot, r.output
    steps = [l.split() for l in (read_text(board, "/tmp/stage2.steps") or "").splitlines()]
    # the first stage let the second one publish every value
    assert [s[0] for s in steps] == ["30", "40", "50", "60", "70", "80", "90", "95"], r.output
    if not hang:
        assert "Update success. System reboot now..." in r.stdout, r.output
        assert "Update failed" not in r.stdout
        return
    assert "Update failed. System reboot soon..." in r.stdout, r.output
    # ... and gave up only a stall limit after the last one
    failed = [l for l in (read_text(board, LOG) or "").splitlines() if "Update failed. System reboot soon" in l]
    stamp = time.mktime(time.strptime(failed[0][:19], "%Y-%m-%d %H:%M:%S"))
    assert stamp - int(steps[-1][1]) >= KNOBS_WATCH_POLLS - 1, (failed, steps)

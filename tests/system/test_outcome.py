"""What a run leaves for fleet tools, /var/runtime/log/update_status, and what
a refused package tells the technician before the reboot."""

import os
import re

import pytest

from cut_support import KILLED, LOCAL_PKG as CUT_PKG, PK as CUT_PK, build_library, cut_argv, images, old_board, reboot
from fetch_support import (PACKAGE_INNER, PACKAGE_PUB, INSTALLED_PUB, log_messages, make_package,
                                partition_digests, prepare_board, read_text, snapshot, update, use_knobs_build)
from test_install import build_package, ready_board
from test_job import SLOW_STAGE
from test_console import REFUSALS
from test_readme import README

STATUS = "/var/runtime/log/update_status"
PK = "/tmp/pk"
LOCAL_PKG = PK + "/Program.bin"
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


def no_version_file(board):
    os.unlink("/program/.version")
    make_package(LOCAL_PKG)


def success(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel", "program", "web"))


def success_by_its_tool(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel", "program", "web"), tool=board.update)


def refusal(case, status, reason, line=None):
    """A row of the console's refusals, installed instead of checked; line:
    a pattern for its explanation in place of the console's text."""
    setup, words, text = REFUSALS[case]
    return (case, setup, words, status, reason, line or re.escape(text), set())


# (case, set-up, words before "all", exit status, reason word, the start of
# the line that explains the refusal (a pattern), the flash areas written)
TECHNICIAN = [
    ("success", success, ["-local", PK], 0, "ok", None, {"kernel", "program", "ActiveX"}),
    ("success by the package's tool", success_by_its_tool, ["-local", PK], 0, "ok", None,
     {"kernel", "program", "ActiveX"}),
    refusal("wrong board", 248, "board"),
    refusal("older version", 249, "version"),
    ("no version file", no_version_file, ["-local", PK], 249, "version",
     re.escape("the installed version file /program/.version (or /.version) cannot be read: nothing is installed "
               "without it"),
     set()),
    refusal("unsigned", 255, "signature"),
    refusal("wrong key", 255, "key"),
    refusal("truncated package", 247, "truncated",
            r"the package ends early: \d+ bytes of the \d+ its table names; fetch it again$"),
    refusal("no directory", 253, "package"),
    refusal("http 404", 2, "download"),
]


@pytest.mark.parametrize("case", TECHNICIAN, ids=lambda c: c[0])
def test_what_a_technician_sees(board, case):
    _, setup, words, status, reason, line, written = case
    prepare_board(board)
    setup(board)
    before, parts = snapshot(board, fresh=True), partition_digests(board, fresh=True)
    r = board.run(update(board, *words, "all"), timeout=600, reboot_grace=30)
    assert r.reboot and r.status == status, r.output
    lines = r.stdout.rstrip("\n").splitlines()
    if written:
        assert lines[-1] == "Update success. System reboot now...", r.stdout
    else:
        # the refusal's explanation, then that nothing changed, then the reboot
        assert lines[-2:] == [NOTHING, FAILED], r.stdout
        explained = [l for l in lines[:-2] if re.match(line, l)]
        assert explained, r.stdout
        print(explained[0])
        assert snapshot(board) == before
    print("\n".join(lines[-3:]))
    # on the console no line is two messages run together, as the log keeps them
    messages = {m for m in log_messages(board) if m.strip()}
    for l in lines:
        assert not [m for m in messages if l != m and l.endswith(m) and l[:-len(m)] in messages], l
    after = partition_digests(board)
    assert {name for name in after if after[name] != parts[name]} == written
    rec = status_file(board)
    assert rec is not None, r.output
    assert (rec["result"], rec["status"], rec["reason"]) == (str(status - 256 if status > 127 else status),
                                                             str(status), reason), rec
    areas = {"kernel", "program", "web"} if written else {"none"}
    assert (rec["written"], set(rec["areas"].split(",")), rec["check"]) == ("yes" if written else "no", areas,
                                                                          "0"), rec


def fleet_line(board):
    r = board.run(["/bin/sh", "-c", fleet_script()])
    assert r.status == 0, r.output
    return r.stdout


def run_success(board):
    success(board)
    r = board.run(update(board, "-local", PK, "all"), timeout=600)
    assert r.reboot and "Update success. System reboot now..." in r.stdout, r.output


def run_refusal(board):
    prepare_board(board)
    make_package(LOCAL_PKG, compat="NVR-OTHER-X")
    r = board.run(update(board, "-local", PK, "all"), timeout=300, reboot_grace=30)
    assert r.reboot and r.status == 248, r.output


def run_check(board):
    success(board)
    r = board.run(update(board, "-local", PK, "all", "-check"), timeout=300)
    assert r.status == 0 and not r.reboot, r.output


def run_check_after_a_cut(board):
    build_library()
    old_board(board)
    imgs = images("kernel", "program", "web")
    build_package(CUT_PKG, imgs, tool=board.update)
    r = board.run(cut_argv(board, ["-local", CUT_PK, "all"], 3), timeout=600)
    assert r.status == KILLED, r.output
    reboot(board, imgs)
    r = board.run(update(board, "-local", CUT_PK, "all", "-check"), timeout=300)
    assert r.status == 0, r.output


def run_stall(board):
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
    # the package's own tool wrote no record: what it wrote is not known
    assert "the package's own tool wrote to flash; what it wrote is not known" in r.stdout, r.output


CUT_RECORD = re.escape(PACKAGE_PUB) + r"\$" + re.escape(PACKAGE_INNER) + r"\$\S+"
# (case, run, the record's fields (patterns; areas sorted), the README script's line)
FLEET = [
    ("success", run_success,
     dict(result="0", status="0", reason="ok", phase="done", check="0", written="yes", areas="kernel,program,web",
          installed=INSTALLED_PUB, package=PACKAGE_PUB, interrupted=""),
     "update: ok, flash written: yes"),
    ("refusal", run_refusal,
     dict(result="-8", status="248", reason="board", check="0", written="no", areas="none", installed=INSTALLED_PUB,
          interrupted=""),
     "update: board, flash written: no"),
    ("check", run_check,
     dict(result="0", reason="ok", phase="done", check="1", written="no", areas="none", installed=INSTALLED_PUB,
          package=PACKAGE_PUB, interrupted=""),
     "update: ok, flash written: no"),
    ("cut", run_check_after_a_cut,
     dict(result="0", reason="ok", check="1", written="no", package=PACKAGE_PUB, interrupted=CUT_RECORD),
     "update: ok, flash written: no, interrupted installation " + CUT_RECORD),
    ("stall", run_stall,
     dict(result="-10", status="246", reason="stall", phase="install", check="0", written="yes", areas="unknown"),
     "update: stall, flash written: yes"),
]


@pytest.mark.parametrize("case", FLEET, ids=lambda c: c[0])
def test_the_readme_script_reads_the_record(board, case):
    _, run, fields, line = case
    run(board)
    print(read_text(board, STATUS))
    rec = status_file(board)
    rec["areas"] = ",".join(sorted(rec["areas"].split(",")))
    for key, value in fields.items():
        assert re.fullmatch(value, rec[key]), (key, rec)
    assert re.fullmatch(line + "\n", fleet_line(board)), rec


def test_status_of_a_hand_over_holds_what_the_second_stage_wrote(board):
    ready_board(board)
    build_package(LOCAL_PKG, images("kernel", "program"), tool=board.update)
    r = board.run(update(board, "-local", PK, "all"), timeout=600)
    assert r.reboot and "Update success. System reboot now..." in r.stdout, r.output
    rec = status_file(board)
    assert rec["pid"] != rec["parent"] and rec["result"] == "0", rec
    assert set(rec["areas"].split(",")) == {"kernel", "program"}, rec


STOPPED = ("the check stopped the recorder's services for its download (daemon, core, postgres, smart, audio and "
           "video); they stay stopped until the recorder is rebooted")


# (case, address, what the server holds (None: no server), words after the
# address, exit status, services stopped)
CHECKS = [
    ("address-out-of-range", "10.0.0.300", "package", [], 255, False),
    ("no-server", "127.0.0.1", None, [], 255, True),
    ("no-file", "127.0.0.1", "nothing", [], 255, True),
    ("path-nosuchdir", "127.0.0.1", "package", ["-path", "nosuchdir"], 255, True),
    ("passes", "127.0.0.1", "package", [], 0, True),
]


@pytest.mark.parametrize("proto", ["tftp", "ftp"])
@pytest.mark.parametrize("case", CHECKS, ids=lambda c: c[0])
def test_a_check_by_server_says_what_it_stopped(board, case, proto):
    _, address, held, words, status, stopped = case
    prepare_board(board)
    os.makedirs("/tmp/srv", exist_ok=True)
    if held == "package":
        make_package("/tmp/srv/Program.bin")
    if held is not None:
        board.start_servers(**{proto: "/tmp/srv"})
    script = 'board_services daemon core && exec "$@"'
    argv = update(board, "-" + proto, address, *words, "all", "-check")
    r = board.run(["/bin/sh", "-c", script, "sh"] + argv, timeout=300)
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


def test_refused_delegation_publishes_its_failure(board):
    # an unknown word goes to the package's tool; this package has none
    prepare_board(board)
    make_package(LOCAL_PKG)
    r = board.run(update(board, "-local", PK, "all", "programm"), timeout=300)
    assert r.status == 255 and not r.reboot, r.output
    assert "unknown component word 'programm'" in r.stdout, r.output
    assert board.file("/tmp/update_rate.log") == b"101"
    rec = status_file(board)
    assert (rec["reason"], rec["phase"], rec["written"]) == ("usage", "delegate", "no"), rec

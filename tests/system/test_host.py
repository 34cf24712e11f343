"""Host preparation on the board: tools moved aside, model files across 29.30."""

import os
import re

import pytest

from fetch_support import (LOADER, PKG, log_messages, make_package, prepare_board, read_text, snapshot,
                                tool_env, update)


# After the preparation the copies stand in for the originals: the tools
# must still start, busybox applets and dynamic programs alike.
RUNNABLE = "/bin/busybox true && /usr/sbin/nandwrite --help >/dev/null 2>&1; echo $? > /tmp/nandwrite_rc; " \
           "/usr/bin/env true && echo ok > /tmp/runnable"


def test_tools_and_libraries_moved_aside(board):
    prepare_board(board)
    make_package(PKG)
    script = ('"$TOOL" -local /tmp all -check; echo $? > /tmp/rc; cat /proc/self/mounts > /tmp/mounts; '
              + RUNNABLE)
    r = board.run(tool_env(board, TOOL=board.update) + ["/bin/sh", "-c", script], timeout=300)
    assert read_text(board, "/tmp/rc").strip() == "0", r.output
    assert "UPDATE_ReplaceUtils success." in r.stdout
    # Every copy and every bind succeeded: the commands' errors go to the log
    # or, for the library binds, to the tool's own error output.
    # (The model files this package would copy do not exist here: that copy
    # is another step.)
    seen = read_text(board, "/var/log/update.log") + r.output
    errors = [l for l in seen.splitlines()
              if "mount:" in l or ("stat" in l and "RatioB" not in l)]
    assert errors == [], seen
    copies = {"busybox": "/bin/busybox", LOADER: "/lib/" + LOADER,
              "libc-board.so": "/lib64/libc-board.so", "libcrypt.so.1": "/lib64/libcrypt.so.1"}
    for name, original in copies.items():
        assert board.file("/var/cmdtmp/" + name) == open(original, "rb").read(), name
    assert os.path.exists("/var/cmdtmp/sbin/nandwrite")
    mounts = [l.split() for l in read_text(board, "/tmp/mounts").splitlines()]
    targets = {m[1] for m in mounts if len(m) > 1}
    for target in list(copies.values()) + ["/usr/sbin"]:
        assert target in targets or "/usr" + target in targets, (target, mounts)
    assert read_text(board, "/tmp/runnable").strip() == "ok", r.output
    # nandwrite's usage status, not 126/127 from a tool that cannot start
    assert read_text(board, "/tmp/nandwrite_rc").strip() not in ("126", "127"), r.output


@pytest.mark.parametrize("listing", [
    "",
    "lrwxrwxrwx 1 root root 20 2026-12-01 ld-linux.so.2 -> ld-2.31.so\n",
    "drwxr-xr-x 2 root root 4096 2026-12-01 firmware\n",
])
def test_no_loader_in_the_listing(board, listing):
    prepare_board(board, listing=listing)
    make_package(PKG)
    before = snapshot(board, fresh=True)
    r = board.run(update(board, "-local", "/tmp", "all", "-check"), timeout=180)
    assert r.status == 256 - 5, r.output
    assert "Falied to read LD lib source" in log_messages(board)
    assert "Falied to read LD lib source" not in r.stdout  # log only
    assert board.file("/var/cmdtmp/busybox") is None
    assert snapshot(board) == before


MODEL = "/usr/bin/RatioB_board_test.dat"


@pytest.fixture
def model_file():
    with open(MODEL, "wb") as f:
        f.write(b"model weights stand-in\n")
    yield MODEL
    os.unlink(MODEL)


@pytest.mark.parametrize("inner, installed, image, copied", [
    ("QMDXV300R003B03SP01", "B0129P30", "B0129P31", True),
    ("PMDXV300R001B11SP01", "B0128P10", "B0130P01", True),
    ("QMDXV300R003B03SP01", "B0129P29", "B0129P30", False),  # image not above 29.30
    ("QMDXV300R003B03SP01", "B0129P31", "B0129P32", False),  # installed already above
    ("QMDXV300R003B04SP01", "B0129P30", "B0129P31", False),  # another product line
])
def test_model_files_across_the_boundary(board, model_file, inner, installed, image, copied):
    prepare_board(board, version="PUB:%s\nINN:%s\n" % (installed, inner))
    make_package(PKG, pub=image)
    # "config" leaves the tools in place, so only the model step is seen
    r = board.run(update(board, "-local", "/tmp", "config", "-check"), timeout=180)
    assert r.status == 0, r.output
    assert "Nothing to do." in r.stdout
    assert ("need to cp Mmodel to 20G" in r.stdout) == copied
    got = board.file("/var/fs_disk/model/" + os.path.basename(model_file))
    assert (got == b"model weights stand-in\n") == copied


# --------------------------------------------------------- service stop ----

def traced_service_stop(board, services):
    """A tftp check-only run (it stops the services before the fetch) under
    strace, after starting the service stand-ins; every program start and
    exit of the run on one clock: [(time, pid, what, words)]."""
    prepare_board(board)
    make_package("/tmp/srv/Program.bin")
    board.start_servers(tftp="/tmp/srv")
    start = ("board_services %s && " % " ".join(services)) if services else ""
    script = start + 'exec "$TOOL" -tftp 127.0.0.1 all -check'
    strace = ["strace", "-f", "-q", "-ttt", "-s", "256", "--seccomp-bpf", "-e", "trace=execve", "-e", "signal=none",
              "-o", "/tmp/trace"]
    r = board.run(tool_env(board, TOOL=board.update) + strace + ["/bin/sh", "-c", script], timeout=300)
    assert r.status == 0, r.output
    events = []
    pending = {}
    for line in read_text(board, "/tmp/trace").splitlines():
        pid, stamp, rest = line.split(None, 2)
        # a call that another process's line interrupted
        if rest.endswith("<unfinished ...>"):
            pending[pid] = (stamp, rest[:-len("<unfinished ...>")])
            continue
        if rest.startswith("<... execve resumed>"):
            stamp, head = pending.pop(pid)
            rest = head + rest[len("<... execve resumed>"):]
        if rest.startswith("execve(") and "= 0" in rest.rsplit(")", 1)[-1]:
            words = re.findall(r'"((?:[^"\\]|\\.)*)"', rest.split("[", 1)[1].split("]", 1)[0])
            events.append((float(stamp), int(pid), "exec", words))
        elif rest.startswith("+++ exited"):
            events.append((float(stamp), int(pid), "exit", []))
    return r, events


def first(events, *words):
    for e in events:
        if e[2] == "exec" and e[3][:len(words)] == list(words):
            return e
    raise AssertionError("no start of %r in %r" % (words, [e[3] for e in events if e[2] == "exec"]))


def execs_between(events, start, end):
    return [e for e in events if e[2] == "exec" and start <= e[0] <= end]


@pytest.mark.parametrize("services", [[], ["daemon", "core", "postgres"]], ids=["none-running", "running"])
def test_service_stop_waits_only_while_services_exit(board, services):
    # the database goes quickly (pg_ctl waits for it itself), daemon and core
    # take longer: what is left of their exit is the tool's own wait. How long
    # the waits take is bench/service_stop_board.sh's; here, what they wait on.
    board.conf("postgres_exit_ms", "300")
    board.conf("service_exit_ms", "1500")
    r, events = traced_service_stop(board, services)
    killall_dc = first(events, "killall", "daemon", "core")[0]
    killall_pg = first(events, "killall", "postgres")[0]
    audio = first(events, "mt", "boardagent", "set", "mi", "audio", "stop")[0]
    polls_dc = [e for e in execs_between(events, killall_dc, killall_pg) if e[3] == ["pidof", "daemon", "core"]]
    polls_pg = [e for e in execs_between(events, killall_pg, audio) if e[3] == ["pidof", "postgres"]]
    if not services:
        # nothing to wait for: one look each, no pause
        assert (len(polls_dc), len(polls_pg)) == (1, 1), [e[3] for e in events if e[2] == "exec"]
        return
    pids = {e[1]: e[3][0] for e in events if e[2] == "exec" and e[3] and e[3][0].startswith("/usr/sbin/")
            and e[3][0].rsplit("/", 1)[1] in services}
    gone = {pids[e[1]].rsplit("/", 1)[1]: e[0] for e in events if e[2] == "exit" and e[1] in pids}
    assert sorted(gone) == sorted(services), (pids, gone, [e for e in events if e[2] == "exec"])
    # every look but the last saw daemon or core still running (however slow
    # the board, pg_ctl may outlast them); the last, which ended the wait,
    # came after both were gone
    last_gone = max(gone["daemon"], gone["core"])
    assert polls_dc and all(p[0] < last_gone for p in polls_dc[:-1]), (polls_dc, gone)
    # (strace may stamp a loaded board's exits late: the look need only have
    # ended after them, since a dying process leaves /proc's view at once)
    last_look_end = min(e[0] for e in events if e[2] == "exit" and e[1] == polls_dc[-1][1] and e[0] >= polls_dc[-1][0])
    assert last_gone < last_look_end and polls_dc[-1][0] < killall_pg, (polls_dc, gone, killall_pg)
    # the database had been stopped by pg_ctl already: one look is enough
    assert gone["postgres"] < killall_pg
    assert len(polls_pg) == 1, polls_pg
    assert board.file("/var/fs_disk/database/postmaster.pid") is None

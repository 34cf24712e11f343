"""Package acquisition on the board: tftp, ftp and cloud against loopback servers."""

import os
import re
import time

import pytest

from fetch_support import (tool_env, KNOBS_FLOOR_BPS, KNOBS_MAX_BYTES, PKG, RATE, SERVE, STAT, log_messages,
                                make_package, prepare_board, read_text, server_records, snapshot, update,
                                use_knobs_build)

SRV = "/tmp/srv"


@pytest.fixture
def served(board):
    """A good package in the server directory and a board it fits."""
    prepare_board(board)
    data = make_package(os.path.join(SRV, "Program.bin"))
    return data


# ---------------------------------------------------------------- tftp ----

@pytest.mark.parametrize("fault, status, runs, message", [
    (None, 0, 1, "done!"),
    ("refusex2", 0, 3, "done!"),
    ("refuse", 255, 3, "load bin file failed! please try again!"),
    ("silent", 255, 3, "load bin file failed! please try again!"),
])
def test_tftp_attempts(board, served, fault, status, runs, message):
    if fault:
        board.conf("tftp_fault", fault)
    board.start_servers(tftp=SRV)
    before = snapshot(board, fresh=True)
    t0 = time.monotonic()
    r = board.run(update(board, "-tftp", "127.0.0.1", "all", "-check"), timeout=300)
    elapsed = time.monotonic() - t0
    assert r.status == status, r.output
    assert message in r.stdout
    assert r.stdout.count("loading Program.bin....") == 1
    requests = [x for x in server_records(board, "tftp") if x.get("op") == "RRQ" and not x.get("retransmit")]
    assert len(requests) == runs, requests
    assert all(x["file"] == "Program.bin" for x in requests)
    assert all(str((x.get("options") or {}).get("blksize")) == "8192" for x in requests), requests
    # a pause of one second after every failed run
    assert elapsed >= runs - 1 if status == 0 else elapsed >= runs
    lines = log_messages(board)
    cmd = [l for l in lines if l.startswith("loading cmd: ")]
    assert cmd == ["loading cmd: tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192"]
    if status == 0:
        assert board.file(PKG) == served
    else:
        assert "Failed to get Image head." in r.stdout
        assert not r.reboot
        assert snapshot(board) == before


def test_tftp_client_errors_reach_the_log(board, served):
    board.conf("tftp_fault", "refusex1")
    board.start_servers(tftp=SRV)
    r = board.run(update(board, "-tftp", "127.0.0.1", "all", "-check"), timeout=120)
    assert r.status == 0, r.output
    log = read_text(board, "/var/log/update.log")
    # busybox tftp reports the server's error on its error output
    assert re.search(r"tftp: .*(error|refused|Refused)", log), log


# ----------------------------------------------------------------- ftp ----

def test_ftp_default_credential(board, served):
    board.start_servers(ftp=SRV)
    r = board.run(update(board, "-ftp", "127.0.0.1", "all", "-check"), timeout=120)
    assert r.status == 0, r.output
    logins = [x for x in server_records(board, "ftp") if x.get("cmd") == "login"]
    assert logins and logins[-1]["ok"] and logins[-1]["user"] == board.credential
    cmd = [l for l in log_messages(board) if l.startswith("loading cmd: ")]
    assert cmd == ["loading cmd: ftpget -u %s -p ****** -- 127.0.0.1 /tmp/Program.bin Program.bin" % board.credential]
    assert board.file(PKG) == served


def test_ftp_refused_twice_then_served(board, served):
    board.conf("ftp_fault", "refusex2")
    board.start_servers(ftp=SRV)
    r = board.run(update(board, "-ftp", "127.0.0.1", "all", "-check"), timeout=120)
    assert r.status == 0, r.output
    retrs = [x for x in server_records(board, "ftp") if x.get("cmd") == "RETR"]
    assert [x["result"] for x in retrs] == ["refused", "refused", "served"]


PASSWORD = "p a'ss\"w;rd $(id)"
USER = "op user"


def test_ftp_password_is_one_argument_and_never_shown(board, served):
    # A server of our own with an account whose password needs quoting
    # everywhere; a successful login proves it arrived unchanged.
    script = r'''
set -e
rm -f /tmp/ftp.ready
/usr/bin/python3 "$SERVE" --ftp /tmp/srv --ftp-user "$FUSER" --ftp-password "$FPASS" \
    --ready /tmp/ftp.ready >/tmp/ftp.out 2>&1 &
SRVPID=$!
i=0; while [ ! -e /tmp/ftp.ready ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
set +e
"$TOOL" -ftp 127.0.0.1 all -username "$FUSER" -password "$FPASS" -check
rc=$?
kill $SRVPID
exit $rc
'''
    cmd = tool_env(board, SERVE=SERVE, FUSER=USER, FPASS=PASSWORD, TOOL=board.update) + ["/bin/sh", "-c", script]
    r = board.run(cmd, timeout=180)
    assert r.status == 0, r.output + (read_text(board, "/tmp/ftp.out") or "")
    logins = [x for x in server_records(board, "ftp") if x.get("cmd") == "login"]
    assert logins and logins[-1] == {"proto": "ftp", "cmd": "login", "user": USER, "ok": True}
    log = read_text(board, "/var/log/update.log")
    for secret in (PASSWORD, "w;rd", "a'ss"):
        assert secret not in log
        assert secret not in r.output
    cmd = [l for l in log_messages(board) if l.startswith("loading cmd: ")]
    assert cmd == ["loading cmd: ftpget -u %s -p ****** -- 127.0.0.1 /tmp/Program.bin Program.bin" % USER]


# --------------------------------------------------------------- cloud ----

URL = "http://127.0.0.1/Program.bin"


def cloud(board, *extra, timeout=200):
    return board.run(update(board, "-skyfetch", URL, "all", "-check", *extra), timeout=timeout)


def http_requests(board):
    return [x for x in server_records(board, "http")]


def test_cloud_complete(board, served):
    board.start_servers(http=SRV)
    r = cloud(board)
    assert r.status == 0, r.output
    assert board.file(PKG) == served
    reqs = http_requests(board)
    assert len(reqs) == 1 and reqs[0]["range"] is None and reqs[0]["status"] == 200
    assert (board.file(STAT) or b"").startswith(b"Stat:0,DownladRate:100")


def test_cloud_stall_resumes_from_bytes_received(board, served):
    stall_at = 70000
    board.conf("http_fault", "stall:%dx1" % stall_at)
    board.start_servers(http=SRV)
    r = cloud(board)
    assert r.status == 0, r.output
    reqs = http_requests(board)
    assert [x["range"] for x in reqs] == [None, "bytes=%d-" % stall_at], reqs
    assert [x["status"] for x in reqs] == [200, 206]
    assert "Http breakpoint transmission fails. err is 28/200" in r.stdout
    assert board.file(PKG) == served


def test_cloud_stall_before_first_byte(board, served):
    board.conf("http_fault", "stall:0")
    board.start_servers(http=SRV)
    before = snapshot(board, fresh=True)
    r = cloud(board)
    assert r.status == 4, r.output
    assert "Fail to call curl_easy_perform, err:28" in r.stdout
    assert "download version failed." in r.stdout and "Get remote bin file failed." in r.stdout
    assert board.file(PKG) is None
    assert board.file(STAT) is None
    assert len(http_requests(board)) == 1
    assert snapshot(board) == before


@pytest.mark.parametrize("check", [True, False], ids=["check-only", "installation"])
def test_cloud_without_length_is_refused_and_kept(board, served, check):
    board.conf("http_fault", "nolength")
    board.start_servers(http=SRV)
    if check:
        r = cloud(board)
        assert r.status == 2, r.output
    else:
        r = board.run(update(board, "-skyfetch", URL, "all", "-wait"), timeout=200)
        assert "Update failed. System reboot soon..." in r.stdout, r.output
    assert "File too small, maybe no file on website." in r.stdout
    assert "Fail to call curl_easy_perform" not in r.stdout
    assert len(http_requests(board)) == 1
    # the record of status 2 is read back by the next progress value, which
    # reports the failure and removes it
    assert "Download failed err is[2]" in r.stdout
    assert board.file(STAT) is None
    if check:
        # a failed check-only run removes the package and the progress file
        assert board.file(PKG) is None
        assert board.file(RATE) is None
    else:
        # the download kept the file; a failed installation run leaves it
        # and the failure on the progress file
        assert board.file(PKG) == served
        assert board.file(RATE) == b"101"


@pytest.mark.parametrize("total, status", [(10239, 2), (10240, 0)])
def test_cloud_size_rule(board, total, status):
    prepare_board(board)
    # head area 4096 bytes, table inside it, data after it
    data = make_package(os.path.join(SRV, "Program.bin"), program_size=total - 4096, kernel_size=0, web_size=0)
    assert len(data) == total
    board.start_servers(http=SRV)
    r = cloud(board)
    assert r.status == status, r.output
    assert ("File too small, maybe no file on website." in r.stdout) == (status != 0)
    if status == 0:
        assert board.file(PKG) == data


def test_cloud_404_with_large_body_reaches_the_checks(board, served):
    board.conf("http_fault", "404:20000")
    board.start_servers(http=SRV)
    before = snapshot(board, fresh=True)
    r = cloud(board)
    assert r.status not in (0, 2, 4), r.output
    assert "Http breakpoint transmission fails. err is 0/404" in r.stdout
    assert not r.reboot
    assert snapshot(board) == before


def test_cloud_takes_a_present_package(board, served):
    board.start_servers(http=SRV)
    r = board.run(tool_env(board) + ["/bin/sh", "-c", "cp %s/Program.bin %s && exec %s -skyfetch %s all -check"
                                     % (SRV, PKG, board.update, URL)], timeout=120)
    assert r.status == 0, r.output
    assert http_requests(board) == []


SAMPLER = r'''
rm -f /tmp/samples
"$TOOL" -skyfetch "$URL" all -check > /tmp/tool.out 2>&1 &
PID=$!
while kill -0 $PID 2>/dev/null; do
  echo "$(cat /tmp/update_rate.log 2>/dev/null)|$(cat /tmp/download_stat.log 2>/dev/null)" >> /tmp/samples
done
wait $PID
'''


def test_cloud_progress_files_follow_the_formula(board):
    prepare_board(board)
    data = make_package(os.path.join(SRV, "Program.bin"), program_size=6 * 1024 * 1024)
    board.start_servers(http=SRV)
    r = board.run(tool_env(board, TOOL=board.update, URL=URL) + ["/bin/sh", "-c", SAMPLER], timeout=300)
    assert r.status == 0, read_text(board, "/tmp/tool.out")
    assert board.file(PKG) == data
    seen_stat = []
    samples = []
    for line in (read_text(board, "/tmp/samples") or "").splitlines():
        rate, _, stat = line.partition("|")
        m = re.match(r"Stat:(\d+),DownladRate:(\d+)", stat)
        if not m:
            continue
        s, d = int(m.group(1)), int(m.group(2))
        assert s in (0, 1)
        assert 0 <= d <= 100
        if not seen_stat or seen_stat[-1] != (s, d):
            seen_stat.append((s, d))
        samples.append((int(rate) if rate else None, d))
    # set-up first, then a rising download figure up to 100
    rates = [d for s, d in seen_stat if s == 0]
    assert rates == sorted(rates) and rates[-1] == 100, seen_stat
    assert len(set(rates)) >= 3, seen_stat
    # Every published progress value is half of a download figure. The sampler
    # sees only some figures, so it checks bounds: a value is at most half the
    # figure read just after it, and at least half of the figure seen before
    # the previous sample's (the tool had published that one already).
    figures, floor, last = [], 0, 0
    for rate, d in samples:
        if rate is not None:
            assert floor <= rate <= d // 2 and rate >= last, (rate, d, floor, last, figures)
            last = rate
        if not figures or figures[-1] != d:
            figures.append(d)
        floor = figures[-2] // 2 if len(figures) > 1 else 0
    assert board.file(RATE) == b"50"
    assert (board.file(STAT) or b"").startswith(b"Stat:0,DownladRate:100")


# ------------------------------------------------------ hostile servers ----

# (id, source, fault, short limits, status, message; None: stopped past the
# size limit). Only the announced length needs no short limit: 2^40 bytes
# pass the product build's too.
HOSTILE = [
    ("http-huge-length", "http", "hugelength", False, 4,
     "download refused: the server announces 1099511627776 bytes, more than a package for this board can have"),
    ("http-endless-chunked", "http", "chunked", True, 4, None),
    ("http-trickle", "http", "trickle:3", True, 4, "below %d bytes per second" % KNOBS_FLOOR_BPS),
    ("tftp-endless", "tftp", "endless", True, 255, None),
]
PAST_LIMIT = re.compile(r"download stopped: (\d+) bytes received, more than a package for this board can have "
                        r"\((\d+)\)")


@pytest.mark.parametrize("case", HOSTILE, ids=lambda c: c[0])
def test_hostile_server_is_cut_off_quickly(board, served, case):
    _, source, fault, knobs, status, message = case
    if knobs:
        use_knobs_build(board)
    board.conf(source + "_fault", fault)
    board.start_servers(**{source: SRV})
    before = snapshot(board, fresh=True)
    words = ["-skyfetch", URL] if source == "http" else ["-tftp", "127.0.0.1"]
    t0 = time.monotonic()
    r = board.run(update(board, *words, "all", "-check"), timeout=300)
    elapsed = time.monotonic() - t0
    assert r.status == status, r.output
    if message is None:
        # the figure is wherever the check caught it: past the limit
        m = PAST_LIMIT.search(r.stdout)
        assert m, r.output
        assert int(m.group(2)) == KNOBS_MAX_BYTES and int(m.group(1)) > KNOBS_MAX_BYTES
    else:
        assert message in r.stdout, r.output
    assert board.file(PKG) is None
    assert board.file(STAT) is None
    # one client run or request: the same server is not asked again (a tftp
    # transfer is recorded when the server gives the gone client up)
    deadline = time.monotonic() + 10
    while True:
        records = [x for x in server_records(board, source) if x.get("op", "RRQ") == "RRQ"
                   and not x.get("retransmit")]
        if records or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert len(records) == 1, records
    assert elapsed < 90, elapsed
    assert snapshot(board) == before

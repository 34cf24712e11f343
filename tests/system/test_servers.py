"""The loopback tftp, ftp and HTTP servers the acquisition tests fetch from."""

import http.client
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

import pytest

SERVE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "board", "servers", "serve.py")
SIZE = 3_000_000


def records(board, proto, count=1):
    """The server's request records, once at least count are written.

    tftp and ftp write theirs when a transfer or login ends, which may be
    just after the client has exited.
    """
    deadline = time.monotonic() + 5
    while True:
        recs = [json.loads(line) for line in board.tool_log(proto)]
        if len(recs) >= count or time.monotonic() > deadline:
            return recs
        time.sleep(0.05)


def credential(board):
    cred = board.credential
    return (cred, cred) if isinstance(cred, str) else tuple(cred)


@pytest.fixture
def site():
    """A served directory with a package and one in a sub-directory."""
    root = tempfile.mkdtemp(prefix="site", dir="/tmp")
    content = random.Random(7).randbytes(SIZE)
    with open(os.path.join(root, "Program.bin"), "wb") as f:
        f.write(content)
    os.mkdir(os.path.join(root, "v2"))
    with open(os.path.join(root, "v2", "Program.bin"), "wb") as f:
        f.write(content[:10000])
    return root, content


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- tftp --

def tftp(board, remote, local="/tmp/got"):
    # The update tool's own word order.
    return board.run(["tftp", "-g", "-r", remote, "-l", local, "127.0.0.1", "-b", "8192"])


@pytest.mark.parametrize("remote,size", [("Program.bin", SIZE), ("v2/Program.bin", 10000)])
def test_tftp_serves_files_with_the_requested_block_size(board, site, remote, size):
    root, content = site
    board.start_servers(tftp=root)
    r = tftp(board, remote)
    assert r.status == 0, r.output
    assert read_file("/tmp/got") == content[:size]
    rec = records(board, "tftp")[-1]
    assert rec["file"] == remote and rec["result"] == "served"
    assert rec["options"]["blksize"] == "8192" and rec["bytes"] == size


@pytest.mark.parametrize("remote,result", [
    ("missing.bin", "not found"),
    ("../../etc/passwd", "access violation"),
])
def test_tftp_refuses_what_it_does_not_serve(board, site, remote, result):
    board.start_servers(tftp=site[0])
    assert tftp(board, remote).status != 0
    assert records(board, "tftp")[-1]["result"] == result


def test_tftp_refuses_the_first_transfers_then_serves(board, site):
    root, content = site
    board.start_servers(tftp=root)
    board.conf("tftp_fault", "refusex2")
    statuses = [tftp(board, "Program.bin").status for _ in range(3)]
    assert statuses[0] != 0 and statuses[1] != 0 and statuses[2] == 0
    assert read_file("/tmp/got") == content
    assert [r["result"] for r in records(board, "tftp", 3)] == ["refused", "refused", "served"]
    assert board.file("/board/conf/tftp_fault").split() == [b"refusex0"]


def test_tftp_silent_server_never_answers(board, site):
    board.start_servers(tftp=site[0])
    board.conf("tftp_fault", "silent")
    r = tftp(board, "Program.bin")
    assert r.status != 0
    recs = records(board, "tftp")
    assert recs and all(rec["result"] == "ignored" for rec in recs)
    # The client's own retransmissions belong to the one transfer.
    assert len({rec["client"] for rec in recs}) == 1


# ----------------------------------------------------------------- ftp --

def test_ftp_serves_with_the_default_credential(board, site):
    root, content = site
    board.start_servers(ftp=root)
    user, password = credential(board)
    r = board.run(["ftpget", "-u", user, "-p", password, "127.0.0.1", "/tmp/got",
                   "v2/Program.bin"])
    assert r.status == 0, r.output
    assert read_file("/tmp/got") == content[:10000]
    assert board.run(["ftpget", "-u", user, "-p", password + "x", "127.0.0.1",
                      "/tmp/got2", "Program.bin"]).status != 0
    assert [(r["cmd"], r.get("ok")) for r in records(board, "ftp", 3)] == [
        ("login", True), ("RETR", None), ("login", False)]


def test_ftp_refuses_the_first_retrieval(board, site):
    root, content = site
    board.start_servers(ftp=root)
    board.conf("ftp_fault", "refusex1")
    user, password = credential(board)
    cmd = ["ftpget", "-u", user, "-p", password, "127.0.0.1", "/tmp/got", "Program.bin"]
    assert board.run(cmd).status != 0
    assert board.run(cmd).status == 0
    assert read_file("/tmp/got") == content


@pytest.fixture
def own_server():
    """serve.py on high ports with its own log and knob directories."""
    procs = []

    def start(*args):
        work = tempfile.mkdtemp(prefix="serve", dir="/tmp")
        ready = os.path.join(work, "ready")
        out = os.path.join(work, "serve.out")
        with open(out, "wb") as f:
            p = subprocess.Popen([sys.executable, SERVE, "--log", work, "--conf", work,
                                  "--ready", ready] + list(args),
                                 stdout=f, stderr=f)
        procs.append(p)
        # Ready or gone: a loaded host may take long to start Python, and the
        # backstop only keeps a hung start from holding the suite forever.
        backstop = time.monotonic() + 300
        while not os.path.exists(ready) and p.poll() is None and time.monotonic() < backstop:
            time.sleep(0.05)
        assert os.path.exists(ready), "serve.py did not start:\n" + read_file(out).decode(errors="replace")
        return work

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


def test_ftp_password_with_blanks_quotes_and_semicolons(board, site, own_server):
    root, content = site
    user, password = "up date", "a b'c\";d $x"
    work = own_server("--ftp", root, "--ftp-port", "2121",
                      "--ftp-user", user, "--ftp-password", password)
    r = board.run(["ftpget", "-P", "2121", "-u", user, "-p", password, "127.0.0.1",
                   "/tmp/got", "Program.bin"])
    assert r.status == 0, r.output
    assert read_file("/tmp/got") == content
    log = read_file(os.path.join(work, "ftp.log")).decode()
    assert "up date" in log and password not in log


def listeners(table):
    """{port: local address} of the sockets in /proc/net/<table> bound to a port."""
    found = {}
    if not os.path.exists("/proc/net/" + table):
        return found
    with open("/proc/net/" + table) as f:
        next(f)
        for line in f:
            fields = line.split()
            addr, port = fields[1].split(":")
            listening = table == "udp" or fields[3] == "0A"
            if listening:
                found.setdefault(int(port, 16), set()).add(addr)
    return found


def test_servers_listen_on_loopback_only(board, site):
    root = site[0]
    board.start_servers(tftp=root, ftp=root, http=root)
    tcp, udp = listeners("tcp"), listeners("udp")
    assert tcp[21] == {"0100007F"} and tcp[80] == {"0100007F"}
    assert udp[69] == {"0100007F"}
    assert not {21, 80} & set(listeners("tcp6")) and 69 not in listeners("udp6")


# ---------------------------------------------------------------- http --

def get(path="/Program.bin", headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=timeout)
    conn.request("GET", path, headers=headers or {})
    return conn, conn.getresponse()


def read_until_quiet(resp, quiet=2.0):
    """Body bytes until the server closes or sends nothing for quiet seconds."""
    resp.fp.raw._sock.settimeout(quiet)
    got = bytearray()
    while True:
        try:
            chunk = resp.fp.read1(65536)
        except (socket.timeout, TimeoutError):
            return bytes(got), "quiet"
        if not chunk:
            return bytes(got), "closed"
        got += chunk


def test_http_serves_the_whole_file(board, site):
    root, content = site
    board.start_servers(http=root)
    conn, resp = get()
    assert resp.status == 200
    assert int(resp.getheader("Content-Length")) == SIZE
    assert resp.read() == content
    conn.close()
    assert records(board, "http") == [{"proto": "http", "request": "GET /Program.bin HTTP/1.1",
                                      "range": None, "status": 200, "fault": None}]


@pytest.mark.parametrize("rng,status,first,last", [
    ("bytes=1000000-", 206, 1000000, SIZE - 1),
    ("bytes=10-19", 206, 10, 19),
    ("bytes=-100", 206, SIZE - 100, SIZE - 1),
    ("bytes=3000000-", 416, None, None),
])
def test_http_honours_range(board, site, rng, status, first, last):
    root, content = site
    board.start_servers(http=root)
    conn, resp = get(headers={"Range": rng})
    body = resp.read()
    conn.close()
    assert resp.status == status
    if status == 206:
        assert resp.getheader("Content-Range") == "bytes %d-%d/%d" % (first, last, SIZE)
        assert int(resp.getheader("Content-Length")) == last - first + 1
        assert body == content[first:last + 1]
    assert records(board, "http")[-1]["range"] == rng


def test_http_stall_then_resumed_request(board, site):
    root, content = site
    board.start_servers(http=root)
    board.conf("http_fault", "stall:1000000x1")

    conn, resp = get()
    assert resp.status == 200 and int(resp.getheader("Content-Length")) == SIZE
    part, how = read_until_quiet(resp)
    conn.close()
    assert (len(part), how) == (1000000, "quiet")

    conn, resp = get(headers={"Range": "bytes=%d-" % len(part)})
    rest = resp.read()
    conn.close()
    assert resp.status == 206
    assert part + rest == content
    recs = records(board, "http")
    assert [(r["range"], r["status"], r["fault"]) for r in recs] == [
        (None, 200, "stall:1000000x1"), ("bytes=1000000-", 206, None)]


def test_http_close_early(board, site):
    board.start_servers(http=site[0])
    board.conf("http_fault", "close:5000")
    conn, resp = get()
    assert int(resp.getheader("Content-Length")) == SIZE
    part, how = read_until_quiet(resp)
    conn.close()
    assert (len(part), how) == (5000, "closed")
    assert part == site[1][:5000]


def test_http_without_content_length(board, site):
    board.start_servers(http=site[0])
    board.conf("http_fault", "nolengthx1")
    conn, resp = get()
    assert resp.status == 200 and resp.getheader("Content-Length") is None
    assert resp.read() == site[1]
    conn.close()
    conn, resp = get()
    assert int(resp.getheader("Content-Length")) == SIZE
    conn.close()


def test_http_404_with_a_large_body(board, site):
    board.start_servers(http=site[0])
    board.conf("http_fault", "404:30000")
    conn, resp = get()
    body = resp.read()
    conn.close()
    assert resp.status == 404
    assert int(resp.getheader("Content-Length")) == len(body) == 30000


def test_http_redirects_to_itself(board, site):
    board.start_servers(http=site[0])
    board.conf("http_fault", "redirectx1")
    conn, resp = get()
    resp.read()
    conn.close()
    assert resp.status == 302 and resp.getheader("Location") == "/Program.bin"
    conn, resp = get()
    assert resp.status == 200 and resp.read() == site[1]
    conn.close()


def test_http_faults_are_taken_in_order(board, site):
    board.start_servers(http=site[0])
    board.conf("http_fault", "404:20000x1\nclose:10x2\n")
    statuses = []
    for _ in range(4):
        conn, resp = get()
        part, _ = read_until_quiet(resp)
        statuses.append((resp.status, len(part)))
        conn.close()
    assert statuses == [(404, 20000), (200, 10), (200, 10), (200, SIZE)]
    assert board.file("/board/conf/http_fault").split() == [b"404:20000x0", b"close:10x0"]

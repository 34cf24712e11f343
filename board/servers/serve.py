#!/usr/bin/python3
"""Loopback tftp, ftp and HTTP servers for the board's acquisition tests.

Every server binds 127.0.0.1 only. Each request is recorded as one JSON line
in LOGDIR/tftp.log, LOGDIR/ftp.log or LOGDIR/http.log, so a test can check
what the client asked for (file, options, Range) and what it was given.

Faults are consumed in the order given, one per request (tftp: one per
transfer, that is per client port; ftp: one per RETR; HTTP: one per request).
A fault written KIND[:N]xK applies to K requests; without xK it never runs
out. Requests beyond the listed faults are served normally. The faults come
from --*-fault options or, when it exists, from the knob file
CONFDIR/tftp_fault, ftp_fault or http_fault (one fault per line), which is
read at every request and rewritten with the counts left.
"""

import argparse
import errno
import json
import logging
import os
import re
import select
import signal
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

HOST = "127.0.0.1"


class Recorder:
    """Appends one JSON object per line; shared by the server threads."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, **fields):
        line = json.dumps(fields, sort_keys=True) + "\n"
        with self.lock:
            with open(self.path, "a") as f:
                f.write(line)


class FaultQueue:
    """Ordered faults, each good for a number of requests (None: unlimited).

    When the knob file exists it replaces the faults given on the command
    line: it is read at every request and rewritten with the counts left, so
    a test can arm faults while the server runs.
    """

    def __init__(self, faults, kinds, knob=None):
        self.lock = threading.Lock()
        self.kinds = kinds
        self.knob = knob
        self.entries = self.parse(faults or [])

    def parse(self, faults):
        entries = []
        for text in faults:
            m = re.fullmatch(FAULT_RE, text)
            if not m or m.group("kind") not in self.kinds:
                raise ValueError("bad fault %r" % text)
            arg, count = m.group("arg"), m.group("count")
            entries.append([m.group("kind"),
                            int(arg) if arg is not None else None,
                            int(count) if count is not None else None])
        return entries

    @staticmethod
    def text(entry):
        text = entry[0]
        if entry[1] is not None:
            text += ":%d" % entry[1]
        if entry[2] is not None:
            text += "x%d" % entry[2]
        return text

    @staticmethod
    def pick(entries):
        for entry in entries:
            if entry[2] is None or entry[2] > 0:
                taken = FaultQueue.text(entry)
                if entry[2] is not None:
                    entry[2] -= 1
                return entry[0], entry[1], taken
        return None

    def take(self):
        """Return (kind, arg, text) for the next request, or None."""
        with self.lock:
            if self.knob and os.path.exists(self.knob):
                try:
                    with open(self.knob) as f:
                        faults = [w for w in f.read().split() if w]
                    entries = self.parse(faults)
                except (OSError, ValueError) as e:
                    print("serve: ignoring %s: %s" % (self.knob, e),
                          file=sys.stderr, flush=True)
                    return None
                fault = self.pick(entries)
                if fault:
                    tmp = self.knob + ".tmp"
                    with open(tmp, "w") as f:
                        f.write("".join(self.text(e) + "\n" for e in entries))
                    os.rename(tmp, self.knob)
                return fault
            return self.pick(self.entries)


FAULT_RE = r"(?P<kind>[a-z0-9]+?)(?::(?P<arg>\d+))?(?:x(?P<count>\d+))?"


def resolve(root, name):
    """Map a client's file name into root; None when it would leave it."""
    rel = name.lstrip("/")
    if not rel:
        return None
    path = os.path.realpath(os.path.join(root, rel))
    base = os.path.realpath(root)
    if path != base and not path.startswith(base + os.sep):
        return None
    return path


# ---------------------------------------------------------------- tftp ----

OP_RRQ, OP_WRQ, OP_DATA, OP_ACK, OP_ERROR, OP_OACK = 1, 2, 3, 4, 5, 6
TFTP_TIMEOUT = 1.0
TFTP_RETRIES = 5


def tftp_error(sock, addr, code, text):
    sock.sendto(struct.pack("!HH", OP_ERROR, code) + text.encode() + b"\0", addr)


class TftpServer:
    """Read-only tftp (octet mode, blksize and tsize options)."""

    def __init__(self, root, port, faults, knob, recorder):
        self.root = root
        self.faults = FaultQueue(faults, {"refuse", "silent", "endless"}, knob)
        self.recorder = recorder
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, port))
        self.port = self.sock.getsockname()[1]
        # Client ports seen; a retransmitted request belongs to its transfer.
        self.transfers = {}
        self.stopping = False

    def serve_forever(self):
        while not self.stopping:
            r, _, _ = select.select([self.sock], [], [], 0.5)
            if not r:
                continue
            try:
                pkt, addr = self.sock.recvfrom(65536)
            except OSError:
                continue
            self.handle(pkt, addr)

    def handle(self, pkt, addr):
        if len(pkt) < 4:
            return
        op = struct.unpack("!H", pkt[:2])[0]
        if op == OP_WRQ:
            self.recorder.write(proto="tftp", op="WRQ", client=addr[1],
                                result="refused")
            tftp_error(self.sock, addr, 2, "read-only server")
            return
        if op != OP_RRQ:
            return
        words = pkt[2:].split(b"\0")
        if len(words) < 2:
            tftp_error(self.sock, addr, 4, "malformed request")
            return
        name = words[0].decode("latin-1")
        mode = words[1].decode("latin-1").lower()
        opts = {}
        rest = words[2:]
        for i in range(0, len(rest) - 1, 2):
            if rest[i]:
                opts[rest[i].decode("latin-1").lower()] = rest[i + 1].decode("latin-1")
        known = self.transfers.get(addr)
        if known is not None:
            # A retransmitted request: a running transfer answers it itself.
            if known == "silent":
                self.recorder.write(proto="tftp", op="RRQ", file=name,
                                    options=opts, client=addr[1],
                                    result="ignored", retransmit=True)
            return
        fault = self.faults.take()
        if fault and fault[0] == "silent":
            self.transfers[addr] = "silent"
            self.recorder.write(proto="tftp", op="RRQ", file=name, options=opts,
                                client=addr[1], result="ignored", fault=fault[2])
            return
        if fault and fault[0] == "refuse":
            self.transfers[addr] = "refused"
            self.recorder.write(proto="tftp", op="RRQ", file=name, options=opts,
                                client=addr[1], result="refused", fault=fault[2])
            tftp_error(self.sock, addr, 0, "refused")
            return
        self.transfers[addr] = "served"
        endless = bool(fault and fault[0] == "endless")
        t = threading.Thread(target=self.transfer, args=(name, mode, opts, addr, endless),
                             daemon=True)
        t.start()

    def transfer(self, name, mode, opts, addr, endless=False):
        path = resolve(self.root, name)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((HOST, 0))
        result = "served"
        sent = 0
        try:
            if mode != "octet":
                result = "bad mode"
                tftp_error(sock, addr, 4, "only octet mode")
                return
            if path is None:
                result = "access violation"
                tftp_error(sock, addr, 2, "access violation")
                return
            try:
                f = open(path, "rb")
            except OSError:
                result = "not found"
                tftp_error(sock, addr, 1, "file not found")
                return
            with f:
                size = os.fstat(f.fileno()).st_size
                blksize = 512
                oack = {}
                if "blksize" in opts:
                    try:
                        want = int(opts["blksize"])
                    except ValueError:
                        want = 512
                    if 8 <= want <= 65464:
                        blksize = want
                        oack["blksize"] = str(blksize)
                if "tsize" in opts:
                    oack["tsize"] = str(size)
                if oack:
                    payload = struct.pack("!H", OP_OACK) + b"".join(
                        k.encode() + b"\0" + v.encode() + b"\0"
                        for k, v in oack.items())
                    if not self.exchange(sock, addr, payload, 0):
                        result = "timeout"
                        return
                block = 1
                while not self.stopping:
                    # endless: full blocks of the file's bytes, over and over
                    data = f.read(blksize)
                    if endless and len(data) < blksize:
                        f.seek(0)
                        data = (data + f.read(blksize))[:blksize].ljust(blksize, b"\0")
                    payload = struct.pack("!HH", OP_DATA, block & 0xFFFF) + data
                    if not self.exchange(sock, addr, payload, block & 0xFFFF):
                        result = "timeout"
                        return
                    sent += len(data)
                    if len(data) < blksize:
                        break
                    block += 1
        finally:
            sock.close()
            self.recorder.write(proto="tftp", op="RRQ", file=name, options=opts,
                                client=addr[1], result=result, bytes=sent)

    def exchange(self, sock, addr, payload, block):
        """Send payload until the client acknowledges block."""
        for _ in range(TFTP_RETRIES):
            sock.sendto(payload, addr)
            deadline = time.monotonic() + TFTP_TIMEOUT
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                r, _, _ = select.select([sock], [], [], left)
                if not r:
                    break
                pkt, src = sock.recvfrom(65536)
                if src != addr or len(pkt) < 4:
                    continue
                op, num = struct.unpack("!HH", pkt[:4])
                if op == OP_ERROR:
                    return False
                if op == OP_ACK and num == block:
                    return True
        return False


# ----------------------------------------------------------------- ftp ----

def make_ftp_server(root, port, user, password, faults, knob, recorder):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    queue = FaultQueue(faults, {"refuse"}, knob)

    class Handler(FTPHandler):
        auth_failed_timeout = 0.2
        passive_ports = None
        banner = "board ftp ready"

        def on_login(self, username):
            recorder.write(proto="ftp", cmd="login", user=username, ok=True)

        def on_login_failed(self, username, password):
            # The password is never recorded.
            recorder.write(proto="ftp", cmd="login", user=username, ok=False)

        def ftp_RETR(self, file):
            rel = os.path.relpath(file, os.path.realpath(root))
            fault = queue.take()
            if fault:
                recorder.write(proto="ftp", cmd="RETR", file=rel,
                               result="refused", fault=fault[2])
                self.respond("550 Refused.")
                return None
            recorder.write(proto="ftp", cmd="RETR", file=rel, result="served")
            return super().ftp_RETR(file)

    log = logging.getLogger("pyftpdlib")
    if not log.handlers:
        handler = logging.StreamHandler(sys.stderr)
        log.addHandler(handler)
    log.setLevel(logging.WARNING)

    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elr")
    Handler.authorizer = auth
    server = FTPServer((HOST, port), Handler)
    return server


# ---------------------------------------------------------------- http ----

HTTP_KINDS = {"stall", "close", "nolength", "404", "redirect", "hugelength", "chunked", "trickle"}
HUGE_LENGTH = 1 << 40
HANG_LIMIT = 600.0


def filler(n):
    unit = b"not found; this body only fills space.\n"
    return (unit * (n // len(unit) + 1))[:n]


class HttpHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "boardhttp"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        srv = self.server
        rng = self.headers.get("Range")
        fault = srv.faults.take()
        kind, arg = (fault[0], fault[1]) if fault else (None, None)
        rel = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        path = resolve(srv.root, rel)

        def record(status):
            srv.recorder.write(proto="http", request=self.requestline,
                               range=rng, status=status,
                               fault=fault[2] if fault else None)

        def short_answer(status, body, *headers):
            """A whole answer with its body, then the connection closes."""
            record(status)
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if not head:
                self.wfile.write(body)
            self.close_connection = True

        if kind == "404":
            short_answer(404, filler(arg if arg is not None else 20000), ("Content-Type", "text/plain"))
            return
        if kind == "redirect":
            short_answer(302, b"", ("Location", self.path))
            return
        if path is None or not os.path.isfile(path):
            short_answer(404, b"not found\n")
            return

        size = os.path.getsize(path)
        start, end = 0, size - 1
        status = 200
        if rng:
            m = re.fullmatch(r"bytes=(\d*)-(\d*)", rng.strip())
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    start = int(m.group(1))
                    if m.group(2):
                        end = min(int(m.group(2)), size - 1)
                else:
                    start = max(0, size - int(m.group(2)))
                if start >= size or start > end:
                    record(416)
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.close_connection = True
                    return
                status = 206
        length = end - start + 1 if size else 0
        if kind in ("hugelength", "chunked"):
            self.endless(path, head, kind)
            return
        record(status)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        if kind != "nolength":
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        limit = length
        if kind in ("stall", "close"):
            limit = min(length, arg or 0)
        # trickle:N: N bytes a second (default 3)
        piece = max(1, arg or 3) if kind == "trickle" else 65536
        with open(path, "rb") as f:
            f.seek(start)
            left = limit
            while left > 0:
                if kind == "trickle":
                    if self.server.stopping:
                        return
                    time.sleep(1.0)
                chunk = f.read(min(piece, left))
                if not chunk:
                    break
                try:
                    self.wfile.write(chunk)
                except OSError:
                    return
                left -= len(chunk)
        self.wfile.flush()
        if kind == "stall":
            self.hang()

    def endless(self, path, head, kind):
        """The file's bytes over and over, without end: announced as 2^40
        bytes (hugelength) or sent in chunks (chunked)."""
        self.server.recorder.write(proto="http", request=self.requestline, range=self.headers.get("Range"),
                                   status=200, fault=kind)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind == "hugelength":
            self.send_header("Content-Length", str(HUGE_LENGTH))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        with open(path, "rb") as f:
            data = f.read(65536) or b"\0" * 65536
        out = data if kind == "hugelength" else b"%x\r\n%s\r\n" % (len(data), data)
        try:
            while not self.server.stopping:
                self.wfile.write(out)
        except OSError:
            return

    def hang(self):
        """Send nothing more until the client gives up (or the limit)."""
        deadline = time.monotonic() + HANG_LIMIT
        sock = self.connection
        while not self.server.stopping and time.monotonic() < deadline:
            r, _, _ = select.select([sock], [], [], 0.5)
            if r:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return


class HttpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root, port, faults, knob, recorder):
        self.root = root
        self.faults = FaultQueue(faults, HTTP_KINDS, knob)
        self.recorder = recorder
        self.stopping = False
        super().__init__((HOST, port), HttpHandler)


# ---------------------------------------------------------------- main ----

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tftp", metavar="DIR")
    ap.add_argument("--tftp-port", type=int, default=69)
    ap.add_argument("--tftp-fault", action="append", metavar="FAULT",
                    help="refuse[xK] or silent[xK]")
    ap.add_argument("--ftp", metavar="DIR")
    ap.add_argument("--ftp-port", type=int, default=21)
    ap.add_argument("--ftp-user")
    ap.add_argument("--ftp-password")
    ap.add_argument("--ftp-fault", action="append", metavar="FAULT",
                    help="refuse[xK]")
    ap.add_argument("--http", metavar="DIR")
    ap.add_argument("--http-port", type=int, default=80)
    ap.add_argument("--http-fault", action="append", metavar="FAULT",
                    help="stall:N, close:N, nolength, 404[:N], redirect; each [xK]")
    ap.add_argument("--log", metavar="DIR", default="/board/log")
    ap.add_argument("--conf", metavar="DIR", default="/board/conf",
                    help="where the fault knob files are looked for")
    ap.add_argument("--ready", metavar="FILE",
                    help="written once every server listens")
    args = ap.parse_args(argv)

    if not (args.tftp or args.ftp or args.http):
        ap.error("nothing to serve")
    if args.ftp and (args.ftp_user is None or args.ftp_password is None):
        ap.error("--ftp needs --ftp-user and --ftp-password")
    for d in (args.tftp, args.ftp, args.http):
        if d and not os.path.isdir(d):
            ap.error("not a directory: %s" % d)
    os.makedirs(args.log, exist_ok=True)

    try:
        servers = []
        listening = []
        if args.tftp:
            tftp = TftpServer(args.tftp, args.tftp_port, args.tftp_fault,
                              os.path.join(args.conf, "tftp_fault"),
                              Recorder(os.path.join(args.log, "tftp.log")))
            servers.append((tftp.serve_forever, tftp))
            listening.append("tftp %s:%d" % (HOST, tftp.port))
        if args.ftp:
            ftp = make_ftp_server(args.ftp, args.ftp_port, args.ftp_user,
                                  args.ftp_password, args.ftp_fault,
                                  os.path.join(args.conf, "ftp_fault"),
                                  Recorder(os.path.join(args.log, "ftp.log")))
            servers.append((lambda: ftp.serve_forever(handle_exit=False), ftp))
            listening.append("ftp %s:%d" % (HOST, ftp.address[1]))
        if args.http:
            http = HttpServer(args.http, args.http_port, args.http_fault,
                              os.path.join(args.conf, "http_fault"),
                              Recorder(os.path.join(args.log, "http.log")))
            servers.append((http.serve_forever, http))
            listening.append("http %s:%d" % (HOST, http.server_address[1]))
    except ValueError as e:
        print("serve: %s" % e, file=sys.stderr)
        return 2
    except OSError as e:
        print("serve: %s" % e, file=sys.stderr)
        return 1

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    for target, _ in servers:
        threading.Thread(target=target, daemon=True).start()
    for line in listening:
        print("serve: " + line, flush=True)
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write("\n".join(listening) + "\n")
        os.rename(args.ready + ".tmp", args.ready)
    stop.wait()
    for _, srv in servers:
        srv.stopping = True
        if isinstance(srv, HttpServer):
            srv.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A user other than root who can write /tmp, as the system tests play it:
plants what it is told at the tool's fixed names, then waits (inotify) until
the tool has closed or moved a file there and tries to take it over.

    tmp_attacker.py SPEC.json READY STOP RESULT.json

SPEC: a list of {"name": "/tmp/x", "plant": null|"file"|"script"|"link"|"dir",
"target": path (link), "data": text (file, script), "act": null|"swap"|"write",
"with": text (what a swap or a write puts there)}. READY is made once
everything is planted and watched; the program ends when STOP appears, and
writes what each attempt met to RESULT ("ok" or the error's name)."""

import ctypes
import errno
import json
import os
import select
import struct
import sys
import time

IN_CLOSE_WRITE = 0x008
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
EVENT = struct.Struct("iIII")

libc = ctypes.CDLL(None, use_errno=True)


def plant(spec):
    name, kind = spec["name"], spec.get("plant")
    if kind in ("file", "script"):
        with open(name, "w") as f:
            f.write(spec.get("data", "theirs\n"))
        os.chmod(name, 0o777 if kind == "script" else 0o666)
    elif kind == "link":
        os.symlink(spec["target"], name)
    elif kind == "dir":
        os.mkdir(name, 0o777)
        os.chmod(name, 0o777)
        os.symlink(spec.get("target", "/"), os.path.join(name, "inside"))


def act(spec, n):
    """The take-over: a file of the user's renamed over the name, or the
    tool's file opened for writing."""
    name, how = spec["name"], spec["act"]
    try:
        if how == "swap":
            own = "/tmp/.theirs.%d" % n
            with open(own, "wb") as f:
                f.write(spec["with"].encode("latin-1"))
            os.chmod(own, 0o777)
            os.rename(own, name)
        else:
            fd = os.open(name, os.O_WRONLY | os.O_NOFOLLOW)
            try:
                os.pwrite(fd, spec["with"].encode("latin-1"), 0)
            finally:
                os.close(fd)
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def main(spec_path, ready, stop, result_path):
    with open(spec_path) as f:
        specs = json.load(f)
    for spec in specs:
        plant(spec)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, b"/tmp", IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    wanted = {os.path.basename(s["name"]): (i, s) for i, s in enumerate(specs) if s.get("act")}
    results = {}
    open(ready, "w").close()
    deadline = time.monotonic() + 900
    while not os.path.exists(stop) and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            continue
        buf = os.read(fd, 65536)
        at = 0
        while at < len(buf):
            _, mask, _, length = EVENT.unpack_from(buf, at)
            raw = buf[at + EVENT.size:at + EVENT.size + length]
            at += EVENT.size + length
            base = raw.split(b"\0", 1)[0].decode(errors="replace")
            if base in wanted and base not in results and mask & (IN_CLOSE_WRITE | IN_MOVED_TO):
                i, spec = wanted[base]
                results[base] = act(spec, i)
    with open(result_path, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main(*sys.argv[1:5])

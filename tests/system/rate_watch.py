"""Records every value written to the progress file during a run (no tests here).

The tool rewrites the file in place (open with truncation, write, close), so a
reader woken by inotify after the fact can find the next value already there.
fanotify's open permission event holds each writer until its previous value has
been read: the recorded sequence is exact, whatever the machine's speed."""

import ctypes
import os
import select
import struct
import threading

FAN_CLASS_CONTENT = 0x04
FAN_CLOEXEC = 0x01
FAN_MARK_ADD = 0x01
FAN_CLOSE_WRITE = 0x08
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x01
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


class RateWatch:
    """Start before the run, stop() after it: values holds the written texts in order."""

    def __init__(self, path):
        self.values = []
        with open(path, "ab"):
            pass  # the mark needs the file; the tool truncates it anyway
        self._fd = _libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if _libc.fanotify_mark(self._fd, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_OPEN_PERM, AT_FDCWD,
                               path.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, "fanotify_mark " + path)
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def _loop(self):
        while True:
            ready, _, _ = select.select([self._fd, self._stop_r], [], [])
            if self._fd in ready:
                self._drain()
            elif self._stop_r in ready:
                return

    def _drain(self):
        buf = os.read(self._fd, 4096)
        pos = 0
        while pos + EVENT.size <= len(buf):
            length, _, _, _, mask, fd, _ = EVENT.unpack_from(buf, pos)
            pos += length
            if fd < 0:
                continue
            try:
                if mask & FAN_CLOSE_WRITE:
                    text = os.pread(fd, 64, 0).decode(errors="replace")
                    self.values.append(text)
                if mask & FAN_OPEN_PERM:
                    os.write(self._fd, struct.pack("iI", fd, FAN_ALLOW))
            finally:
                os.close(fd)

    def stop(self):
        os.write(self._stop_w, b"x")
        self._thread.join(5)
        # nothing may stay held once the run is over
        self._drain_nonblocking()
        os.close(self._fd)
        os.close(self._stop_r)
        os.close(self._stop_w)
        return self.values

    def _drain_nonblocking(self):
        while select.select([self._fd], [], [], 0)[0]:
            self._drain()

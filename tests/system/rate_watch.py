"""Records every value written to the progress file during a run (no tests here).

The tool writes each value into a new file beside the progress file and
renames it over that one. fanotify reports each of those files when it is
closed, in order, with a descriptor of its own: the value is read from it even
after later values have replaced it, so the recorded sequence is exact,
whatever the machine's speed."""

import ctypes
import os
import select
import struct
import threading

FAN_CLASS_NOTIF = 0x00
FAN_CLOEXEC = 0x01
FAN_MARK_ADD = 0x01
FAN_CLOSE_WRITE = 0x08
FAN_EVENT_ON_CHILD = 0x08000000
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid

_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_init.argtypes = [ctypes.c_uint, ctypes.c_uint]
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


class RateWatch:
    """Start before the run, stop() after it: values holds the written texts in order."""

    def __init__(self, path):
        self.values = []
        directory, self._name = os.path.split(path)
        self._fd = _libc.fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, os.O_RDONLY)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if _libc.fanotify_mark(self._fd, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                               directory.encode()) != 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(err, "fanotify_mark " + directory)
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
                if mask & FAN_CLOSE_WRITE and self._ours(fd):
                    self.values.append(os.pread(fd, 64, 0).decode(errors="replace"))
            finally:
                os.close(fd)

    def _ours(self, fd):
        """The progress file, under its own name or the one it is written under
        (by now it may have been renamed, or replaced and so deleted)."""
        name = os.path.basename(os.readlink("/proc/self/fd/%d" % fd))
        if name.endswith(" (deleted)"):
            name = name[:-len(" (deleted)")]
        return name == self._name or (name.startswith(self._name + ".") and name.endswith(".new"))

    def stop(self):
        os.write(self._stop_w, b"x")
        self._thread.join(5)
        self._drain_nonblocking()
        os.close(self._fd)
        os.close(self._stop_r)
        os.close(self._stop_w)
        return self.values

    def _drain_nonblocking(self):
        while select.select([self._fd], [], [], 0)[0]:
            self._drain()

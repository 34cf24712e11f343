"""System tests run inside the emulated board (board/run-system-tests boots it
once); the `board` fixture gives every test a fresh board."""
import os
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "board", "guest"))

IN_BOARD = os.path.isdir("/proc/board_sim")


def pytest_configure(config):
    config.addinivalue_line("markers", "arm64: also run on the emulated AArch64 board in CI")
    # These tests start the tool, which reboots, kills and mounts: never on the host.
    if not IN_BOARD:
        pytest.exit("tests/system runs inside the emulated board: use board/run-system-tests",
                    returncode=4)


@pytest.fixture(scope="session")
def _board_instance():
    import boardlib
    b = boardlib.Board()
    yield b
    b.stop_servers()


@pytest.fixture
def board(_board_instance):
    _board_instance.reset()
    yield _board_instance
    _board_instance.stop_servers()


# Each test that takes it once with the kernel guarding links in sticky
# directories (fs.protected_symlinks=1) and once following them freely.
@pytest.fixture(params=[1, 0], ids=["links_guarded", "links_followed"])
def guarded(request):
    path = "/proc/sys/fs/protected_symlinks"
    with open(path) as f:
        old = f.read().strip()
    with open(path, "w") as f:
        f.write(str(request.param))
    yield request.param
    with open(path, "w") as f:
        f.write(old)

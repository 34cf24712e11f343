"""Boot environment re-seal and nvram on the board: real NAND partitions,
bad blocks, strace's fault injection and the board's nvram device."""

import pytest

from env_support import (BACKENV, ENV, LARGE, NEW_IMAGE, NEW_LOADER, OLD_IMAGE, OLD_LOADER, SMALL, injected,
                         is_sealed, make_copy, prepare_env_board, reseal_argv, seal, state_of)
from test_fetch_support import INSTALLED_INNER, VERSION_FILE, log_messages


def reseal_cases():
    # (id, image, loader, old seal of primary, of backup, new block size, policy message)
    return [
        ("to-small-from-large", NEW_IMAGE, OLD_LOADER, LARGE, LARGE, SMALL, "Local need to update env"),
        ("to-large-from-small", OLD_IMAGE, NEW_LOADER, SMALL, SMALL, LARGE, "Image need to update env"),
        ("mixed-old-seals", OLD_IMAGE, OLD_LOADER, SMALL, LARGE, LARGE, "Image need to update env"),
        ("same-size", "B1023P01", "V109", SMALL, SMALL, SMALL, "Local need to update env"),
    ]


@pytest.mark.parametrize("case", reseal_cases(), ids=lambda c: c[0])
def test_reseal_through_a_boot_loader_installation(board, case):
    _, pub, rev, p_old, b_old, n, why = case
    primary, backup = make_copy(p_old, 1), make_copy(b_old, 2)
    prepare_env_board(board, pub=pub, rev=rev, primary=primary, backup=backup)
    r = board.run(reseal_argv(board), timeout=180)
    assert why + "\n" in r.stdout, r.output
    assert "\nsuccess to update envcrc bakenvcrc. \n" in r.stdout, r.output
    for part, old in ((ENV, primary), (BACKENV, backup)):
        copy = board.read_partition(part)
        assert copy[4:] == old[4:], part
        assert is_sealed(copy, n), part
        assert state_of(copy, old, n) in ("new", "old")
    assert any(why in l for l in log_messages(board))



def no_reseal_cases():
    # (id, image, loader, version file inner version)
    return [
        ("loader-58", NEW_IMAGE, NEW_LOADER, None),
        ("newer-image-loader-60", "B1023P00", "V160", None),
        ("other-product-line", OLD_IMAGE, OLD_LOADER, "QMDXV300R003B04SP01"),
    ]


@pytest.mark.parametrize("case", no_reseal_cases(), ids=lambda c: c[0])
def test_no_reseal_leaves_both_copies(board, case):
    _, pub, rev, inner = case
    kw = {}
    if inner is not None:
        kw["version"] = VERSION_FILE.replace(INSTALLED_INNER, inner)
    primary, backup = make_copy(LARGE, 3), make_copy(SMALL, 4)
    prepare_env_board(board, pub=pub, rev=rev, primary=primary, backup=backup, **kw)
    r = board.run(reseal_argv(board), timeout=180)
    assert "\nno need to update envcrc bakenvcrc. \n" in r.stdout, r.output
    assert "need to update env\n" not in r.stdout
    assert board.read_partition(ENV) == primary
    assert board.read_partition(BACKENV) == backup


def test_backup_erase_stopped_by_a_bad_block(board):
    """The erase runs into the backup's last block, which is bad: the primary
    keeps its new seal, the backup gets its old bytes back."""
    board.set_bad_blocks([(BACKENV, 3)])
    primary = make_copy(SMALL, 5)
    # what the backup reads as: three good blocks of data, the bad one erased
    backup = seal(make_copy(LARGE, 6)[:3 * SMALL] + b"\xff" * SMALL, LARGE)
    prepare_env_board(board, pub=OLD_IMAGE, rev=NEW_LOADER, primary=primary)
    board.write_partition(BACKENV, backup[:3 * SMALL])
    assert board.read_partition(BACKENV) == backup
    r = board.run(reseal_argv(board), timeout=180)
    assert "Image need to update env\n" in r.stdout, r.output
    assert "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n" in r.stdout, r.output
    assert "BakEnv old copy written back\n" in r.stdout, r.output
    assert "\nfailed to update back env iRet -1.\n" in r.stdout
    assert "success to update envcrc" not in r.stdout
    assert r.reboot  # a failed run ends with the reboot
    assert state_of(board.read_partition(ENV), primary, LARGE) == "new"
    assert board.read_partition(BACKENV) == backup


KILLED = 128 + 9


def fault_cases():
    # (id, injections, primary after, backup after, messages)
    # On a 128 KiB re-seal of copies sealed at 512 KiB. Syscalls on the two
    # partitions only: reads 1-2 take the copies in, then per copy erase
    # (ioctl), write, read-back.
    fail = "\nfailed to update back env iRet -1.\n"
    return [
        ("cut-before-primary-write", ["write:signal=SIGKILL:when=1"], "lost", "old", None),
        ("cut-before-primary-read-back", ["read:signal=SIGKILL:when=3"], "new", "old", None),
        ("cut-before-backup-erase", ["ioctl:signal=SIGKILL:when=2"], "new", "old", None),
        ("cut-before-backup-write", ["write:signal=SIGKILL:when=2"], "new", "lost", None),
        ("primary-erase-fails", ["ioctl:error=EIO:when=1"], "old", "old",
         ["Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n", "Env old copy still in place\n",
          fail]),
        ("primary-write-fails", ["write:error=EIO:when=1"], "old", "old",
         ["Failed to wirte bakenv", "Env old copy written back\n", fail]),
        ("primary-read-back-fails", ["read:error=EIO:when=3"], "old", "old",
         ["Env Failed to verify flash\n", "Env old copy written back\n", fail]),
        ("backup-write-fails", ["write:error=EIO:when=2"], "new", "old",
         ["Failed to wirte bakenv", "BakEnv old copy written back\n", fail]),
        ("primary-write-fails-for-good", ["write:error=EIO:when=1+"], "lost", "old",
         ["Failed to wirte bakenv", "Env Failed to write back the old copy\n", fail]),
        ("cut-in-primary-write-back", ["write:error=EIO:when=1", "ioctl:signal=SIGKILL:when=2"], "lost", "old",
         None),
        ("primary-read-fails", ["read:error=EIO:when=1"], "old", "old", ["Env Failed to read flash\n", fail]),
        ("backup-read-fails", ["read:error=EIO:when=2"], "old", "old", ["BakEnv Failed to read flash\n", fail]),
    ]


@pytest.mark.parametrize("case", fault_cases(), ids=lambda c: c[0])
def test_reseal_faults_keep_one_valid_copy(board, case):
    _, injections, want_primary, want_backup, messages = case
    primary, backup = make_copy(LARGE, 7), make_copy(LARGE, 8)
    prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, primary=primary, backup=backup)
    r = board.run(reseal_argv(board, injections), timeout=180)
    assert injected(board) >= 1, r.output
    got = (state_of(board.read_partition(ENV), primary, SMALL),
           state_of(board.read_partition(BACKENV), backup, SMALL))
    assert got == (want_primary, want_backup), r.output
    if messages is None:
        assert r.status == KILLED, r.output
        assert "envcrc" not in r.stdout
    else:
        for m in messages:
            assert m in r.stdout, r.output
        assert r.reboot
        assert "success to update envcrc" not in r.stdout


def test_debug_tmp(board):
    primary, backup = make_copy(LARGE, 7), make_copy(LARGE, 8)
    prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, primary=primary, backup=backup)
    r = board.run(reseal_argv(board, ["write:signal=SIGKILL:when=1"]), timeout=180)
    print(r)
    print((board.file("/board/log/strace.out") or b"").decode())
    print(state_of(board.read_partition(ENV), primary, SMALL), state_of(board.read_partition(BACKENV), backup, SMALL))
    r = board.run(reseal_argv(board, ['write:error=EIO:when=1', 'ioctl:signal=SIGKILL:when=2']), timeout=180)
    print(r)
    print((board.file("/board/log/strace.out") or b"").decode())
    print(state_of(board.read_partition(ENV), primary, SMALL), state_of(board.read_partition(BACKENV), backup, SMALL))
    assert 0

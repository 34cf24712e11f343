"""Boot environment re-seal and nvram on the board: real NAND partitions,
bad blocks, strace's fault injection and the board's nvram device."""

import os

import pytest

import boardlib
from env_support import (BACKENV, ENV, ENV_VERSION_FILE, KILLED, LARGE, NEW_IMAGE, NEW_LOADER, OLD_IMAGE,
                         OLD_LOADER, SMALL,
                         SUITE_FAULTS, check_fault_case, fault_cases, is_sealed, make_copy, prepare_env_board,
                         reseal_argv, seal, state_of)
from fetch_support import INSTALLED_INNER, log_messages


def reseal_cases():
    # (id, image, loader, old seal of primary, of backup, new block size, policy message)
    return [
        ("to-small-from-large", NEW_IMAGE, OLD_LOADER, LARGE, LARGE, SMALL, "Local need to update env"),
        ("to-large-from-small", OLD_IMAGE, NEW_LOADER, SMALL, SMALL, LARGE, "Image need to update env"),
        ("mixed-old-seals", OLD_IMAGE, OLD_LOADER, SMALL, LARGE, LARGE, "Image need to update env"),
        ("same-size", "B1023P01", "V109", SMALL, SMALL, SMALL, "Local need to update env"),
    ]


@pytest.mark.parametrize("case", reseal_cases(), ids=lambda c: c[0])
@pytest.mark.arm64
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
        ("other-product-line", OLD_IMAGE, OLD_LOADER, "QMDXV300R003B04SP01"),
    ]


@pytest.mark.parametrize("case", no_reseal_cases(), ids=lambda c: c[0])
def test_no_reseal_leaves_both_copies(board, case):
    _, pub, rev, inner = case
    kw = {}
    if inner is not None:
        kw["version"] = ENV_VERSION_FILE.replace(INSTALLED_INNER, inner)
    primary, backup = make_copy(LARGE, 3), make_copy(SMALL, 4)
    prepare_env_board(board, pub=pub, rev=rev, primary=primary, backup=backup, **kw)
    r = board.run(reseal_argv(board), timeout=180)
    assert "\nno need to update envcrc bakenvcrc. \n" in r.stdout, r.output
    assert "need to update env\n" not in r.stdout
    assert board.read_partition(ENV) == primary
    assert board.read_partition(BACKENV) == backup


def test_reseal_with_no_valid_copy_leaves_both_and_goes_on(board):
    """Nothing to re-seal: no success reported, and no failure either."""
    primary = b"\0\0\0\0" + make_copy(LARGE, 13)[4:]  # data without its seal; the backup stays erased
    prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, primary=primary)
    before = board.read_partition(ENV), board.read_partition(BACKENV)
    r = board.run(reseal_argv(board), timeout=180)
    assert "Local need to update env\n" in r.stdout, r.output
    assert "Env and BakEnv hold no valid environment, left as they are\n" in r.stdout, r.output
    assert "\nenvcrc bakenvcrc both left as they are. \n" in r.stdout, r.output
    assert "success to update envcrc" not in r.stdout
    assert "failed to update back env" not in r.stdout
    assert "loading u-boot.bin...." in r.stdout, r.output  # the job went on to the boot loader
    assert (board.read_partition(ENV), board.read_partition(BACKENV)) == before


@pytest.mark.parametrize("valid", [ENV, BACKENV])
def test_cut_at_the_first_write_keeps_the_one_valid_copy(board, valid):
    """With one copy valid the other is rebuilt first: a cut before the first
    write leaves the valid one as it was."""
    good = make_copy(LARGE, 14)
    prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, **{"primary" if valid == ENV else "backup": good})
    r = board.run(reseal_argv(board, ["write:signal=SIGKILL:when=1"]), timeout=180)
    assert r.status == KILLED, r.output
    assert board.read_partition(valid) == good


@pytest.mark.arm64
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


@pytest.mark.parametrize("case", [c for c in fault_cases() if c[0] in SUITE_FAULTS], ids=lambda c: c[0])
def test_reseal_faults_keep_one_valid_copy(board, case):
    _, injections, want_primary, want_backup, messages = case
    primary, backup = make_copy(LARGE, 7), make_copy(LARGE, 8)
    prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, primary=primary, backup=backup)
    r = board.run(reseal_argv(board, injections), timeout=180)
    check_fault_case(board, r, case, primary, backup)



def test_retry_after_a_cut_rebuilds_the_erased_copy(board):
    """A cut between the primary's erase and write leaves it erased; the next
    run must not seal that erased block but rebuild it from the backup."""
    primary, backup = make_copy(LARGE, 9), make_copy(LARGE, 10)
    prepare_env_board(board, pub=NEW_IMAGE, rev=OLD_LOADER, primary=primary, backup=backup)
    r = board.run(reseal_argv(board, ["write:signal=SIGKILL:when=1"]), timeout=180)
    assert r.status == KILLED, r.output
    cut = board.read_partition(ENV)
    assert not is_sealed(cut, SMALL) and not is_sealed(cut, LARGE)
    r = board.run(reseal_argv(board), timeout=180)
    assert "Env holds no valid environment, written from BakEnv\n" in r.stdout, r.output
    assert "\nsuccess to update envcrc bakenvcrc. \n" in r.stdout, r.output
    assert state_of(board.read_partition(BACKENV), backup, SMALL) == "new"
    rebuilt = board.read_partition(ENV)
    assert rebuilt[:SMALL] == board.read_partition(BACKENV)[:SMALL]
    assert rebuilt[SMALL:] == cut[SMALL:]  # beyond the block: as the cut left it
    assert is_sealed(rebuilt, SMALL)


@pytest.mark.arm64
def test_nvram_values_on_the_board_device(board):
    tests = boardlib.UNIT_TESTS
    if not os.path.exists(tests):
        pytest.skip(boardlib.UNIT_TESTS_MISSING)
    env = ["/usr/bin/env", "UPDATE_TEST_NVRAM_DEVICE=/dev/hal_nvram", "ASAN_OPTIONS=detect_leaks=0", tests]
    r = board.run(env + ["--gtest_filter=EnvNvramDevice.StoreAndFetch"], timeout=120)
    assert r.status == 0 and "[  PASSED  ] 1 test" in r.stdout, r.output
    values = board.nvram()
    assert values["CfgInfo"] == "language=1;video=0"
    assert values["ManuInfo"] == "m" * 5120
    board.nvram_fail("any")
    r = board.run(env + ["--gtest_filter=EnvNvramDevice.RefusedRequests"], timeout=120)
    assert r.status == 0 and "[  PASSED  ] 1 test" in r.stdout, r.output
    assert "CfgInfo" in board.nvram() and board.nvram()["CfgInfo"] == "language=1;video=0"

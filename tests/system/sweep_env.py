"""Power-cut and I/O-error sweep of the boot environment re-seal (long; run
with `scripts/test --long`, or `board/run-system-tests -q -s
tests/system/sweep_env.py`).

Every erase, write and read of the two partitions in a re-seal, cut by
SIGKILL before it runs or failed with EIO (once, or from there on), the
restore of a failed copy cut at each of its steps too; after every run both
copies are read back. Prints runs, faults injected and boards left without a
valid copy (which must be none). The same for a re-seal that starts with only
one valid copy (the other erased, as an earlier cut leaves it), cut at every
erase and write."""

import pytest

from env_support import (BACKENV, ENV, FAIL, KILLED, LARGE, NEW_IMAGE, NEW_LOADER, OLD_IMAGE, SMALL,
                         check_fault_case, fault_cases, injected, is_sealed, make_copy, prepare_env_board,
                         reseal_argv, state_of)

SIZES = [
    # (id, image, loader, old seal of both copies, new block size)
    ("to-small", NEW_IMAGE, "V157", LARGE, SMALL),
    ("to-large", OLD_IMAGE, NEW_LOADER, SMALL, LARGE),
]
SYSCALLS = ("ioctl", "write", "read")
ACTIONS = (("cut", "signal=SIGKILL:when=%d"), ("eio", "error=EIO:when=%d"), ("eio-on", "error=EIO:when=%d+"))
# First failures whose write-back of the old copy is then cut at each step.
RESTORE_FAULTS = ("write:error=EIO:when=1", "write:error=EIO:when=2", "read:error=EIO:when=3")
MAX_N = 12  # far more than a re-seal makes; the sweep stops at the first run without a fault


class Tally:
    def __init__(self):
        self.runs = 0
        self.faults = 0
        self.lost_boards = 0
        self.lost_copies = 0
        self.problems = []

    def line(self, what):
        return "%s: %d runs, %d faults injected, %d single copies left invalid, %d boards without a " \
               "valid copy" % (what, self.runs, self.faults, self.lost_copies, self.lost_boards)


def one_run(board, tally, size, injections, label):
    """Runs the re-seal with the injections on fresh copies; checks what must
    hold whatever was hit. Returns the faults injected."""
    _, pub, rev, old, n = size
    board.reset()
    primary, backup = make_copy(old, 11), make_copy(old, 12)
    prepare_env_board(board, pub=pub, rev=rev, primary=primary, backup=backup)
    r = board.run(reseal_argv(board, injections), timeout=240)
    hits = injected(board, r)
    tally.runs += 1
    tally.faults += hits
    p = state_of(board.read_partition(ENV), primary, n)
    b = state_of(board.read_partition(BACKENV), backup, n)
    tally.lost_copies += (p == "lost") + (b == "lost")
    problems = []
    if p == "lost" and b == "lost":
        tally.lost_boards += 1
        problems.append("no valid copy")
    if b != "old" and p != "new":
        problems.append("backup touched before the primary was done")
    if r.status == KILLED:
        if "envcrc" in r.stdout:
            problems.append("killed run reported an outcome")
    elif "\nsuccess to update envcrc bakenvcrc. \n" in r.stdout:
        if (p, b) != ("new", "new") or hits:
            problems.append("success reported with %s/%s after %d faults" % (p, b, hits))
    elif FAIL in r.stdout:
        if not r.reboot:
            problems.append("failed run did not end with the reboot")
        if "Failed to write back the old copy" not in r.stdout and (p, b) not in (("old", "old"), ("new", "old")):
            problems.append("failure left %s/%s without saying so" % (p, b))
    else:
        problems.append("no outcome reported (status %d)" % r.status)
    if problems:
        tally.problems.append("%s %s: %s (%s/%s)\n%s" % (size[0], label, "; ".join(problems), p, b, r.output))
    return hits, r


@pytest.mark.parametrize("size", SIZES, ids=lambda s: s[0])
def test_every_step_of_the_reseal_cut_or_failed(board, size):
    tally = Tally()
    for sc in SYSCALLS:
        for name, action in ACTIONS:
            for n in range(1, MAX_N + 1):
                hits, _ = one_run(board, tally, size, ["%s:%s" % (sc, action % n)], "%s %s #%d" % (name, sc, n))
                if not hits:
                    break
            else:
                tally.problems.append("%s %s: still injecting at #%d" % (name, sc, MAX_N))
    if size[4] == SMALL:
        for first in RESTORE_FAULTS:
            for sc in SYSCALLS:
                if first.startswith(sc + ":"):
                    continue  # one injection per syscall
                for n in range(1, MAX_N + 1):
                    _, r = one_run(board, tally, size, [first, "%s:signal=SIGKILL:when=%d" % (sc, n)],
                                   "%s, cut %s #%d" % (first, sc, n))
                    if r.status != KILLED:
                        break
    print("\n" + tally.line("re-seal sweep " + size[0]))
    assert not tally.problems, "\n\n".join(tally.problems)
    assert tally.lost_boards == 0


@pytest.mark.parametrize("case", [c for c in fault_cases()], ids=lambda c: c[0])
def test_fault_table(board, case):
    primary, backup = make_copy(LARGE, 7), make_copy(LARGE, 8)
    prepare_env_board(board, pub=NEW_IMAGE, rev="V157", primary=primary, backup=backup)
    r = board.run(reseal_argv(board, case[1]), timeout=180)
    check_fault_case(board, r, case, primary, backup)


def holds_env(copy, good):
    """The copy is sealed, for either block size, over good's data."""
    return any(is_sealed(copy, n) and copy[4:n] == good[4:n] for n in (SMALL, LARGE))


@pytest.mark.parametrize("valid", [ENV, BACKENV])
@pytest.mark.parametrize("size", SIZES, ids=lambda s: s[0])
def test_reseal_from_one_valid_copy_cut_at_every_step(board, size, valid):
    _, pub, rev, old, n = size
    good = make_copy(old, 13)
    steps = boards_lost = 0
    problems = []
    for sc in ("ioctl", "write"):
        for k in range(1, MAX_N + 1):
            board.reset()
            prepare_env_board(board, pub=pub, rev=rev, **{"primary" if valid == ENV else "backup": good})
            r = board.run(reseal_argv(board, ["%s:signal=SIGKILL:when=%d" % (sc, k)]), timeout=240)
            held = [holds_env(board.read_partition(p), good) for p in (ENV, BACKENV)]
            label = "%s %s valid, cut %s #%d" % (size[0], valid, sc, k)
            if r.status != KILLED:
                # past the last step: the whole re-seal ran
                if "\nsuccess to update envcrc bakenvcrc. \n" not in r.stdout or not all(held):
                    problems.append("%s: uncut run did not seal both (%s)\n%s" % (label, held, r.output))
                break
            steps += 1
            if not any(held):
                boards_lost += 1
                problems.append("%s: no valid copy" % label)
        else:
            problems.append("%s %s valid: still cutting %s at #%d" % (size[0], valid, sc, MAX_N))
    print("\none-valid-copy sweep %s, %s valid: %d steps cut, %d boards without a valid copy"
          % (size[0], valid, steps, boards_lost))
    assert not problems, "\n\n".join(problems)
    assert steps > 0

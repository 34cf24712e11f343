"""The README's first update, followed literally on the board: the commands
are read from the README itself, so the README cannot drift from the tool."""

import hashlib
import os
import re
import shlex
import shutil

from test_board import load_board_run
from fetch_support import REPO, RECORD, part

README = os.path.join(REPO, "README.md")
SECTION = "## Your first update, step by step"
STEPS_DIR = "build/first"  # the README's own directory, relative to the checkout
# In the board's overlay, so the host's checkout stays as it is; a checkout the
# board shows read-only (under /tmp, /var, /program) gets a scratch directory
# in the board's overlay in its place (board/run reads nothing under the
# directories the board empties or hides), as its user would write it on the host.
WORK = os.path.join(REPO, STEPS_DIR) if os.access(REPO, os.W_OK) else "/srv/readme-first"
# The AArch64 board runs the same steps with its own build's programs.
BUILD = "build/arm64" if os.uname().machine == "aarch64" else "build/release"


def in_work(line):
    """The line with the README's directory moved to WORK and its programs
    taken from this board's build."""
    line = re.sub(r"(?<![\w/.-])build/release/", BUILD + "/", line)
    return re.sub(r"(?<![\w/.-])" + re.escape(STEPS_DIR) + r"(?=/|\s|$)", WORK, line)


def readme_commands():
    """The section's shell blocks as command lines, continuations joined."""
    with open(README) as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    lines = []
    for block in re.findall(r"```sh\n(.*?)```", text[start:end], re.S):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                lines.append(line)
    return lines


def on_board_run(board, line):
    """A board/run line: its board options through board/run's own parser onto
    a fresh board, then its command in the checkout, as board/run runs it."""
    words = shlex.split(line)
    sep = words.index("--")
    run = load_board_run()
    args = vars(run.parser().parse_args(words[1:sep]))
    defaults = vars(run.parser().parse_args([]))
    applied = {"board_type", "pub_key", "version_file"}
    assert {k for k in args if args[k] != defaults[k]} <= applied, line
    board.reset()
    if args["board_type"] is not None:
        board.set_board_type(args["board_type"])
    if args["pub_key"]:
        with open(args["pub_key"], "rb") as f:
            board.set_pub_key(f.read())
    if args["version_file"]:
        with open(args["version_file"]) as f:
            board.set_version_file(f.read())
    return board.run(["/bin/sh", "-c", 'cd "$0" && exec "$@"', REPO] + words[sep + 1:], timeout=300,
                     reboot_grace=30)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_readme_first_update(board, monkeypatch):
    monkeypatch.chdir(REPO)  # where the README's relative paths start, as for board/run
    shutil.rmtree(WORK, ignore_errors=True)
    lines = [in_work(l) for l in readme_commands()]
    # key, version file, build, inspect, check and installation by -local
    for step in ("mkpackage keygen", "/version", "mkpackage build", "mkpackage inspect", "-local"):
        assert any(step in l for l in lines), step
    seen = []
    for line in lines:
        if line.startswith("board/run "):
            r = on_board_run(board, line)
            if "-check" in shlex.split(line):
                assert r.status == 0 and not r.reboot, r.output
                assert r.stdout.rstrip("\n").splitlines()[-1] == "update check passed.", r.stdout
                seen.append("check")
            else:
                assert r.reboot and r.status == 0, r.output
                assert "Update success. System reboot now..." in r.stdout, r.output
                kernel = open(os.path.join(WORK, "kernel.img"), "rb").read()
                assert board.read_partition("kernel")[:len(kernel)] == kernel
                program = open(os.path.join(WORK, "program.img"), "rb").read()
                assert board.read_partition("program")[:len(program)] == program
                assert b"V5.2.0" in (board.file(RECORD) or b""), board.file(RECORD)
                seen.append("install")
            continue
        r = board.run("cd %s && %s" % (shlex.quote(REPO), line), timeout=300)
        assert r.status == 0, line + "\n" + r.output
        if "mkpackage build" in line:
            assert "warning" not in r.stderr, r.stderr
        if "mkpackage inspect" in line:
            out = r.stdout
            for shown in ("signature: block and stream signatures\n", "block signature: matches\n",
                          "stream signature: matches\n", "public version: B1022P16\n"):
                assert shown in out, shown + out
            for name, image in (("kernel", "kernel.img"), ("program", "program.img"), ("ActiveX", "web.img")):
                dev = part(board, name).dev
                assert re.search(r'partition "%s" %s +%d  %s\n' % (name, dev, os.path.getsize(os.path.join(WORK, image)),
                                                                   sha256_of(os.path.join(WORK, image))), out), out
            seen.append("inspect")
    assert seen == ["inspect", "check", "install"]

"""A run writing an E01 set killed in each window before its first data: its
folder just made, its mark begun, root's folder not yet taken back from the
id no account has, its first segment begun. On a file system with birth
times or without, as root, as root without CAP_SETUID, and as a member of a
team's setgid folder, the next run removes the folder the killed one left
and says so, and writes its set whole: no folder is left that no line
names. One it cannot remove (root's, in a sticky folder, seen by another
user) is named, and root's next run removes it."""
# ctest timeout: 1800
import os
import signal
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import ZQDD, fault_env, text, zq
from ewf_e2e import as_runner, blob, exported, folder
from test_ewf_finish import own_files  # noqa: F401
from test_ewf_nobirth import no_birth_times  # noqa: F401

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify") or not shutil.which("setpriv"),
                                reason="ewf-tools or setpriv missing")

# What stops the run in each window, and the shim's line once it is there.
WINDOWS = {
    "made": ({"mkdir_match": ".x.E01.zqdd-", "mkdir_delay_us": 60_000_000}, "mkdir .x.E01.zqdd-"),
    "marking": ({"create_match": "zqdd-run", "create_delay_ms": 60_000}, "create zqdd-run"),
    "owned": ({"mkdir_match": ".x.E01.zqdd-", "chown_delay_ms": 60_000}, "chown .x.E01.zqdd-"),
    "segment": ({"create_match": "x.E01", "create_delay_ms": 60_000}, "create x.E01"),
}


def killed_run(runner, d, src, log, window):
    """Starts a run (as runner's wrap makes it) writing src to d/x.E01,
    stopped by the shim in window, and kills it there."""
    settings, line = WINDOWS[window]
    env = dict(os.environ, **fault_env("", log=log, **settings))
    env.pop("ZQ_SH_DBG", None)
    argv = [ZQDD, f"if={src}", f"of={d / 'x.E01'}"]
    p = subprocess.Popen(runner(argv) if runner else argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env)
    try:
        end = time.monotonic() + 120
        while not (log.exists() and line in log.read_text()):
            assert p.poll() is None, p.stderr.read().decode(errors="replace")
            assert time.monotonic() < end, "the run never reached [%s]" % line
            time.sleep(0.01)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
    finally:
        p.kill()
        p.wait(timeout=60)
    assert p.returncode == -signal.SIGKILL


def run_folders(d):
    return sorted(d.glob(".x.E01.zqdd-*"))


# (runner, birth times, folder): the private owner on either file system,
# root without CAP_SETUID and a team's member where only the checks tell
# (no birth times), and a member where birth times tell.
RUNS = [("root", True, "theirs"), ("root", False, "group"), ("no-setuid", False, "theirs"),
        ("member", False, "group"), ("member", True, "group")]
CASES = [(r, b, k, w) for (r, b, k) in RUNS for w in WINDOWS if w != "owned" or r == "root"]


@pytest.mark.parametrize("runner,births,kind,window", CASES, ids=["-".join(map(str, c)) for c in CASES])
def test_the_next_run_removes_the_folder_of_a_run_killed_before_its_first_data(other_user, no_birth_times, runner,
                                                                                births, kind, window):
    d = folder(Path(other_user.shared) if births else no_birth_times, kind, other_user)
    wrap = as_runner(runner, other_user)
    src_path = Path(other_user.shared) / "src.raw"
    src = blob(src_path, 300 * 1024, 81)
    killed_run(wrap, d, src_path, Path(other_user.shared) / "shim.log", window)
    left = run_folders(d)
    assert len(left) == 1, sorted(p.name for p in d.iterdir())
    r = zq(f"if={src_path}", f"of={d / 'x.E01'}", wrap=wrap)
    assert r.returncode == 0, text(r)
    assert f"[{left[0]}] was left by a run for [{d / 'x.E01'}] that was killed" in text(r), text(r)
    assert "removed" in text(r), text(r)
    assert sorted(p.name for p in d.iterdir()) == ["x.E01"], text(r)
    assert exported(Path(other_user.shared), d / "x.E01") == src


def test_roots_folder_left_in_a_sticky_folder_is_named_by_a_user_and_removed_by_root(tmp_path, other_user):
    """Root killed as its folder is made, in the shared sticky folder: the
    folder is the id's no account has, and only root may remove it there. A
    user's run for the same set names it and says root's next run removes
    it; root's next run does."""
    d = Path(other_user.shared)
    src_path = d / "src.raw"
    src = blob(src_path, 200 * 1024, 82)
    killed_run(None, d, src_path, tmp_path / "shim.log", "made")
    left = run_folders(d)
    assert len(left) == 1 and os.stat(left[0]).st_uid >= 0x80000000, left
    member = as_runner("member", other_user)
    r = zq(f"if={src_path}", f"of={d / 'x.E01'}", wrap=member)
    assert r.returncode == 0, text(r)
    assert (f"[{left[0]}] was left by a run for [{d / 'x.E01'}] that was killed as it made its folder (its owner, "
            f"user id {os.stat(left[0]).st_uid}, is no account's" in text(r)), text(r)
    assert ("it could not be removed (Operation not permitted); the next run of root's for the set removes it"
            in text(r)), text(r)
    assert exported(tmp_path, d / "x.E01") == src
    other_user.sh(f"rm {d / 'x.E01'}")
    r = zq(f"if={src_path}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    said = f"[{left[0]}] was left by a run for [{d / 'x.E01'}] that was killed as it made its folder: removed"
    assert said in text(r), text(r)
    assert run_folders(d) == []
    assert exported(tmp_path, d / "x.E01") == src

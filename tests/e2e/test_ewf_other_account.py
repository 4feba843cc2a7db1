"""E01 run folders seen by a run of another account: a folder that a killed
run of one account left (a member's in a team folder, a user's in a 1777
folder, root's in an examiner's folder) is named by the next run of a
different account, which writes its set and leaves the folder alone; that
account's own next run removes it. A member's own empty directory renamed
into the name of the folder a run makes is left as it was, on a file
system with birth times. A run whose every folder is swapped away makes 8
and refuses (the failed open is not tried again)."""
# ctest timeout: 1800
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import ZQDD, fault_env, text, zq
from ewf_e2e import as_runner, blob, exported, folder, raced_runs
from test_ewf_finish import own_files, tree  # noqa: F401
from test_ewf_killed import killed_run, run_folders
from test_ewf_nobirth import no_birth_times  # noqa: F401
from test_ewf_race import RACER

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify") or not shutil.which("setpriv"),
                                reason="ewf-tools or setpriv missing")


def place(other_user, kind):
    return Path(other_user.shared) if kind == "sticky" else folder(other_user.shared, kind, other_user)


# (the account whose run is killed, where, the account of the next run)
KILLED = [("member", "group", "root"), ("member", "sticky", "root"), ("root", "theirs", "member"),
          ("root", "group", "member")]


@pytest.mark.parametrize("killed,kind,nxt", KILLED, ids=["-".join(k) for k in KILLED])
def test_a_folder_another_accounts_killed_run_left_is_named_and_left_alone(other_user, killed, kind, nxt):
    d = place(other_user, kind)
    shared = Path(other_user.shared)
    src_path = shared / "src.raw"
    src = blob(src_path, 200 * 1024, 91)
    os.chmod(src_path, 0o644)
    killer = as_runner(killed, other_user)
    killed_run(killer, d, src_path, shared / "shim.log", "segment")
    left = run_folders(d)
    assert len(left) == 1, sorted(p.name for p in d.iterdir())
    owner = os.stat(left[0]).st_uid
    saved = os.stat(left[0])
    r = zq(f"if={src_path}", f"of={d / 'x.E01'}", wrap=as_runner(nxt, other_user))
    assert r.returncode == 0, text(r)
    said = (f"warning: [{left[0]}] has the name of a run folder for [{d / 'x.E01'}] and is another account's "
            f"(user id {owner}): a run of that account's left it, killed or still at work, or someone who may "
            f"rename names there put it there; it is left alone")
    assert said in text(r), text(r)
    assert text(r).count(said) == 1, text(r)
    now = os.stat(left[0])
    assert (now.st_ino, now.st_uid, now.st_mode) == (saved.st_ino, saved.st_uid, saved.st_mode)
    assert exported(shared, d / "x.E01") == src
    # Its own account's next run removes it, as the line says.
    os.unlink(d / "x.E01") if nxt == "root" else other_user.sh(f"rm {d / 'x.E01'}")
    r = zq(f"if={src_path}", f"of={d / 'x.E01'}", wrap=killer)
    assert r.returncode == 0, text(r)
    assert f"[{left[0]}] was left by a run for [{d / 'x.E01'}] that was killed" in text(r), text(r)
    assert run_folders(d) == []


def test_a_run_at_work_in_its_folder_is_not_named(other_user):
    """Root's run for a set sees the folder of a member's run for it that is
    still at work (held by its lock): nothing is said of that folder."""
    d = place(other_user, "group")
    shared = Path(other_user.shared)
    src_path = shared / "src.raw"
    blob(src_path, 200 * 1024, 92)
    os.chmod(src_path, 0o644)
    log = shared / "shim.log"
    env = dict(os.environ, **fault_env("", log=log, create_match="x.E01", create_delay_ms=60_000))
    env.pop("ZQ_SH_DBG", None)
    os.chmod(env["ZQ_FAULT_MARK"], 0o666)
    member = as_runner("member", other_user)
    p = subprocess.Popen(member([ZQDD, f"if={src_path}", f"of={d / 'x.E01'}"]), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        end = time.monotonic() + 120
        while not (log.exists() and "create x.E01" in log.read_text()):
            assert p.poll() is None and time.monotonic() < end, "the member's run never reached its segment"
            time.sleep(0.01)
        at_work = run_folders(d)
        assert len(at_work) == 1
        r = zq(f"if={src_path}", f"of={d / 'x.E01'}")
        assert str(at_work[0]) not in text(r), text(r)
    finally:
        p.kill()
        p.wait(timeout=60)


def test_a_members_own_empty_directory_swapped_into_the_new_folders_name_is_left_as_it_was(other_user):
    """On a file system with birth times, root renames a member's own empty
    0700 directory into the name of each folder the member's run makes, as
    it makes it: the run tells it by its birth time and makes another (and
    refuses after 8 where the racer is in time for each), and leaves the
    directory as it was; no line says a killed run left it."""
    d = folder(other_user.shared, "group", other_user)
    src_path = Path(other_user.shared) / "src.raw"
    src = blob(src_path, 65536, 93)
    os.chmod(src_path, 0o644)
    member = as_runner("member", other_user)
    for trial in range(3):
        for p in d.iterdir():
            shutil.rmtree(p) if p.is_dir() and not p.is_symlink() else p.unlink()
        # The racer of the trial before was stopped by this file.
        (Path(other_user.shared) / "stop").unlink(missing_ok=True)
        other_user.sh(f"umask 077; mkdir {d / 'mine'}")
        before = os.stat(d / "mine")
        ino = before.st_ino
        outcomes, swaps = raced_runs(1, RACER, other_user, d, "mine", src_path, wrap=member, racer_is_root=True,
                                     odds=1.0, hold_us=1_000_000)
        found = [p for p in d.iterdir() if p.is_dir() and p.stat().st_ino == ino]
        assert len(found) == 1, (trial, sorted(p.name for p in d.iterdir()))
        st = found[0].stat()
        assert (list(found[0].iterdir()), st.st_uid, st.st_mode) == ([], other_user.uid, before.st_mode)
        assert "killed as it made its folder" not in outcomes.get("said", "")
        # A racer that a busy machine keeps from a folder's name within the
        # hold lets that run write its set: what it did with the directory
        # is the point, and the refusal after 8 is the next test's.
        assert (outcomes["refused"], swaps == 8) in [(1, True), (0, False)], (outcomes, swaps)
    assert src


@pytest.mark.parametrize("runner", ["member", "no-setuid"])
def test_a_run_whose_every_folder_is_swapped_makes_8_and_refuses(tmp_path, other_user, no_birth_times, runner):
    d = folder(no_birth_times, "theirs" if runner != "member" else "group", other_user)
    work = tmp_path / "work"
    work.mkdir()
    (d / "mine").mkdir(mode=0o700)
    (d / "mine" / "notes").write_text("root's\n")
    src_path = Path(other_user.shared) / "src.raw"
    blob(src_path, 65536, 94)
    os.chmod(src_path, 0o644)
    outcomes, swaps = raced_runs(1, RACER, other_user, d, "mine", src_path, wrap=as_runner(runner, other_user),
                                 racer_is_root=runner == "member", odds=1.0, hold_us=300_000)
    assert outcomes["refused"] == 1 and swaps == 8, (outcomes, swaps)
    # Each folder it made is where the racer moved it; none more.
    assert len([p for p in d.iterdir() if p.name.startswith("moved")]) == 8, sorted(p.name for p in d.iterdir())

"""E01 sets written by runs that cannot make their folder as an id no
account has, on a file system that keeps no birth times (ext4 with 128-byte
inodes, loop-mounted): a member of a team's setgid folder, root without
CAP_SETUID or CAP_SETPCAP, root of a user namespace. Each writes a set that
ewfverify passes and ewfexport gives back, with a team folder's group, and
leaves no folder behind. Another account (or root) that renames a
directory into the name of each new folder as it is made never has a
directory of root's that holds anything taken, and where the run can tell
its folder by a birth time or a private owner, not an empty one either;
each raced run writes a whole set or refuses naming it, and one whose
every folder is swapped says which check the last one failed."""
# ctest timeout: 1800
import os
import shutil
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import text, zq
from ewf_e2e import as_runner, blob, exported, folder, raced_runs
from test_ewf_finish import own_files, tree  # noqa: F401
from test_ewf_nobirth import no_birth_times  # noqa: F401
from test_ewf_race import RACER

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify") or not shutil.which("setpriv"),
                                reason="ewf-tools or setpriv missing")

# (runner, the team folder's mode or None for the examiner's own, umask)
WRITERS = [("member", 0o2770, 0o002), ("member", 0o2770, 0o022), ("member", 0o2770, 0o027),
           ("member", 0o2775, 0o002), ("member", 0o2775, 0o022), ("member", 0o2775, 0o027),
           ("no-setuid", None, 0o022), ("no-setpcap", None, 0o022), ("no-setuid", 0o2775, 0o022),
           ("userns", 0o2775, 0o022)]


@pytest.mark.parametrize("runner,mode,umask", WRITERS,
                         ids=["%s-%s-%03o" % (r, "%o" % m if m else "examiner", u) for r, m, u in WRITERS])
def test_a_set_is_written_where_only_the_runs_checks_tell_its_folder(other_user, no_birth_times, runner, mode,
                                                                    umask):
    d = folder(no_birth_times, "group" if mode else "theirs", other_user, mode or 0)
    wrap = as_runner(runner, other_user, umask)
    src_path = Path(other_user.shared) / "src.raw"
    src = blob(src_path, 300 * 1024, 71)
    r = zq(f"if={src_path}", f"of={d / 'x.E01'}", wrap=wrap)
    assert r.returncode == 0, text(r)
    assert sorted(p.name for p in d.iterdir()) == ["x.E01"], text(r)
    assert "warning" not in text(r), text(r)
    assert exported(Path(other_user.shared), d / "x.E01") == src
    if mode:
        assert os.stat(d / "x.E01").st_gid == other_user.gid


# (runner, birth times, root's directory raced in, who may rename in the
# set's folder): where only the checks tell, a directory of root's holding
# an image; where a birth time or the private owner tells, an empty 0700
# directory of root's, which the checks alone would take.
RACES = [("member", False, "image", "group"), ("no-setuid", False, "image", "theirs"),
         ("no-setuid", True, "empty", "theirs"), ("root", False, "empty", "theirs")]


@pytest.mark.parametrize("runner,births,victim,kind", RACES, ids=["-".join(map(str, r)) for r in RACES])
def test_roots_directory_raced_into_the_new_folders_name_is_left_as_it_was(tmp_path, other_user, no_birth_times,
                                                                           runner, births, victim, kind):
    d = folder(Path(other_user.shared) if births else no_birth_times, kind, other_user)
    work = tmp_path / "work"
    work.mkdir()
    mine = d / "mine"
    if victim == "image":
        victim_src = blob(work / "v.raw", 70 * 1024, 72)
        r = zq(f"if={work / 'v.raw'}", f"of={mine / 'x.E01'}")
        assert r.returncode == 0, text(r)
        (mine / "notes.txt").write_text("root's notes\n")
    else:
        mine.mkdir(mode=0o700)
    saved = tree(mine)
    before = os.stat(mine)
    src_path = Path(other_user.shared) / "src.raw"
    src = blob(src_path, 65536, 73)
    # A member's folder is raced by root, who may rename names there too;
    # root's runs by the account whose folder it is.
    outcomes, swaps = raced_runs(40, RACER, other_user, d, "mine", src_path, wrap=as_runner(runner, other_user),
                                 racer_is_root=runner == "member")
    found = [p for p in d.iterdir() if p.is_dir() and p.stat().st_ino == before.st_ino]
    assert len(found) == 1, sorted(p.name for p in d.iterdir())
    after = os.stat(found[0])
    assert tree(found[0]) == saved
    assert (after.st_uid, oct(after.st_mode), after.st_nlink) == (0, oct(before.st_mode), before.st_nlink)
    if victim == "image":
        assert exported(work, found[0] / "x.E01") == victim_src
    if outcomes["written"]:
        assert exported(work, d / "x.E01") == src
    print("outcomes:", outcomes, "swaps:", swaps)


# (runner, the check a directory of root's holding an image fails)
REFUSED = [("member", "of another owner"), ("no-setuid", "that is not empty")]


@pytest.mark.parametrize("runner,check", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_run_whose_every_folder_is_swapped_is_refused_saying_which_check_failed(tmp_path, other_user,
                                                                                  no_birth_times, runner, check):
    """Each folder the run makes is held long enough for the racer to swap
    root's directory into its name: the run refuses after 8, saying which
    check the last failed, and root's directory is as it was."""
    d = folder(no_birth_times, "theirs" if runner != "member" else "group", other_user)
    work = tmp_path / "work"
    work.mkdir()
    blob(work / "v.raw", 70 * 1024, 74)
    r = zq(f"if={work / 'v.raw'}", f"of={d / 'mine' / 'x.E01'}")
    assert r.returncode == 0, text(r)
    saved = tree(d / "mine")
    ino = os.stat(d / "mine").st_ino
    src_path = Path(other_user.shared) / "src.raw"
    blob(src_path, 65536, 75)
    outcomes, swaps = raced_runs(1, RACER, other_user, d, "mine", src_path, wrap=as_runner(runner, other_user),
                                 racer_is_root=runner == "member", odds=1.0, hold_us=300_000)
    assert outcomes["refused"] == 1 and swaps >= 8, (outcomes, swaps)
    assert (f"[{d / 'x.E01'}] is not written: each folder this run made for it in [{d}] was taken away or "
            f"replaced before it could be used (the last was replaced by a directory {check})" in outcomes["said"])
    found = [p for p in d.iterdir() if p.is_dir() and p.stat().st_ino == ino]
    assert len(found) == 1 and tree(found[0]) == saved and os.stat(found[0]).st_uid == 0
    assert not (d / "x.E01").exists()

"""An empty directory of root's renamed into the name of the folder a run
has just made for its E01 set, on a file system that keeps no birth time
(ext4 with 128-byte inodes, loop-mounted): the run tells its own folder
from root's all the same, so root's directory is never written nor
removed, and each of 200 runs writes a set ewfverify passes or refuses
naming the set. A user in a group's setgid folder there writes its set."""
# ctest timeout: 1800
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import ZQDD
from ewf_e2e import blob, exported, raced_runs, reachable
from test_ewf_race import RACER

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify") or not shutil.which("mkfs.ext4"),
                                reason="ewf-tools or mkfs.ext4 missing")


@pytest.fixture
def no_birth_times(tmp_path):
    """A folder on a loop-mounted ext4 without birth times, reachable by
    every account; skipped where loop mounts are not permitted."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount")
    image = tmp_path / "fs.img"
    with open(image, "wb") as f:
        f.truncate(96 << 20)
    mk = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)], capture_output=True)
    assert mk.returncode == 0, mk.stderr
    mnt = Path(tempfile.mkdtemp(prefix="zq-nobirth-", dir="/tmp"))
    os.chmod(mnt, 0o755)
    m = subprocess.run(["mount", "-o", "loop", str(image), str(mnt)], capture_output=True)
    if m.returncode != 0:
        mnt.rmdir()
        pytest.skip("loop mounts are not permitted here: %s" % m.stderr.decode(errors="replace"))
    try:
        os.chmod(mnt, 0o755)
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], capture_output=True)
        mnt.rmdir()


def test_roots_empty_directory_renamed_into_the_new_folders_name_is_never_taken(tmp_path, other_user,
                                                                                  no_birth_times):
    d = no_birth_times / "theirs"
    d.mkdir()
    os.chown(d, other_user.uid, other_user.gid)
    os.chmod(d, 0o755)
    empty = d / "empty"
    empty.mkdir(mode=0o755)
    ino = os.stat(empty).st_ino
    # The file system says no birth time.
    assert subprocess.run(["stat", "-c", "%W", str(empty)], capture_output=True, text=True).stdout.strip() == "0"
    work = tmp_path / "work"
    work.mkdir()
    src = blob(work / "src.raw", 65536, 61)
    outcomes, swaps = raced_runs(200, RACER, other_user, d, "empty", work / "src.raw")
    found = [p for p in d.iterdir() if p.is_dir() and p.stat().st_ino == ino]
    assert len(found) == 1, sorted(p.name for p in d.iterdir())
    assert list(found[0].iterdir()) == [] and found[0].stat().st_uid == 0
    assert exported(work, d / "x.E01") == src
    print("outcomes:", outcomes, "swaps:", swaps)


def test_a_user_in_a_groups_setgid_folder_writes_the_set(tmp_path, other_user, no_birth_times):
    """A user other than root writes into a group's setgid folder there
    (which root and the group may rename names in): without birth times
    and without an id of its own to make the folder as, the run takes the
    folder it made by what a swap could not hand it, and writes the set."""
    d = no_birth_times / "group"
    d.mkdir()
    os.chown(d, 0, other_user.gid)
    os.chmod(d, 0o2775)
    src = Path(other_user.shared) / "src.raw"
    data = blob(src, 65536, 62)
    r = other_user.sh(f"umask 022; {reachable(other_user, ZQDD)} if={src} of={d / 'x.E01'}", check=False)
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 0, err
    assert sorted(p.name for p in d.iterdir()) == ["x.E01"], err
    assert exported(tmp_path, d / "x.E01") == data

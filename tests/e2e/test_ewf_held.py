"""The folder a run writes an E01 set in is known by what the run holds, not
by its name: another account that moves it away and puts a directory of
root's under its name gets that directory left as it was, and the line
says where the new image went. What a run says of an image it keeps is
what later runs do with it, even when a read-only file system keeps its
record from being written. A team's setgid folder gets a set its members
can read, and an older part that cannot be removed after a finish is said
and removed by the next run. Judged by ewfverify and ewfexport (run as the
group's member where that is the point), and byte for byte."""
import os
import shutil
import subprocess
import time

from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import ZQDD, text, zq
from ewf_e2e import blob, exported
# own_files: every file a run makes here has the umask the tests expect.
from test_ewf_finish import CHUNKS, moving, own_files, run_folders, start_finish, tree  # noqa: F401
from test_ewf_planted import older_set, place, segmented, zq_segmented

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify"), reason="ewf-tools missing")


def writing_folder(d, deadline=60):
    """The run folder once the run writes its image there (its mark and the
    first segment are in it). The mark is written before the run has
    checked that the name still leads to the folder it holds: a folder
    moved away then is one the run leaves, and it makes another."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        found = [f for f in d.glob(".x.E01.zqdd-*") if (f / "zqdd-run").exists() and (f / "x.E01").exists()]
        if found:
            return found[0]
        time.sleep(0.01)
    raise AssertionError("no run folder was made in %s" % d)


@pytest.mark.parametrize("kind", ["theirs", "group"])
def test_a_folder_moved_away_is_told_where_it_is_and_roots_folder_in_its_name_is_kept(tmp_path, other_user, kind):
    """The account moves the run folder the image is being written in away,
    moves root's folder (root's earlier image and notes) into its name and
    puts a text at x.E02: the run refuses x.E02, leaves root's folder under
    that name byte for byte, names no folder of root's as the image, and
    says where the new image is."""
    d = place(kind, other_user)
    work = tmp_path / "work"
    work.mkdir()
    victim_src = blob(work / "v.raw", 70 * 1024, 21)
    r = zq(f"if={work / 'v.raw'}", f"of={d / 'victim' / 'x.E01'}")
    assert r.returncode == 0, text(r)
    (d / "victim" / "notes.txt").write_text("root's notes\n")
    saved = tree(d / "victim")
    src = os.urandom(300 * 1024)
    p = subprocess.Popen([ZQDD, "bs=64k", f"of={d / 'x.E01'}"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        p.stdin.write(src[:64 * 1024])
        p.stdin.flush()
        folder = writing_folder(d)
        other_user.sh(f"mv {folder} {d / 'hidden'} && mv {d / 'victim'} {folder} && echo text > {d / 'x.E02'}")
        p.stdin.write(src[64 * 1024:])
        p.stdin.close()
        err = p.stderr.read().decode(errors="replace")
        p.wait(timeout=120)
    finally:
        p.kill()
    assert p.returncode != 0, err
    assert f"[{d / 'x.E02'}] would be read as part of the new image" in err, err
    assert f"its folder was moved by someone else and is now [{d / 'hidden'}]" in err, err
    assert folder.name not in err, err
    assert "whole-" not in err and not list(d.glob("x.E01.whole-*")), err
    assert tree(folder) == saved and os.stat(folder).st_uid == 0
    assert exported(work, folder / "x.E01") == victim_src
    assert exported(work, d / "hidden" / "x.E01") == src
    assert not (d / "x.E01").exists()


def test_an_image_said_to_be_kept_when_its_record_cannot_be_written_is_kept(tmp_path):
    """The set's directory is remounted read-only at the first move of a
    slowed finish: the run says where its image is whole, and the same
    command with another input (the file system writable again) keeps that
    image, which still verifies and exports, and writes its own set."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount")
    d, work, old = older_set(tmp_path, 3 * CHUNKS - 40960, 31)
    new = blob(work / "new.raw", 4 * CHUNKS - 40960, 32)
    if subprocess.run(["mount", "--bind", str(d), str(d)], capture_output=True).returncode != 0:
        pytest.skip("bind mounts are not permitted here")
    try:
        log = work / "moves.log"
        p = start_finish(d, work, work / "new.raw", log, move_delay_ms=1500)
        try:
            moving(log, 1)
            rc = subprocess.run(["mount", "-o", "remount,ro,bind", str(d)], capture_output=True)
            assert rc.returncode == 0, rc.stderr
            err = p.communicate(timeout=120)[1].decode(errors="replace")
        finally:
            p.kill()
    finally:
        subprocess.run(["umount", str(d)], capture_output=True)
    assert p.returncode != 0, err
    kept = run_folders(d)
    assert len(kept) == 1, kept
    assert f"could not take their names (Read-only file system): it is whole in [{kept[0]}]" in err, err
    assert "it is kept by every later run" in err
    assert exported(work, d / "x.E01") == old
    again = blob(work / "again.raw", 2 * CHUNKS, 33)
    r = zq_segmented(f"if={work / 'again.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert f"[{kept[0]}] holds a whole image for [{d / 'x.E01'}]" in text(r), text(r)
    assert "completed" not in text(r)
    assert exported(work, kept[0] / "x.E01") == new
    assert exported(work, d / "x.E01") == again


@pytest.mark.parametrize("mode", [0o2770, 0o2775], ids=["2770", "2775"])
@pytest.mark.parametrize("umask", [0o022, 0o027], ids=["umask022", "umask027"])
def test_a_set_in_a_setgid_folder_gets_the_folders_group(tmp_path, other_user, mode, umask):
    """Root writes a set of several segments into a root:team setgid folder:
    each file gets the group and mode a plain file made there gets, and a
    member of the group verifies the set and reads it back."""
    segmented()
    d = Path(other_user.shared) / "team"
    d.mkdir()
    os.chown(d, 0, other_user.gid)
    os.chmod(d, mode)
    work = tmp_path / "work"
    work.mkdir()
    src = blob(work / "a.raw", 3 * CHUNKS - 40960, 41)
    os.umask(umask)
    r = zq_segmented(f"if={work / 'a.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    (d / "plain").write_bytes(b"")
    plain = os.stat(d / "plain")
    (d / "plain").unlink()
    names = sorted(p.name for p in d.iterdir())
    assert names == ["x.E01", "x.E02", "x.E03"], names
    for name in names:
        st = os.stat(d / name)
        assert (st.st_gid, oct(st.st_mode)) == (other_user.gid, oct(plain.st_mode)), name
    os.umask(0o022)
    assert other_user.sh(f"ewfverify -q {d / 'x.E01'}", check=False).returncode == 0
    out = Path(other_user.shared) / "member"
    got = other_user.sh(f"ewfexport -u -q -f raw -t {out} {d / 'x.E01'}", check=False)
    assert got.returncode == 0, got.stderr
    assert Path(str(out) + ".raw").read_bytes() == src
    assert exported(work, d / "x.E01") == src


def test_an_older_part_that_cannot_be_removed_is_said_and_the_next_run_removes_it(tmp_path):
    """Four older segments move aside, five new ones in, and the removal of
    the first older one fails (EIO): the run ends 0 with the new set whole
    and a line naming the part; the next run removes it and says so."""
    d, work, old = older_set(tmp_path, 4 * CHUNKS - 40960, 51)
    new = blob(work / "new.raw", 5 * CHUNKS - 40960, 52)
    old_first = (d / "x.E01").read_bytes()
    p = start_finish(d, work, work / "new.raw", work / "moves.log", move_fail=10, move_errno="EIO")
    err = p.communicate(timeout=120)[1].decode(errors="replace")
    assert p.returncode == 0, err
    left = run_folders(d)
    assert len(left) == 1, left
    assert (f"warning: [x.E01] of the older image could not be removed from [{left[0]}/old] (Input/output error)"
            in err), err
    assert exported(work, d / "x.E01") == new
    assert (left[0] / "old" / "x.E01").read_bytes() == old_first
    again = blob(work / "again.raw", 2 * CHUNKS, 53)
    r = zq_segmented(f"if={work / 'again.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert (f"[{left[0]}] held parts of the older image that an earlier run for [{d / 'x.E01'}] replaced: its "
            "finish had completed (its image holds the set's names) and only their removal was cut or failed; "
            "they are removed now" in text(r)), text(r)
    assert "was cut: it is completed" not in text(r), text(r)
    assert run_folders(d) == []
    assert exported(work, d / "x.E01") == again

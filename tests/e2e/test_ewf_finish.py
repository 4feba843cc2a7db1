"""The folder a run writes an E01 set in, and what later runs do with what
runs left. A run removes only a folder a run marked as its own for the set
(never a directory of root's that another account renamed to such a name,
nor one that is renamed into the name of the folder the run has just made),
keeps a folder holding a whole image whatever its name, and a finish cut at
any moment (killed, a rename failing, the set's directory made immutable)
leaves one whole image, which the next run completes or keeps. Judged by
ewfverify and ewfexport, and byte for byte. (The race with a folder being
made is in test_ewf_race.py, so that it runs beside these.)"""
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import fault_env, text, zq
from ewf_e2e import blob, exported, run
from test_ewf_planted import SEGMENT, older_set, place, segmented, zq_segmented

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify"), reason="ewf-tools missing")

CHUNKS = 7 * 32768  # what one SEGMENT-byte segment holds


@pytest.fixture(autouse=True)
def own_files():
    old = os.umask(0o022)
    yield
    os.umask(old)


def tree(d):
    """Every file under d (relative name: bytes), links and folders named."""
    out = {}
    for p in sorted(Path(d).rglob("*")):
        rel = str(p.relative_to(d))
        out[rel] = ("link", os.readlink(p)) if p.is_symlink() else ("dir",) if p.is_dir() else p.read_bytes()
    return out


def verifies(image):
    return image.exists() and run("ewfverify", "-q", image).returncode == 0


def run_folders(d):
    return sorted(d.glob(".x.E01.zqdd-*")) + sorted(d.glob("x.E01.whole-*"))


@pytest.mark.parametrize("kind", ["theirs", "group"])
def test_a_directory_of_roots_renamed_to_a_run_folders_name_is_kept(tmp_path, other_user, kind):
    """The account that owns the folder (or a member of its 2775 group)
    renames a folder root's run made for an earlier output to the name a
    killed run's folder would have: the next run keeps it byte for byte
    and writes its own set whole."""
    case = place(kind, other_user)
    work = tmp_path / "work"
    work.mkdir()
    blob(work / "c.raw", 300 * 1024, 1)
    r = zq(f"if={work / 'c.raw'}", f"of={case / '2024' / 'x.E01'}")
    assert r.returncode == 0, text(r)
    for name, data in (("x.log", text(r)), ("x.md5", "md5\n"), ("x.txt", "notes\n")):
        (case / "2024" / name).write_text(data)
    before = tree(case / "2024")
    fake = case / ".x.E01.zqdd-000000000000"
    other_user.sh(f"mv {case / '2024'} {fake}")
    src = blob(work / "a.raw", 200 * 1024, 2)
    r = zq(f"if={work / 'a.raw'}", f"of={case / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert tree(fake) == before
    assert os.stat(fake).st_uid == 0
    assert exported(work, case / "x.E01") == src
    assert sorted(p.name for p in case.iterdir()) == [fake.name, "x.E01"]


def moving(log, count, deadline=60):
    """Waits until the shim's log shows count renames or removals begun."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if log.exists() and log.read_text().count("move ") >= count:
            return
        time.sleep(0.01)
    raise AssertionError("the run never reached move %d: %s" % (count, log.read_text() if log.exists() else ""))


def start_finish(d, work, src, log, **shim):
    """A run of the segmented build writing src over d's set, its renames
    and removals of the set's files slowed (and logged) by the shim."""
    env = dict(os.environ, ZQ_EWF_SEGMENT_SIZE=str(SEGMENT),
               **fault_env("", move_match="x.E", log=log, **shim))
    return subprocess.Popen([segmented(), f"if={src}", f"of={d / 'x.E01'}"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)


def whole_images(d, work):
    """The media of every whole image under the set's names or in a run's
    folder (or the older set's parts in it)."""
    found = []
    for image in [d / "x.E01"] + [f / "x.E01" for f in run_folders(d)] + [f / "old" / "x.E01" for f in run_folders(d)]:
        if verifies(image):
            found.append(exported(work, image))
    return found


# Four older segments move aside, five new ones in, the four older go: the
# moments the run is killed at (renames or removals begun, the next one
# slowed).
@pytest.mark.parametrize("moves", [1, 3, 5, 7, 10, 12])
def test_a_finish_killed_at_any_moment_keeps_one_whole_image(tmp_path, moves):
    d, work, old = older_set(tmp_path, 4 * CHUNKS - 40960, 11)
    assert sorted(p.name for p in d.iterdir()) == ["x.E01", "x.E02", "x.E03", "x.E04"]
    new = blob(work / "new.raw", 5 * CHUNKS - 40960, 12)
    log = work / "moves.log"
    p = start_finish(d, work, work / "new.raw", log, move_delay_ms=400)
    try:
        moving(log, moves)
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
    finally:
        p.kill()
    images = whole_images(d, work)
    assert old in images or new in images, sorted(tree(d))
    if verifies(d / "x.E01"):
        assert exported(work, d / "x.E01") in (old, new)
    left = run_folders(d)
    r = zq_segmented(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    names = ["x.E01", "x.E02", "x.E03", "x.E04", "x.E05"]
    if moves > 9:
        # Killed as the older parts are removed: the finish had completed.
        assert "its finish had completed (its image holds the set's names)" in text(r), text(r)
        assert "they are removed now" in text(r), text(r)
    elif moves > 1:
        assert "which was cut: it is completed" in text(r), text(r)
    else:
        # Killed before its first move: nothing moved, so its image is
        # whole in its folder, which is kept as a run that could not
        # finish keeps it.
        assert len(left) == 1 and "whose run ended before its finish moved any file" in text(r), text(r)
        assert exported(work, left[0] / "x.E01") == new
        names = [left[0].name] + names
    assert sorted(p.name for p in d.iterdir()) == names, sorted(tree(d))
    assert exported(work, d / "x.E01") == new


@pytest.mark.parametrize("fail", [2, 6], ids=["aside", "in"])
def test_a_failing_rename_takes_the_finish_back(tmp_path, fail):
    """The second older part cannot move aside, or the second new segment
    cannot take its name: the older set is back under its names, the new
    image is whole in a folder the line names (and says what to do with),
    and the next run keeps that folder and writes its set whole."""
    d, work, old = older_set(tmp_path, 4 * CHUNKS - 40960, 13)
    new = blob(work / "new.raw", 5 * CHUNKS - 40960, 14)
    p = start_finish(d, work, work / "new.raw", work / "moves.log", move_fail=fail, move_errno="EIO")
    err = p.communicate(timeout=120)[1].decode(errors="replace")
    assert p.returncode != 0, err
    assert exported(work, d / "x.E01") == old
    kept = run_folders(d)
    assert len(kept) == 1 and kept[0].name.startswith("x.E01.whole-"), kept
    assert f"could not take their names (Input/output error): it is whole in [{kept[0]}]" in err, err
    assert "it is kept by every later run: check it with ewfverify" in err
    assert exported(work, kept[0] / "x.E01") == new
    again = blob(work / "again.raw", 3 * CHUNKS, 15)
    r = zq_segmented(f"if={work / 'again.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert exported(work, d / "x.E01") == again
    assert exported(work, kept[0] / "x.E01") == new


def test_an_image_whole_in_its_folder_is_kept_by_the_next_run(tmp_path):
    """The set's directory turns immutable while the finish moves the older
    set aside: nothing can move, the line says the image is whole in the
    run's folder (which keeps its name), and the same command again keeps
    that folder, its image still verifying, and writes its own set."""
    if not shutil.which("chattr"):
        pytest.skip("chattr missing")
    d, work, old = older_set(tmp_path, 3 * CHUNKS - 40960, 16)
    new = blob(work / "new.raw", 4 * CHUNKS - 40960, 17)
    log = work / "moves.log"
    p = start_finish(d, work, work / "new.raw", log, move_delay_ms=1500)
    try:
        moving(log, 1)
        if subprocess.run(["chattr", "+i", str(d)], capture_output=True).returncode != 0:
            p.kill()
            pytest.skip("this file system cannot be made immutable")
        err = p.communicate(timeout=120)[1].decode(errors="replace")
    finally:
        subprocess.run(["chattr", "-i", str(d)], capture_output=True)
        p.kill()
    assert p.returncode != 0, err
    kept = run_folders(d)
    assert len(kept) == 1 and kept[0].name.startswith(".x.E01.zqdd-"), kept
    assert f"could not take their names (Operation not permitted): it is whole in [{kept[0]}]" in err, err
    assert exported(work, d / "x.E01") == old
    r = zq_segmented(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert f"[{kept[0]}] holds a whole image for [{d / 'x.E01'}] that could not take its names" in text(r)
    assert exported(work, kept[0] / "x.E01") == new
    assert exported(work, d / "x.E01") == new
    assert run_folders(d) == kept

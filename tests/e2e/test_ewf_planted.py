"""A new EWF image written where another user can add names: libewf opens
each segment by name (following a link, emptying what it finds), so every
name the run writes must hold the run's own file before libewf gets to it.
Another account swaps a link to a file of root's in and out under the
image's names while root writes the set again and again, with the kernel's
link protection off; root's file stays byte for byte, and each run either
refuses, naming the file in the way, or leaves an image that ewfverify
accepts and ewfexport gives back. A directory where another user could move
the image's files away is refused; in the user's own directory a set of many
segments is written as before, with no file left over."""
# The kernel's link protections (fs.protected_*) are changed for a while:
# one such file at a time, so that each puts back what it found.
# ctest resource_lock: fs_protected
import hashlib
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import ZQDD, fault_env, text, zq
from ewf_e2e import blob, exported

pytestmark = pytest.mark.skipif(not shutil.which("ewfverify"), reason="ewf-tools missing")

# The command with the segment size of new images taken from the
# environment (a test build): 256 KiB holds seven 32 KiB chunks.
SEGMENTED = os.environ.get("ZQDD_EWF_SEGMENTS", "")
SEGMENT = 256 * 1024
RUNS = 30
M = 1 << 20


@pytest.fixture(autouse=True)
def own_files():
    """Files made as a user's own, whatever the caller's umask."""
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.fixture
def links_followed():
    """fs.protected_symlinks at 0 for the test, as many containers and older
    systems have it: the kernel then follows another user's link in a
    sticky directory. Restored after; skipped where it cannot be set."""
    path = "/proc/sys/fs/protected_symlinks"
    try:
        with open(path) as f:
            old = f.read().strip()
        with open(path, "w") as f:
            f.write("0")
    except OSError as e:
        pytest.skip("fs.protected_symlinks cannot be set here: %s" % e)
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(old)


def segmented():
    if not SEGMENTED or not os.path.exists(SEGMENTED):
        pytest.skip("ZQDD_EWF_SEGMENTS not set (run under ctest)")
    return SEGMENTED


def zq_segmented(*args, env=None):
    """zqdd with new images cut into SEGMENT-byte segments."""
    return zq(*args, env=dict(env or {}, ZQ_EWF_SEGMENT_SIZE=str(SEGMENT)), exe=segmented())


def segments(d):
    """The names in d, each with its size."""
    return {p.name: (p.lstat().st_size if not p.is_symlink() else "link") for p in sorted(Path(d).iterdir())}


def set_names(count):
    return ["x.E%02d" % i for i in range(1, count + 1)]


# The other account's loop: it tries to put a link to root's file under the
# name again and again (so it lands the moment root's older segment there
# is removed), holds it a moment and takes it away; it removes only its own
# link (root's file there is not its to remove in the sticky directory).
# Bounded by a turn count and by a stop file.
TOGGLE = r"""
import os, sys
name, target, stop = sys.argv[1:4]
made = 0
for turn in range(20_000_000):
    if turn % 1024 == 0 and os.path.exists(stop):
        break
    try:
        os.symlink(target, name)
    except OSError:
        continue
    made += 1
    for _ in range(50):
        os.lstat(name)
    try:
        if os.path.islink(name):
            os.unlink(name)
    except OSError:
        pass
print(made)
"""


@pytest.mark.parametrize("name", ["x.E01", "x.E03"])
def test_a_link_swapped_in_and_out_never_redirects_the_write(tmp_path, other_user, links_followed, name):
    """x.E01 with the command itself; x.E03 with images of about five
    segments, so that the name is reached while the image grows."""
    write = zq if name == "x.E01" else zq_segmented
    d = Path(other_user.shared)
    work = tmp_path / "work"
    work.mkdir()
    victim = tmp_path / "root-file"
    victim.write_bytes(b"root's own data, never to be overwritten\n" * 100)
    saved = victim.read_bytes()
    digest = hashlib.sha256(saved).hexdigest()
    src = blob(work / "src.raw", M if name == "x.E01" else 5 * 7 * 32768, 1)
    stop = d / "stop"
    loop = subprocess.Popen(["runuser", "-u", other_user.name, "--", sys.executable, "-c", TOGGLE,
                             str(d / name), str(victim), str(stop)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    outcomes = []
    try:
        for i in range(RUNS):
            r = write(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}")
            assert victim.read_bytes() == saved, "run %d wrote through the link: %s" % (i, text(r))
            if r.returncode == 0:
                assert exported(work, d / "x.E01") == src
                outcomes.append("written")
                continue  # the next run replaces it
            assert f"[{d / name}]" in text(r), text(r)
            outcomes.append("refused")
            # A refused run may leave part of a set; the next one starts
            # from none (the other account's link is its own).
            for p in d.glob("x.E*"):
                try:
                    st = os.lstat(p)
                except FileNotFoundError:
                    continue
                if stat.S_ISREG(st.st_mode) and st.st_uid == 0:
                    p.unlink()
    finally:
        stop.write_bytes(b"")
        out, err = loop.communicate(timeout=120)
    assert loop.returncode == 0, err
    assert int(out) > 0, "the other account's loop never made its link"
    assert hashlib.sha256(victim.read_bytes()).hexdigest() == digest
    print("outcomes:", {o: outcomes.count(o) for o in set(outcomes)}, "links made:", int(out))


def test_a_link_already_at_a_later_name_stops_the_image_there(tmp_path, other_user, links_followed):
    """The older set ends at the first missing name, so a link further on
    is found only when the image grows to it: the run stops there, naming
    it; nothing goes through it, and the link stays."""
    d = Path(other_user.shared)
    work = tmp_path / "work"
    work.mkdir()
    victim = tmp_path / "root-file"
    victim.write_bytes(b"precious\n")
    link = d / "x.E04"
    link.symlink_to(victim)
    os.lchown(link, other_user.uid, other_user.gid)
    blob(work / "src.raw", 5 * 7 * 32768, 2)
    r = zq_segmented(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode != 0, text(r)
    assert (f"[{link}] was taken by a file this run did not make, just before the image needed the name: it is "
            "kept, and nothing is written there") in text(r)
    assert "/proc/self/fd" not in text(r)
    assert victim.read_bytes() == b"precious\n"
    assert link.is_symlink() and os.readlink(link) == str(victim)
    # No name after the link was made; what the run made holds data.
    left = segments(d)
    assert sorted(left) == ["x.E01", "x.E02", "x.E03", "x.E04"], left
    assert all(v != 0 for v in left.values()), left


@pytest.mark.parametrize("mode,owner,fault", [
    (0o777, "root", "is a directory that other users can write and that is not sticky, so they may rename the "
                    "files in it"),
    (0o775, "root", "is a directory that other users can write and that is not sticky, so they may rename the "
                    "files in it"),
    (0o755, "other", "is a directory of another user, who may rename the files in it"),
    (0o1777, "other", "is a directory of another user, who may rename the files in it"),
    (0o1777, "root", None),
    (0o755, "root", None),
], ids=["open", "group", "others", "others_sticky", "sticky", "own"])
def test_a_directory_where_others_could_move_the_files_is_refused(tmp_path, other_user, mode, owner, fault):
    """An older set there stays as it was; in a sticky or an own directory
    the new image replaces it."""
    d, work = tmp_path / "d", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    old = blob(work / "old.raw", M, 3)
    r = zq(f"if={work / 'old.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    os.chmod(d, mode)
    if owner == "other":
        os.chown(d, other_user.uid, other_user.gid)
    before = segments(d)
    before_bytes = (d / "x.E01").read_bytes()
    new = blob(work / "new.raw", M, 4)
    r = zq(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}")
    if fault is None:
        assert r.returncode == 0, text(r)
        assert sorted(segments(d)) == ["x.E01"]
        assert exported(work, d / "x.E01") == new
        return
    assert r.returncode == 1, text(r)
    assert f"[{d / 'x.E01'}] is not written: [{d}] {fault}" in text(r), text(r)
    assert segments(d) == before
    assert (d / "x.E01").read_bytes() == before_bytes
    assert exported(work, d / "x.E01") == old


def test_many_segments_in_an_own_directory_leave_no_file_over(tmp_path):
    """Every name the image takes holds a segment, and the names made ahead
    that it did not take are gone; a smaller image over it leaves only its
    own names."""
    d, work = tmp_path / "img", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    big = blob(work / "big.raw", 2 * M, 5)
    r = zq_segmented(f"if={work / 'big.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    left = segments(d)
    assert len(left) >= 8, left
    assert sorted(left) == set_names(len(left)), left
    assert all(size > 0 for size in left.values()), left
    assert exported(work, d / "x.E01") == big
    small = blob(work / "small.raw", M // 2, 6)
    r = zq_segmented(f"if={work / 'small.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    left = segments(d)
    assert 2 <= len(left) < 8 and sorted(left) == set_names(len(left)), left
    assert all(size > 0 for size in left.values()), left
    assert exported(work, d / "x.E01") == small


def test_a_write_that_fails_in_a_later_segment_leaves_no_empty_name(tmp_path):
    """The library's write of segment 3 fails: the run reports it (with the
    path typed), the empty names it made are gone, and the next run writes a
    whole image over what is left."""
    d, work = tmp_path / "img", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    src = blob(work / "src.raw", 5 * 7 * 32768, 7)
    r = zq_segmented(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}",
                     env=fault_env(d / "x.E03", write="0-1", write_errno="EIO"))
    assert r.returncode != 0, text(r)
    assert "/proc/self/fd" not in text(r)
    left = segments(d)
    assert sorted(left) == ["x.E01", "x.E02"], left
    assert all(size > 0 for size in left.values()), left
    r = zq_segmented(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert exported(work, d / "x.E01") == src
    assert all(size > 0 for size in segments(d).values())


def test_the_names_a_killed_run_made_ahead_go_with_its_set(tmp_path):
    """A run killed while it writes leaves its image and the empty name it
    made for the next segment; the next run replaces both."""
    import signal
    import time
    d, work = tmp_path / "img", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    p = subprocess.Popen([ZQDD, "bs=64k", f"of={d / 'x.E01'}"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(os.urandom(M))
        p.stdin.flush()
        deadline = time.monotonic() + 60
        while not (d / "x.E02").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert (d / "x.E02").exists(), "the run never started its image"
        p.send_signal(signal.SIGKILL)
        p.wait(timeout=60)
    finally:
        p.kill()
        p.stdin.close()
    assert p.returncode == -signal.SIGKILL
    assert (d / "x.E02").stat().st_size == 0 and (d / "x.E01").stat().st_size > 0
    src = blob(work / "src.raw", M, 8)
    r = zq(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert sorted(segments(d)) == ["x.E01"]
    assert exported(work, d / "x.E01") == src

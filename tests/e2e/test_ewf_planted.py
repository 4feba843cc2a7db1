"""A new EWF image written where other users can add or rename names: libewf
opens each segment by name (following a link, emptying what it finds), so
it writes only in a directory of the run's own, and the finished segments
take the set's names by renames that never replace a file. Another account
swaps a link to a file of root's in and out under the image's names (in a
shared sticky directory, in its own directory, in a group's setgid
directory) while root writes the set again and again, with the kernel's
link protection off; root's file stays byte for byte, and each run either
refuses, naming the file in the way, or leaves an image that ewfverify
accepts and ewfexport gives back. A set written into another user's
directory or a group's is written whole; a stopped or killed run leaves no
set that a reader takes as whole, and the older one stays."""
# ctest timeout: 1800
# The kernel's link protections (fs.protected_*) are changed for a while:
# one such file at a time, so that each puts back what it found.
# ctest resource_lock: fs_protected
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import fault_env, sigint_reaches_runs, text, zq
from ewf_e2e import blob, exported, folder, run

sigint_reaches_runs()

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


def older_set(tmp_path, size, seed, write=None):
    """A set written by the command into tmp_path/img (by `write`, zq_segmented
    by default) from random bytes kept in tmp_path/work: (img, work, bytes)."""
    d, work = tmp_path / "img", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    data = blob(work / "old.raw", size, seed)
    r = (write or zq_segmented)(f"if={work / 'old.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    return d, work, data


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


def place(kind, other_user):
    """A directory the other account can fill: the shared sticky one, its
    own (0755), or a group's setgid one (2775, root's, the account's
    group)."""
    return Path(other_user.shared) if kind == "sticky" else folder(other_user.shared, kind, other_user)


@pytest.mark.parametrize("kind", ["sticky", "theirs", "group"])
@pytest.mark.parametrize("name", ["x.E01", "x.E03"])
def test_a_link_swapped_in_and_out_never_redirects_the_write(tmp_path, other_user, links_followed, name, kind):
    """x.E01 with the command itself; x.E03 with images of about five
    segments, so that the name is among those the image takes."""
    write = zq if name == "x.E01" else zq_segmented
    d = place(kind, other_user)
    work = tmp_path / "work"
    work.mkdir()
    victim = tmp_path / "root-file"
    victim.write_bytes(b"root's own data, never to be overwritten\n" * 100)
    saved = victim.read_bytes()
    digest = hashlib.sha256(saved).hexdigest()
    src = blob(work / "src.raw", M if name == "x.E01" else 5 * 7 * 32768, 1)
    stop = Path(other_user.shared) / "stop"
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
            for p in d.glob("x.E??"):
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
    # No run left a directory of its own behind but one holding a whole
    # image that could not take its names, or the finish of one whose older
    # set's first name the other account took meanwhile (that set then
    # whole in the folder's "old", where the next run for it finds it).
    for left in d.glob(".x.E01.zqdd-*"):
        assert any(run("ewfverify", "-q", image).returncode == 0
                   for image in (left / "x.E01", left / "old" / "x.E01") if image.exists()), segments(left)
    print("outcomes:", {o: outcomes.count(o) for o in set(outcomes)}, "links made:", int(out))


def test_a_link_already_at_a_later_name_is_named_before_anything_is_written(tmp_path, other_user,
                                                                            links_followed):
    """The older set ends at the first missing name, but an image cut into
    segments may grow to any name: a link there stops the run before any
    data is written, naming it; nothing goes through it, and the link
    stays."""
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
    assert (f"[{link}] would be read as part of the new image and is a symbolic link, not followed: it is kept, "
            "move it away") in text(r)
    assert "/proc/self/fd" not in text(r)
    assert "bytes written are removed" not in text(r)
    # A refusal, as one of x.E01 is, not a failed write.
    assert f"open [{d / 'x.E01'}] error: [{link}]" in text(r), text(r)
    assert "error: writing [" not in text(r)
    assert victim.read_bytes() == b"precious\n"
    assert link.is_symlink() and os.readlink(link) == str(victim)
    assert segments(d) == {"x.E04": "link"}


@pytest.mark.parametrize("mode,owner", [
    (0o777, "root"), (0o775, "root"), (0o2775, "group"), (0o755, "other"), (0o700, "other"), (0o1777, "other"),
    (0o1777, "root"), (0o755, "root"),
], ids=["open", "group", "setgid_group", "others", "others_private", "others_sticky", "sticky", "own"])
@pytest.mark.parametrize("cut", [False, True], ids=["one", "segments"])
def test_a_set_is_written_wherever_the_user_may_create_files(tmp_path, other_user, mode, owner, cut):
    """An examiner's folder, a team's folder, a shared one: the new image
    replaces the older set, and nothing else is left there."""
    write = zq_segmented if cut else zq
    d, work, old = older_set(tmp_path, M, 3, write)
    os.chmod(d, mode)
    if owner == "other":
        os.chown(d, other_user.uid, other_user.gid)
    elif owner == "group":
        os.chown(d, 0, other_user.gid)
    new = blob(work / "new.raw", M + 4096, 4)
    assert old != new
    r = write(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    left = segments(d)
    assert sorted(left) == set_names(len(left)), left
    assert (len(left) > 4) == cut, left
    assert exported(work, d / "x.E01") == new


def test_many_segments_in_an_own_directory_leave_no_file_over(tmp_path):
    """Every name the image takes holds a segment, and nothing else is left
    (no folder of the run's own); a smaller image over it leaves only its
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


def test_a_write_that_fails_in_a_later_segment_leaves_the_older_set(tmp_path):
    """The library's write of segment 3 fails: the run reports it (with the
    path typed), the older set stays whole and nothing of the new image is
    left; the next run writes a whole image over the older set."""
    d, work, old = older_set(tmp_path, 3 * 7 * 32768, 6)
    before = segments(d)
    src = blob(work / "src.raw", 5 * 7 * 32768, 7)
    r = zq_segmented(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}",
                     env=fault_env("", name="x.E03", write="0-1", write_errno="EIO"))
    assert r.returncode != 0, text(r)
    assert "/proc/self/fd" not in text(r)
    assert segments(d) == before
    assert exported(work, d / "x.E01") == old
    r = zq_segmented(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert exported(work, d / "x.E01") == src
    assert all(size > 0 for size in segments(d).values())


def start_writing(d):
    """A run writing a set cut into segments from a pipe, once the run's own
    directory holds a second segment with data; the process."""
    env = dict(os.environ, ZQ_EWF_SEGMENT_SIZE=str(SEGMENT))
    p = subprocess.Popen([segmented(), "bs=64k", f"of={d / 'x.E01'}"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        p.stdin.write(os.urandom(256 * 1024))
        p.stdin.flush()
        firsts = list(d.glob(".x.E01.zqdd-*/x.E02"))
        if firsts and firsts[0].stat().st_size > 0:
            return p
    p.kill()
    raise AssertionError("the run never wrote a second segment")


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGKILL], ids=["stopped", "killed"])
def test_a_run_that_ends_short_leaves_no_set_and_keeps_the_older_one(tmp_path, sig):
    """Stopped while it writes a set of many segments (status 8), or killed:
    the older set is as it was and still verifies, no name of the set holds
    the partial image; what a killed run left goes with the next run."""
    d, work, old = older_set(tmp_path, M, 8)
    before = {p.name: p.read_bytes() for p in d.iterdir()}
    p = start_writing(d)
    try:
        p.send_signal(sig)
        p.stdin.close()
        p.wait(timeout=60)
        err = p.stderr.read().decode(errors="replace")
    finally:
        p.kill()
    assert {q.name: q.read_bytes() for q in d.iterdir() if not q.name.startswith(".")} == before
    assert exported(work, d / "x.E01") == old
    if sig == signal.SIGINT:
        assert p.returncode == 8, err
        assert "was not finished: the" in err and "bytes written are removed" in err, err
        # On a line of its own, not after the progress line.
        assert all("%" not in line for line in err.splitlines() if "was not finished" in line), err
        assert sorted(q.name for q in d.iterdir()) == sorted(before)
        return
    assert p.returncode == -signal.SIGKILL
    assert len(list(d.glob(".x.E01.zqdd-*"))) == 1
    src = blob(work / "src.raw", M, 9)
    r = zq(f"if={work / 'src.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert sorted(segments(d)) == ["x.E01"]
    assert sorted(q.name for q in d.iterdir()) == ["x.E01"]
    assert exported(work, d / "x.E01") == src

"""The files of a write cache that someone else could have put in place: a
project file that cannot be written fails the run, and an existing cache or
project file is reused only when it is a regular file of this user that no
one else can write; a refused file is byte for byte what it was, and no
block of the device reaches it."""
import os
import random
import shutil
import subprocess
import tempfile

import pytest

from dd_e2e import data, make, read, text, zq

K = 1024
M = 1024 * 1024


def patch_run(raw, cache, patch, *extra):
    return zq(f"if={patch}", f"of={raw}?wcache={cache}", "bs=8k", "seek=2", "conv=notrunc", *extra)


@pytest.fixture
def disk(tmp_path):
    raw, patch = tmp_path / "disk.img", tmp_path / "patch"
    blob = make(raw, 2 * M, seed=11)
    os.chmod(raw, 0o600)
    patch.write_bytes(data(8 * K, seed=12))
    return raw, blob, patch


@pytest.mark.parametrize("what", ["dir", "link", "dangling"])
def test_a_project_file_that_cannot_be_written_fails_the_run(tmp_path, disk, what):
    raw, blob, patch = disk
    d = tmp_path / "c"
    d.mkdir()
    proj, victim = d / "w.zqi", tmp_path / "victim"
    victim.write_bytes(b"keep me")
    if what == "dir":
        proj.mkdir()
    else:
        proj.symlink_to(victim if what == "link" else tmp_path / "nothing")
    r = patch_run(raw, d / "w.cache", patch)
    assert r.returncode == 1, text(r)
    assert f"project file [{proj}]" in text(r), text(r)
    assert victim.read_bytes() == b"keep me"
    assert not (tmp_path / "nothing").exists()
    # No cache is left behind for a project that names none.
    assert not (d / "w.cache").exists()
    assert read(raw) == blob


def test_own_files_are_reused(tmp_path, disk):
    raw, blob, patch = disk
    cache = tmp_path / "own.cache"
    for _ in range(2):
        r = patch_run(raw, cache, patch)
        assert r.returncode == 0, text(r)
    out = tmp_path / "view"
    r = zq(f"if={tmp_path / 'own.zqi'}", f"of={out}", "bs=1M")
    assert r.returncode == 0, text(r)
    want = bytearray(blob)
    want[16 * K:24 * K] = read(patch)
    assert read(out) == bytes(want)


@pytest.mark.parametrize("which", ["cache", "project"])
def test_a_file_others_can_write_is_refused(tmp_path, disk, which):
    raw, blob, patch = disk
    cache, proj = tmp_path / "g.cache", tmp_path / "g.zqi"
    planted = cache if which == "cache" else proj
    planted.write_bytes(b"ZQI1 other\n" if which == "cache" else b"[base]\ntype=cache_wfile\n")
    os.chmod(planted, 0o666)
    before = read(planted)
    r = patch_run(raw, cache, patch)
    assert r.returncode == 1, text(r)
    assert f"file [{planted}] refused" in text(r), text(r)
    assert read(planted) == before
    assert read(raw) == blob


@pytest.fixture
def other_user():
    """A second account made for the test, and a shared sticky directory
    that it can write; skipped where accounts cannot be made."""
    if os.geteuid() != 0 or not shutil.which("useradd") or not shutil.which("runuser"):
        pytest.skip("needs root with useradd and runuser")
    name = "zqt%06d" % random.randrange(10 ** 6)
    r = subprocess.run(["useradd", "-M", "-N", "-s", "/bin/sh", name], capture_output=True, timeout=60)
    if r.returncode != 0:
        pytest.skip("useradd not permitted: " + r.stderr.decode(errors="replace"))
    shared = tempfile.mkdtemp(prefix="zq-shared-", dir="/tmp")
    os.chmod(shared, 0o1777)
    try:
        yield name, shared
    finally:
        shutil.rmtree(shared, ignore_errors=True)
        subprocess.run(["userdel", name], capture_output=True, timeout=60)


def as_user(name, script):
    r = subprocess.run(["runuser", "-u", name, "--", "sh", "-c", script], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("which,mode", [("cache", "666"), ("cache", "600"), ("project", "666"),
                                        ("project", "644")])
def test_a_file_planted_by_another_user_is_refused(tmp_path, disk, other_user, which, mode):
    raw, blob, patch = disk
    name, shared = other_user
    cache, proj = os.path.join(shared, "c.cache"), os.path.join(shared, "c.zqi")
    planted = cache if which == "cache" else proj
    # A cache the other account made itself, valid for this disk: were it
    # used, the disk's blocks would go into it and its blocks into the view.
    src = os.path.join(shared, "plant.src")
    if which == "cache":
        r = patch_run(raw, tmp_path / "model.cache", patch)
        assert r.returncode == 0, text(r)
        shutil.copyfile(tmp_path / "model.cache", src)
    else:
        with open(src, "w") as f:
            f.write("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=/dev/null\n")
    os.chmod(src, 0o644)
    as_user(name, f"umask 0; cat '{src}' > '{planted}'; chmod {mode} '{planted}'")
    st = os.stat(planted)
    before = read(planted)
    for args in ([f"if={patch}", f"of={raw}?wcache={cache}", "bs=8k", "seek=2", "conv=notrunc"],
                 [f"if={raw}?wcache={cache}", f"of={tmp_path / 'view'}", "bs=1M"]):
        r = zq(*args)
        assert r.returncode != 0, text(r)
        assert f"file [{planted}] refused" in text(r), text(r)
        assert read(planted) == before
        assert os.stat(planted).st_uid == st.st_uid and os.stat(planted).st_size == st.st_size
    assert read(raw) == blob
    # Nothing of this run beside the refused file.
    assert not os.path.exists(proj if which == "cache" else cache)

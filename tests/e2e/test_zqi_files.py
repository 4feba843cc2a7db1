"""The files of a write cache that someone else could have put in place: a
project file that cannot be written fails the run, and an existing cache or
project file is reused only when it is a regular file of this user that no
one else can write; a refused file is byte for byte what it was, and no
block of the device reaches it."""
import os
import shutil
import subprocess

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import data, gnu_dd, make, read, text, zq

K = 1024
M = 1024 * 1024


def patch_run(raw, cache, patch, *extra):
    return zq(f"if={patch}", f"of={raw}?wcache={cache}", "bs=8k", "seek=2", "conv=notrunc", *extra)


def model_cache(tmp_path, raw, patch):
    """A valid cache of the disk holding the patch: what a view through a
    planted file would read, or write into."""
    r = patch_run(raw, tmp_path / "model.cache", patch)
    assert r.returncode == 0, text(r)
    os.unlink(tmp_path / "model.zqi")
    return tmp_path / "model.cache"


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


def cmp(a, b):
    return subprocess.run(["cmp", str(a), str(b)], capture_output=True, timeout=60).returncode == 0


def runs_through(link, raw, patch, tmp_path):
    """Runs that reach c.cache and c.zqi in the directory behind link (and
    make made/d.cache there): patches (status 1 when refused) and reads of
    the view into tmp_path/view (status 2 when refused)."""
    return [(1, [f"if={patch}", f"of={raw}?wcache={link}/c.cache", "bs=8k", "seek=2", "conv=notrunc"]),
            (1, [f"if={patch}", f"of={raw}?wcache={link}/made/d.cache", "bs=8k", "seek=2", "conv=notrunc"]),
            (2, [f"if={raw}?wcache={link}/c.cache", f"of={tmp_path / 'view'}", "bs=1M"]),
            (2, [f"if={link}/c.zqi", f"of={tmp_path / 'view'}", "bs=1M"])]


def project_text(raw, cache):
    return f"[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file={raw}\ncache_file={cache}\n"


def test_the_users_own_project_as_input_reads_the_patched_view(tmp_path, disk):
    raw, blob, patch = disk
    r = patch_run(raw, tmp_path / "own.cache", patch)
    assert r.returncode == 0, text(r)
    # What GNU dd makes of the same patch on a copy of the disk.
    want = tmp_path / "want.img"
    shutil.copyfile(raw, want)
    r = gnu_dd(f"if={patch}", f"of={want}", "bs=8k", "seek=2", "conv=notrunc")
    assert r.returncode == 0, r.stderr
    # The project the run wrote, and one written by hand (0644, names
    # relative to its directory) for the same disk and cache.
    by_hand = tmp_path / "hand.zqi"
    by_hand.write_text(project_text("disk.img", "own.cache"))
    os.chmod(by_hand, 0o644)
    for proj in (tmp_path / "own.zqi", by_hand):
        out = tmp_path / (proj.stem + ".out")
        r = zq(f"if={proj}", f"of={out}", "bs=1M")
        assert r.returncode == 0, text(r)
        assert cmp(out, want)
    assert read(raw) == blob


@pytest.mark.parametrize("which,how", [("cache", "666"), ("cache", "600"), ("cache", "hard_link"),
                                       ("project", "666"), ("project", "644"), ("project", "hard_link")])
def test_a_file_planted_by_another_user_is_refused(tmp_path, disk, other_user, which, how):
    raw, blob, patch = disk
    shared = other_user.shared
    cache, proj = os.path.join(shared, "c.cache"), os.path.join(shared, "c.zqi")
    planted = cache if which == "cache" else proj
    # A valid file for this disk: were it used, the disk's blocks would go
    # into it and its blocks into the view, or it would pick the devices.
    src = os.path.join(shared, "plant.src")
    if which == "cache":
        shutil.copyfile(model_cache(tmp_path, raw, patch), src)
    else:
        with open(src, "w") as f:
            f.write(project_text(raw, tmp_path / "p.cache"))
    if how == "hard_link":
        # The user's own file under a second name where the run writes:
        # what anyone may make where the kernel's link protection is off.
        os.chmod(src, 0o600)
        os.link(src, planted)
    else:
        os.chmod(src, 0o644)
        other_user.sh(f"umask 0; cat '{src}' > '{planted}'; chmod {how} '{planted}'")
    st = os.stat(planted)
    before = read(planted)
    # An output that cannot be opened ends the run with 1, an input with 2.
    runs = [(1, [f"if={patch}", f"of={raw}?wcache={cache}", "bs=8k", "seek=2", "conv=notrunc"]),
            (2, [f"if={raw}?wcache={cache}", f"of={tmp_path / 'view'}", "bs=1M"])]
    if which == "project":
        runs += [(2, [f"if={proj}", f"of={tmp_path / 'view'}", "bs=1M"]),
                 (1, [f"if={patch}", f"of={proj}", "bs=8k", "seek=2", "conv=notrunc"])]
    for rc, args in runs:
        r = zq(*args)
        assert r.returncode == rc, text(r)
        assert f"file [{planted}] refused" in text(r), text(r)
        assert read(planted) == before
        now = os.stat(planted)
        assert (now.st_ino, now.st_uid, now.st_size, now.st_nlink) == (st.st_ino, st.st_uid, st.st_size,
                                                                     st.st_nlink)
        assert not (tmp_path / "view").exists()
    assert read(raw) == blob
    # Nothing of this run beside the refused file.
    assert not os.path.exists(proj if which == "cache" else cache)
    assert not (tmp_path / "p.cache").exists()


# How another user, or a careless mode, puts a project where the run opens
# one; and which file is then refused.
def plant_other_users(tmp_path, other, raw, p):
    other.sh(f"printf '%s' '{project_text(raw, tmp_path / 'p.cache')}' > '{p}'")
    return p


def plant_root_0666(tmp_path, other, raw, p):
    with open(p, "w") as f:
        f.write(project_text(raw, tmp_path / "p.cache"))
    os.chmod(p, 0o666)
    return p


def plant_link(tmp_path, other, raw, p):
    real = tmp_path / "real.zqi"
    real.write_text(project_text(raw, tmp_path / "p.cache"))
    os.chmod(real, 0o600)
    other.sh(f"ln -s '{real}' '{p}'")
    return p


def plant_their_cache(tmp_path, other, raw, p):
    # The user's own project, naming a cache the other user made first.
    cache = os.path.join(other.shared, "p.cache")
    with open(p, "w") as f:
        f.write(project_text(raw, cache))
    os.chmod(p, 0o600)
    src = os.path.join(other.shared, "plant.src")
    shutil.copyfile(tmp_path / "model.cache", src)
    os.chmod(src, 0o644)
    other.sh(f"cat '{src}' > '{cache}'; chmod 644 '{cache}'")
    return cache


def state(f):
    """What a file holds, its owner and mode; for a link, where it points:
    its target is checked by its own name, as following another user's
    link in a sticky directory is refused to everyone, root too, where the
    kernel protects links (its default)."""
    st = os.lstat(f)
    held = os.readlink(f) if os.path.islink(f) else read(f)
    return held, st.st_uid, st.st_mode


@pytest.mark.parametrize("role", ["input", "output"])
@pytest.mark.parametrize("plant", [plant_other_users, plant_root_0666, plant_link, plant_their_cache],
                         ids=["other_users", "root_0666", "planted_link", "their_cache"])
def test_a_project_someone_else_could_have_written_is_not_opened(tmp_path, disk, other_user, plant, role):
    raw, blob, patch = disk
    model_cache(tmp_path, raw, patch)
    p = os.path.join(other_user.shared, "p.zqi")
    refused = plant(tmp_path, other_user, raw, p)
    files = [p, refused, tmp_path / "model.cache"] + list(tmp_path.glob("real.zqi"))
    snap = {f: state(f) for f in files}
    out = tmp_path / "out.img"
    if role == "input":
        r = zq(f"if={p}", f"of={out}", "bs=1M")
    else:
        r = zq(f"if={patch}", f"of={p}", "bs=8k", "seek=2", "conv=notrunc")
    assert r.returncode == (2 if role == "input" else 1), text(r)
    kind = "cache" if refused != p else "project"
    assert f"{kind} file [{refused}] refused" in text(r), text(r)
    # Nothing of the disk reached an output, and nothing was created or
    # changed through the planted file.
    assert not out.exists()
    assert not (tmp_path / "p.cache").exists()
    assert {f: state(f) for f in files} == snap
    assert read(raw) == blob


@pytest.mark.parametrize("owner", ["other", "root"])
def test_cache_and_project_under_a_directory_link_of_another_user(tmp_path, disk, other_user, owner):
    """A link to this user's own directory, planted in the shared place:
    nothing is read, written or made behind it, while the same link of
    this user's own leads to a working cache."""
    raw, blob, patch = disk
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "c.zqi").write_text(project_text(raw, keep / "c.cache"))
    (keep / "c.cache").write_bytes(read(model_cache(tmp_path, raw, patch)))
    for f in keep.iterdir():
        os.chmod(f, 0o600)
    link = os.path.join(other_user.shared, "lnk")
    os.symlink(keep, link)
    if owner == "other":
        os.lchown(link, other_user.uid, other_user.gid)
    snap = {f.name: read(f) for f in keep.iterdir()}
    for rc, args in runs_through(link, raw, patch, tmp_path):
        r = zq(*args)
        if owner == "root":
            assert r.returncode == 0, text(r)
            continue
        assert r.returncode == rc, text(r)
        assert f"passes through [{link}], a symbolic link of another user" in text(r), text(r)
        assert {f.name: read(f) for f in keep.iterdir()} == snap
        assert not (tmp_path / "view").exists()
    if owner == "root":
        assert (keep / "made" / "d.cache").exists()
    assert read(raw) == blob

"""A symbolic link of root's own that another account gave a second name in
a directory others can write (a hard link to the link, which anyone may make
where the kernel's hardlink protection is off; the new name keeps root as
its owner): no log, pcap, cache, project or EWF file is written, made or
removed through it, and root's files behind it stay byte-identical. The
same link under its only name, in root's closed directory, still leads
there."""
# The kernel's link protections (fs.protected_*) are changed for a while:
# one such file at a time, so that each puts back what it found.
# ctest resource_lock: fs_protected
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import read, text, zq
from test_log_files import prog  # noqa: F401
from test_log_planted import refusals, run, settings, tree
from test_zqi_files import disk, model_cache, project_text, runs_through  # noqa: F401

WHY = "a symbolic link with more than one name in a directory others can write"


def _second_name(link, name, other):
    """The other account hard-links root's link under name, with the
    kernel's protection off for the moment where the machine allows it;
    else root makes the same name (the result is the same)."""
    knob = Path("/proc/sys/fs/protected_hardlinks")
    old = knob.read_text().strip() if knob.exists() else None
    try:
        knob.write_text("0")
    except OSError:
        old = None
    try:
        if old is not None:
            other.sh(f"ln -P '{link}' '{name}'")
        else:
            os.link(link, name, follow_symlinks=False)
    finally:
        if old is not None:
            knob.write_text(old)
    st = os.lstat(name)
    assert st.st_uid == 0 and st.st_nlink == 2 and os.path.islink(name)


@pytest.fixture
def hardlinked(other_user):
    """keep: root's directory (in root's closed srv, beside its link keeplnk);
    run: the link's second name in the shared sticky directory."""
    srv = Path(tempfile.mkdtemp(prefix="zq-srv-", dir="/tmp"))
    os.chmod(srv, 0o755)
    keep = srv / "keep"
    keep.mkdir()
    os.chmod(keep, 0o755)
    os.symlink(keep, srv / "keeplnk")
    run_name = os.path.join(other_user.shared, "run")
    try:
        _second_name(srv / "keeplnk", run_name, other_user)
        yield keep, run_name
    finally:
        shutil.rmtree(srv, ignore_errors=True)


@pytest.mark.parametrize("ini", [
    "file={lnk}/zq.log\n",
    "file={lnk}/zq.log\nfile_mode=a\n",
    "file={lnk}/zq.pcap\n",
    "file_dir={lnk}\nfile=zq.log\n",
    "file_dir={lnk}/made/here\nfile=zq.log\n",
])
def test_logs_are_not_written_through_the_second_name(prog, tmp_path, hardlinked, ini):  # noqa: F811
    keep, name = hardlinked
    (keep / "zq.log").write_bytes(b"root's own log, kept\n" * 10)
    (keep / "zq.pcap").write_bytes(b"root's own, not a capture\n" * 10)
    before = tree(keep)
    settings(prog, ini.format(lnk=name))
    err = run(prog, tmp_path)
    assert tree(keep) == before
    lines = refusals(err)
    assert len(lines) == 1 and f"passes through [{name}], {WHY}; file logging is off" in lines[0], err


def test_the_links_own_name_still_leads_there(prog, tmp_path, hardlinked):  # noqa: F811
    keep, _ = hardlinked
    settings(prog, f"file={keep.parent / 'keeplnk'}/run.log\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [], err
    assert " --- [" in (keep / "run.log").read_text()


def test_cache_and_project_are_not_reached_through_the_second_name(tmp_path, disk, hardlinked):  # noqa: F811
    raw, blob, patch = disk
    keep, name = hardlinked
    (keep / "c.zqi").write_text(project_text(raw, keep / "c.cache"))
    (keep / "c.cache").write_bytes(read(model_cache(tmp_path, raw, patch)))
    for f in keep.iterdir():
        os.chmod(f, 0o600)
    before = tree(keep)
    for rc, args in runs_through(name, raw, patch, tmp_path):
        r = zq(*args)
        assert r.returncode == rc, text(r)
        assert f"passes through [{name}], {WHY}" in text(r), text(r)
        assert tree(keep) == before
        assert not (tmp_path / "view").exists()
    assert read(raw) == blob


@pytest.mark.skipif(not shutil.which("ewfacquire"), reason="ewf-tools missing")
def test_an_older_ewf_set_is_not_replaced_through_the_second_name(tmp_path, hardlinked):
    keep, name = hardlinked
    old = os.urandom(3 << 20)
    (tmp_path / "old.raw").write_bytes(old)
    r = subprocess.run(["ewfacquire", "-u", "-q", "-S", str(1 << 20), "-c", "none", "-t", str(keep / "x"),
                        str(tmp_path / "old.raw")], capture_output=True, timeout=300)
    assert r.returncode == 0, r.stderr
    before = tree(keep)
    (tmp_path / "new.raw").write_bytes(os.urandom(1 << 20))
    r = zq(f"if={tmp_path / 'new.raw'}", f"of={name}/x.E01")
    assert r.returncode == 1, text(r)
    assert f"passes through [{name}], {WHY}" in text(r), text(r)
    assert tree(keep) == before

"""A new EWF image over older files: only the older set under the names the
new image is read with goes, every other file stays byte for byte, a file
in the way stops the run before anything is touched, and a run that fails
in its set-up leaves the older image as it was. Sets made by ewfacquire;
results judged by ewfverify and ewfexport."""
import os
import shutil
from pathlib import Path

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import fault_env, text, zq
from ewf_e2e import blob, exported, run

pytestmark = pytest.mark.skipif(not shutil.which("ewfacquire"), reason="ewf-tools missing")

M = 1 << 20
SIZE = 3 * M + 512 * 700  # four segments of 1 MiB, whole sectors


@pytest.fixture(autouse=True)
def own_files():
    """Sets made as a user's own, whatever the caller's umask: a set the
    group or others may write is not the run's to remove."""
    old = os.umask(0o022)
    yield
    os.umask(old)


def acquire(src, target, *fmt):
    r = run("ewfacquire", "-u", "-q", "-S", M, "-c", "none", *fmt, "-t", target, src)
    assert r.returncode == 0, text(r)


def snapshot(d):
    """Every entry of d: a file's bytes, a link's target, a directory's mark."""
    snap = {}
    for p in sorted(d.iterdir()):
        if p.is_symlink():
            snap[p.name] = ("link", os.readlink(p))
        elif p.is_dir():
            snap[p.name] = ("dir",)
        else:
            snap[p.name] = ("file", p.read_bytes())
    return snap


@pytest.fixture
def sets(tmp_path):
    """x.E01..x.E04 (EnCase) and x.e01..x.e04 (ewfacquire -f ewf) from two
    sources, a cp backup x.Old of x.E01, a notes file x.TXT and a lone x.E07
    after a gap; the sources and the work directory lie apart."""
    d, work = tmp_path / "img", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    old = blob(work / "old.raw", SIZE, 1)
    low = blob(work / "low.raw", SIZE, 2)
    acquire(work / "old.raw", d / "x")
    acquire(work / "low.raw", d / "x", "-f", "ewf")
    assert sorted(p.name for p in d.iterdir()) == [f"x.{e}0{i}" for e in "Ee" for i in range(1, 5)]
    shutil.copyfile(d / "x.E01", d / "x.Old")
    (d / "x.TXT").write_bytes(b"case notes\n")
    (d / "x.E07").write_bytes(b"after a gap, no part of the set\n")
    return d, work, old, low


@pytest.mark.parametrize("typed", ["x.E01", "x.e01"])
def test_new_image_takes_only_the_older_set_under_its_own_names(sets, typed):
    d, work, old, low = sets
    new = blob(work / "new.raw", 2 * M + 4096, 3)
    keep = {k: v for k, v in snapshot(d).items() if k not in ("x.E01", "x.E02", "x.E03", "x.E04")}
    r = zq(f"if={work / 'new.raw'}", f"of={d / typed}")
    assert r.returncode == 0, text(r)
    # The library names the image x.E01 in either case typed (its format's
    # names are upper case); the lower-case set is another set and stays.
    after = snapshot(d)
    assert sorted(after) == sorted([*keep, "x.E01"])
    assert {k: after[k] for k in keep} == keep
    assert exported(work, d / "x.E01") == new
    assert exported(work, d / "x.e01") == low
    assert old != new


@pytest.mark.parametrize("case", ["text", "link", "link_first", "copy", "dir", "empty"])
def test_a_file_in_the_way_stops_the_run_before_anything_changes(tmp_path, case):
    d, work = tmp_path / "img", tmp_path / "work"
    d.mkdir()
    work.mkdir()
    old = blob(work / "old.raw", SIZE, 4)
    acquire(work / "old.raw", d / "x")
    (work / "victim").write_bytes(b"precious")
    in_way = d / ("x.E01" if case == "link_first" else "x.E02")
    in_way.unlink()
    if case == "text":
        in_way.write_bytes(b"not a segment\n")
    elif case == "copy":
        shutil.copyfile(d / "x.E03", in_way)  # segment 3 under segment 2's name
    elif case == "dir":
        in_way.mkdir()
    elif case == "empty":
        in_way.write_bytes(b"")  # only an empty first segment holds nothing
    else:
        in_way.symlink_to(work / "victim")
    before = snapshot(d)
    blob(work / "new.raw", M, 5)
    r = zq(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}")
    assert r.returncode != 0, text(r)
    assert f"[{in_way}] would be read as part of the new image" in text(r)
    assert snapshot(d) == before
    assert (work / "victim").read_bytes() == b"precious"
    if case in ("text", "copy", "dir", "empty"):
        # The set is as broken as it was; its own segments are untouched.
        assert (d / "x.E01").read_bytes() == before["x.E01"][1]
    elif case == "link":
        assert run("ewfverify", "-q", d / "x.E01").returncode != 0
    del old


@pytest.mark.parametrize("args,status", [
    (["bs=4k", "skip=1000"], 7),          # the start lies beyond the input's end
    (["conv=resume"], 1),                 # an image is never resumed
], ids=["skip", "resume"])
def test_older_image_survives_a_run_that_fails_in_its_set_up(sets, args, status):
    d, work, old, low = sets
    before = snapshot(d)
    blob(work / "new.raw", M, 6)
    r = zq(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}", *args)
    assert r.returncode == status, text(r)
    assert snapshot(d) == before
    assert exported(work, d / "x.E01") == old


@pytest.mark.parametrize("query,said", [("pack_level=7", "url param pack_level=7 invalid"),
                                        ("examiner=" + "e" * 2000, "query key [examiner] has a value longer")])
def test_a_refused_setting_leaves_the_older_image(sets, query, said):
    d, work, old, low = sets
    before = snapshot(d)
    blob(work / "new.raw", M, 7)
    r = zq(f"if={work / 'new.raw'}", f"of={d / 'x.E01'}?{query}")
    assert r.returncode != 0, text(r)
    assert said in text(r)
    assert snapshot(d) == before
    assert exported(work, d / "x.E01") == old


def test_an_empty_input_replaces_the_older_set_with_an_empty_image(sets):
    d, work, old, low = sets
    (work / "empty").write_bytes(b"")
    r = zq(f"if={work / 'empty'}", f"of={d / 'x.E01'}")
    assert r.returncode == 0, text(r)
    assert not (d / "x.E02").exists()
    info = run("ewfinfo", d / "x.E01")
    assert info.returncode == 0, text(info)
    back = work / "back"
    r = zq(f"if={d / 'x.E01'}", f"of={back}")
    assert r.returncode == 0, text(r)
    assert back.read_bytes() == b""


@pytest.mark.parametrize("case", ["other_E02", "other_E01", "other_empty_E01", "group_writable", "other_writable",
                                  "second_link"])
def test_a_part_of_the_older_set_that_may_hold_another_users_data_is_kept(tmp_path, other_user, case):
    """In a sticky directory the run removes only its own user's files: a
    segment (or an empty first segment) of another owner, one others may
    write, or one with a second name stops the run before anything goes."""
    d, work = other_user.shared, tmp_path / "work"
    work.mkdir()
    blob(work / "old.raw", SIZE, 8)
    acquire(work / "old.raw", f"{d}/x")
    seg = {"other_E02": "x.E02", "other_E01": "x.E01", "other_empty_E01": "x.E01"}.get(case, "x.E03")
    if case.startswith("other_"):
        # The other account makes its own file under the name (its copy of
        # the segment, or an empty file).
        os.rename(f"{d}/{seg}", f"{d}/seg.tmp")
        made = ": >" if case == "other_empty_E01" else "cp seg.tmp"
        other_user.sh(f"cd {d} && {made} {seg}")
        os.unlink(f"{d}/seg.tmp")
        assert os.stat(f"{d}/{seg}").st_uid == other_user.uid
    elif case == "second_link":
        os.link(f"{d}/{seg}", work / "kept")
    else:
        os.chmod(f"{d}/{seg}", 0o664 if case == "group_writable" else 0o646)
    before = snapshot(Path(d))
    blob(work / "new.raw", M, 9)
    r = zq(f"if={work / 'new.raw'}", f"of={d}/x.E01")
    assert r.returncode == 1, text(r)
    why = {"group_writable": "can be written by other users",
           "second_link": "has more than one name (hard links)"}.get(case, "belongs to another user")
    assert f"[{d}/{seg}] would be read as part of the new image and {why}: it is kept, move it away" in text(r)
    assert snapshot(Path(d)) == before
    if case != "other_empty_E01":
        assert run("ewfverify", "-q", f"{d}/x.E01").returncode == 0


def test_a_write_that_failed_at_once_leaves_nothing_in_the_way(tmp_path):
    """A write error at the image's first byte: the run fails and leaves
    nothing under the set's names, nor a directory of its own; the next run
    writes a whole image."""
    new = blob(tmp_path / "new.raw", M + 4096, 10)
    out = tmp_path / "x.E01"
    r = zq(f"if={tmp_path / 'new.raw'}", f"of={out}", env=fault_env("", name="x.E01", write="0-1", write_errno="EIO"))
    assert r.returncode != 0, text(r)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["new.raw"]
    r = zq(f"if={tmp_path / 'new.raw'}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert exported(tmp_path, out) == new


@pytest.mark.parametrize("owner", ["other", "root"])
def test_a_set_reached_through_another_users_directory_link_is_left_alone(tmp_path, other_user, owner):
    """This user's own set, named through a link to its directory that
    another account planted in the shared place: no segment is removed or
    written there; the same link of root's leads to a whole new image."""
    keep, work = tmp_path / "keep", tmp_path / "work"
    keep.mkdir()
    work.mkdir()
    blob(work / "old.raw", SIZE, 11)
    acquire(work / "old.raw", keep / "x")
    link = os.path.join(other_user.shared, "lnk")
    os.symlink(keep, link)
    if owner == "other":
        os.lchown(link, other_user.uid, other_user.gid)
    before = snapshot(keep)
    new = blob(work / "new.raw", M, 12)
    r = zq(f"if={work / 'new.raw'}", f"of={link}/x.E01")
    if owner == "root":
        assert r.returncode == 0, text(r)
        assert exported(work, keep / "x.E01") == new
        return
    assert r.returncode == 1, text(r)
    assert f"passes through [{link}], a symbolic link of another user" in text(r), text(r)
    assert snapshot(keep) == before
    assert exported(work, keep / "x.E01") == (work / "old.raw").read_bytes()

"""Forensic and virtual-disk images through the libyal libraries: images made
by ewfacquire, qemu-img and split read back equal to their source; EWF images
made by zqdd judged by ewfverify, ewfexport and ewfinfo."""
import hashlib
import os
import re
import subprocess

import pytest

from dd_e2e import fault_env, zq

M = 1 << 20


def run(*cmd, timeout=300):
    return subprocess.run(list(map(str, cmd)), capture_output=True, text=True, timeout=timeout)


def text(r):
    out = r.stdout if isinstance(r.stdout, str) else r.stdout.decode(errors="replace")
    err = r.stderr if isinstance(r.stderr, str) else r.stderr.decode(errors="replace")
    return out + err


def make(path, size):
    """Random and zero stretches, so that compressed formats pack unevenly."""
    import random
    rnd = random.Random(size)
    b = bytearray()
    while len(b) < size:
        b += rnd.randbytes(150000) if rnd.randrange(2) else bytes(250000)
    del b[size:]
    path.write_bytes(bytes(b))
    return bytes(b)


def copied(tmp_path, image, name="back.raw"):
    back = tmp_path / name
    r = zq(f"if={image}", f"of={back}")
    assert r.returncode == 0, text(r)
    return back


def test_e01_from_ewfacquire_in_segments_reads_back_equal(tmp_path):
    src = tmp_path / "src.raw"
    make(src, 3 * M + 4096)
    # 1 MiB segments: the image is three files, found from the first.
    r = run("ewfacquire", "-u", "-q", "-S", M, "-c", "fast", "-t", tmp_path / "acq", src)
    assert r.returncode == 0, text(r)
    segs = sorted(p.name for p in tmp_path.glob("acq.E*"))
    assert len(segs) >= 2, segs
    back = copied(tmp_path, tmp_path / "acq.E01")
    assert run("cmp", src, back).returncode == 0


@pytest.mark.parametrize("fmt,ext,opts", [
    ("vmdk", "vmdk", []),
    ("vmdk", "vmdk", ["-o", "subformat=streamOptimized"]),
    ("vpc", "vhd", ["-o", "subformat=fixed,force_size=on"]),
    ("vpc", "vhd", ["-o", "subformat=dynamic,force_size=on"]),
    ("vhdx", "vhdx", []),
    ("qcow2", "qcow2", []),
    ("qcow2", "QCOW2", ["-c"]),
])
def test_images_from_qemu_img_read_back_equal(tmp_path, fmt, ext, opts):
    src = tmp_path / "src.raw"
    make(src, 4 * M)
    img = tmp_path / f"disk.{ext}"
    r = run("qemu-img", "convert", "-O", fmt, *opts, src, img)
    assert r.returncode == 0, text(r)
    back = copied(tmp_path, img)
    assert run("cmp", src, back).returncode == 0


def test_split_raw_reads_back_equal(tmp_path):
    src = tmp_path / "src.raw"
    make(src, 3 * M + 1000)
    r = run("split", "-b", 1000000, "-d", "-a", 3, src, tmp_path / "disk.")
    assert r.returncode == 0, text(r)
    assert (tmp_path / "disk.003").exists()
    back = copied(tmp_path, tmp_path / "disk.000")
    assert run("cmp", src, back).returncode == 0


def ewfinfo(image):
    r = run("ewfinfo", image)
    assert r.returncode == 0, text(r)
    return r.stdout


def test_e01_made_by_zqdd_is_verified_exported_and_holds_its_metadata(tmp_path):
    src = tmp_path / "src.raw"
    data = make(src, 5 * M + 512)
    out = tmp_path / "case.e01"
    r = zq(f"if={src}", f"of={out}?examiner=Jane%20Roe&case_number=C-42&evidence_number=E7"
           "&description=laptop&ewf_notes=seized&pack_level=1")
    assert r.returncode == 0, text(r)
    # The library names the segments itself.
    image = tmp_path / "case.E01"
    assert image.exists(), os.listdir(tmp_path)
    v = run("ewfverify", "-q", image)
    assert v.returncode == 0, text(v)
    back = tmp_path / "exported"
    x = run("ewfexport", "-u", "-q", "-f", "raw", "-t", back, image)
    assert x.returncode == 0, text(x)
    exported = back.with_name("exported.raw") if not back.exists() else back
    assert run("cmp", src, exported).returncode == 0
    info = ewfinfo(image)
    assert re.search(r"MD5:\s*" + hashlib.md5(data).hexdigest(), info), info
    assert re.search(r"SHA1:\s*" + hashlib.sha1(data).hexdigest(), info), info
    for want in ["Jane Roe", "C-42", "E7", "laptop", "seized", "zqdd"]:
        assert want in info, (want, info)
    # It reads back through zqdd too.
    assert run("cmp", src, copied(tmp_path, image)).returncode == 0


def test_e01_pack_levels_and_an_invalid_one(tmp_path):
    src = tmp_path / "src.raw"
    make(src, 2 * M)
    sizes = []
    for level in (0, 2):
        out = tmp_path / f"l{level}.e01"
        r = zq(f"if={src}", f"of={out}?pack_level={level}")
        assert r.returncode == 0, text(r)
        image = tmp_path / f"l{level}.E01"
        assert run("ewfverify", "-q", image).returncode == 0
        sizes.append(image.stat().st_size)
    assert sizes[1] < sizes[0]  # half the source is zeros
    r = zq(f"if={src}", f"of={tmp_path / 'bad.e01'}?pack_level=3")
    assert r.returncode != 0
    assert "url param pack_level=3 invalid" in text(r)


def test_read_only_images_refuse_writing(tmp_path):
    src = tmp_path / "src.raw"
    make(src, M)
    img = tmp_path / "disk.qcow2"
    assert run("qemu-img", "convert", "-O", "qcow2", src, img).returncode == 0
    before = img.read_bytes()
    r = zq(f"if={src}", f"of={img}")
    assert r.returncode != 0
    assert "Only read-only operations are supported" in text(r)
    assert img.read_bytes() == before


def test_secret_query_keys_are_never_shown(tmp_path):
    src = tmp_path / "src.raw"
    make(src, M)
    img = tmp_path / "disk.vhdx"
    assert run("qemu-img", "convert", "-O", "vhdx", src, img).returncode == 0
    r = zq(f"if={img}?username=agent7&password=hunter2", f"of={tmp_path / 'back'}")
    assert r.returncode == 0, text(r)
    r2 = zq(f"if={tmp_path / 'missing.vhdx'}?username=agent7&password=hunter2", f"of={tmp_path / 'x'}")
    assert r2.returncode != 0
    for res in (r, r2):
        assert "hunter2" not in text(res) and "agent7" not in text(res), text(res)


def test_failed_run_never_reopens_a_new_e01(tmp_path):
    # A transient read error would make the run reopen its output and resume;
    # reopening a new EWF image starts it anew, so the run ends instead.
    src, log = tmp_path / "in", tmp_path / "log"
    make(src, 2 * M)
    out = tmp_path / "part.e01"
    env = fault_env(src, read="1300000-1300001", read_errno="ETIMEDOUT", times=1, log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "retry_open=1", "iflag=file", env=env, timeout=60)
    assert r.returncode == 3, text(r)
    opens = [ln for ln in log.read_text().splitlines() if "open" in ln]
    assert len(opens) == 1, opens
    # An image that stopped short takes none of the set's names.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in", "log"]


def test_failed_final_close_of_e01_fails_the_run(tmp_path):
    src = tmp_path / "src.raw"
    make(src, M)
    out = tmp_path / "c.e01"
    # Made by the run in a directory of its own: the shim knows it by name.
    r = zq(f"if={src}", f"of={out}", env=fault_env("", name="c.E01", close_errno="EIO"))
    assert r.returncode != 0, text(r)
    assert f"the image [{tmp_path / 'c.E01'}] could not be completed: nothing is written there" in text(r)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src.raw"]


def test_e01_of_a_size_not_a_multiple_of_the_sector_keeps_its_last_bytes(tmp_path):
    # The format counts whole sectors: the last one is completed with zeros
    # rather than dropped, and the stored digests are those of the media.
    src = tmp_path / "src.raw"
    data = make(src, M + 100)
    padded = data + bytes(-len(data) % 512)
    # Blocks that are no whole number of chunks either.
    r = zq(f"if={src}", f"of={tmp_path / 'odd.e01'}", "bs=1000")
    assert r.returncode == 0, text(r)
    image = tmp_path / "odd.E01"
    assert run("ewfverify", "-q", image).returncode == 0
    x = run("ewfexport", "-u", "-q", "-f", "raw", "-t", tmp_path / "odd", image)
    assert x.returncode == 0, text(x)
    assert (tmp_path / "odd.raw").read_bytes() == padded
    assert hashlib.md5(padded).hexdigest() in ewfinfo(image)


def exported(tmp_path, image, name):
    """The media of an EWF image as ewfexport writes it."""
    assert run("ewfverify", "-q", image).returncode == 0, text(run("ewfverify", image))
    x = run("ewfexport", "-u", "-q", "-f", "raw", "-t", tmp_path / name, image)
    assert x.returncode == 0, text(x)
    return (tmp_path / f"{name}.raw").read_bytes()


def snapshot(tmp_path):
    return {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}


@pytest.mark.parametrize("typed", ["ev.e01", "ev.E01", "ev.Ex01"])
@pytest.mark.parametrize("conv", ["notrunc", "resume"])
def test_existing_e01_is_kept_by_an_open_that_does_not_truncate(tmp_path, typed, conv):
    # The library names the first segment ev.E01 whatever the case typed.
    old = make(tmp_path / "a.img", M + 512)
    make(tmp_path / "b.img", 2 * M)
    r = zq(f"if={tmp_path / 'a.img'}", f"of={tmp_path / 'ev.e01'}")
    assert r.returncode == 0, text(r)
    before = snapshot(tmp_path)
    r = zq(f"if={tmp_path / 'b.img'}", f"of={tmp_path / typed}", f"conv={conv}")
    assert r.returncode != 0, text(r)
    assert "This format does not support resume" in text(r)
    assert "ev.E01] exists" in text(r)
    assert snapshot(tmp_path) == before
    assert exported(tmp_path, tmp_path / "ev.E01", "x") == old


def test_new_e01_over_an_older_segment_set_replaces_the_whole_set(tmp_path):
    old = make(tmp_path / "old.raw", 5 * M + 4096)
    r = run("ewfacquire", "-u", "-q", "-S", M, "-c", "none", "-t", tmp_path / "m", tmp_path / "old.raw")
    assert r.returncode == 0, text(r)
    segs = sorted(p.name for p in tmp_path.glob("m.E*"))
    assert len(segs) >= 5, segs
    # A copy of a segment under a lower-case name is another file, and so
    # are files that only look like segment names: they stay.
    last = (tmp_path / segs[-1]).read_bytes()
    (tmp_path / "m.e09").write_bytes(last)
    (tmp_path / "m.EXE").write_bytes(b"not a segment")
    (tmp_path / "m.txt").write_bytes(b"notes")
    new = make(tmp_path / "new.raw", 2 * M)
    r = zq(f"if={tmp_path / 'new.raw'}", f"of={tmp_path / 'm.E01'}")
    assert r.returncode == 0, text(r)
    assert sorted(p.name for p in tmp_path.glob("m.*")) == ["m.E01", "m.EXE", "m.e09", "m.txt"]
    assert (tmp_path / "m.e09").read_bytes() == last
    assert exported(tmp_path, tmp_path / "m.E01", "x") == new
    assert run("cmp", tmp_path / "new.raw", copied(tmp_path, tmp_path / "m.E01")).returncode == 0
    assert old != new

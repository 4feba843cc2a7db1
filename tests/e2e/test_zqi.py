"""Write caches (wcache= and .zqi projects) through the command, run from
several working directories; the raw device never changes, the cache is
private, and a damaged cache is refused before it is written."""
import os
import stat
import struct
import subprocess

from dd_e2e import ZQDD, _env, data, make, read, text

K = 1024
M = 1024 * 1024


def zq_in(cwd, *args):
    return subprocess.run([ZQDD, *map(str, args)], capture_output=True, timeout=120, stdin=subprocess.DEVNULL,
                          env=_env(None), cwd=cwd)


def test_projects_reopen_by_relative_and_bare_names(tmp_path):
    work, caches, other = tmp_path / "work", tmp_path / "caches", tmp_path / "other"
    for d in (work / "zq", caches, other):
        d.mkdir(parents=True)
    raw = work / "zq" / "raw.img"
    blob = make(raw, 4 * M)
    patch = tmp_path / "patch"
    patch.write_bytes(data(8 * K, seed=5))
    # The device named relatively, the cache absolutely.
    r = zq_in(work, f"if={patch}", f"of=zq/raw.img?wcache={caches}/c.cache", "seek=10", "bs=8k", "conv=notrunc")
    assert r.returncode == 0, text(r)
    assert read(raw) == blob
    want = bytearray(blob)
    want[80 * K:88 * K] = read(patch)
    # A hand-made project beside it, with relative names only.
    (caches / "rel.zqi").write_text("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=../work/zq/raw.img\n"
                                    "cache_file=c.cache\n")
    for i, (cwd, name) in enumerate([(caches, "c.zqi"), (caches, "rel.zqi"), (other, "../caches/c.zqi"),
                                     (other, "../caches/rel.zqi"), (tmp_path, "caches/c.zqi")]):
        out = tmp_path / f"whole{i}"
        r = zq_in(cwd, f"if={name}", f"of={out}", "bs=1M")
        assert r.returncode == 0, (cwd, name, text(r))
        assert read(out) == bytes(want), (cwd, name)
    # Written through a bare project name: the cache beside the project.
    r = zq_in(caches, f"if={patch}", "of=rel.zqi", "seek=0", "bs=8k", "conv=notrunc")
    assert r.returncode == 0, text(r)
    assert not os.path.exists("/c.cache") and not os.path.exists("/raw.img")
    out = tmp_path / "after"
    r = zq_in(other, f"if=../caches/c.zqi", f"of={out}", "bs=1M")
    assert r.returncode == 0, text(r)
    want[0:8 * K] = read(patch)
    assert read(out) == bytes(want)
    assert read(raw) == blob


def test_cache_is_private_and_the_project_keeps_no_secret(tmp_path):
    raw, patch = tmp_path / "raw", tmp_path / "patch"
    make(raw, 2 * M)
    patch.write_bytes(data(4 * K, seed=3))
    cache = tmp_path / "c" / "s.cache"
    r = zq_in(tmp_path, f"if={patch}", f"of={raw}?cookie=tok1&password=pw2&read_timeout=9&wcache={cache}",
              "conv=notrunc", "bs=4k")
    assert r.returncode == 0, text(r)
    assert stat.S_IMODE(os.stat(cache).st_mode) == 0o600
    proj = (tmp_path / "c" / "s.zqi").read_text()
    assert "raw_file=%s?read_timeout=9" % raw in proj, proj
    assert "tok1" not in proj and "pw2" not in proj
    # A link planted where the cache goes is not followed.
    victim, link = tmp_path / "victim", tmp_path / "c" / "l.cache"
    victim.write_bytes(b"keep")
    os.symlink(victim, link)
    r = zq_in(tmp_path, f"if={patch}", f"of={raw}?wcache={link}", "conv=notrunc", "bs=4k")
    assert r.returncode != 0, text(r)
    assert victim.read_bytes() == b"keep"


def test_cache_whose_map_points_into_its_header_is_refused(tmp_path):
    raw, patch = tmp_path / "raw", tmp_path / "patch"
    blob = make(raw, 3 * M)
    patch.write_bytes(data(4 * K, seed=4))
    cache = tmp_path / "bad.cache"
    # Three map entries; entry 1 points at offset 8, inside the header.
    cache.write_bytes(b"ZQI1" + struct.pack("<HHIIQ", 1, 0, 512, M, 3 * M) + struct.pack("<3Q", 0, 8, 0)
                      + b"\x5a" * M)
    before = read(cache)
    r = zq_in(tmp_path, f"if={patch}", f"of={raw}?wcache={cache}", "seek=300", "conv=notrunc", "bs=4k")
    assert r.returncode != 0, text(r)
    assert b"invalid map entry 1=8" in r.stderr, text(r)
    assert read(cache) == before
    assert read(raw) == blob

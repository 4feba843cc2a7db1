"""Write caches (wcache= and .zqi projects) through the command, run from
several working directories; the raw device never changes, the cache is
private, and a damaged cache is refused before it is written."""
import os
import stat
import struct
import subprocess
import sys

from dd_e2e import ZQDD, _env, data, make, read, text

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xts_ref import dec_openssl  # noqa: E402

K = 1024
M = 1024 * 1024
KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"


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


def test_a_deciphered_view_reopens_only_with_its_key_given_again(tmp_path):
    raw, patch, v1 = tmp_path / "disk.img", tmp_path / "patch", tmp_path / "v1"
    blob = make(raw, 2 * M)
    patch.write_bytes(data(8 * K, seed=9))
    cache, proj = tmp_path / "p" / "c.cache", tmp_path / "p" / "c.zqi"
    view = f"{raw}?wcache={cache}&alg=aes&key={KEY_HEX}"
    r = zq_in(tmp_path, f"if={view}", f"of={v1}", "bs=1M")
    assert r.returncode == 0, text(r)
    plain = dec_openssl(blob, 0, bytes.fromhex(KEY_HEX))
    assert read(v1) == plain
    r = zq_in(tmp_path, f"if={patch}", f"of={view}", "seek=3", "bs=8k", "conv=notrunc")
    assert r.returncode == 0, text(r)
    want = plain[:24 * K] + read(patch) + plain[32 * K:]
    # The cipher's name is kept, its key nowhere.
    assert "\nalg=aes\n" in proj.read_text(), proj.read_text()
    for f in (proj, cache):
        assert KEY_HEX.encode() not in read(f) and KEY_HEX.upper().encode() not in read(f), f
    # Without the key the project would be another view: refused before any
    # output is made, naming what to give and not the key.
    v2 = tmp_path / "v2"
    r = zq_in(tmp_path, f"if={proj}", f"of={v2}", "bs=1M")
    assert r.returncode == 2, text(r)
    assert b"alg=aes" in r.stderr and b"key=" in r.stderr, text(r)
    assert KEY_HEX.encode() not in r.stdout + r.stderr
    assert not v2.exists()
    # Given again on the project's name, it is the same view.
    v3 = tmp_path / "v3"
    r = zq_in(tmp_path, f"if={proj}?alg=aes&key={KEY_HEX}", f"of={v3}", "bs=1M")
    assert r.returncode == 0, text(r)
    assert read(v3) == want
    # Past the patch the first run's output and this one agree.
    c = subprocess.run(["cmp", "-i", str(32 * K), str(v1), str(v3)], capture_output=True, timeout=60)
    assert c.returncode == 0, c.stdout + c.stderr
    assert read(raw) == blob


def test_a_patch_ending_inside_a_sector_is_refused_before_the_cache_is_made(tmp_path):
    """The write cache keeps whole sectors: a patch that would end inside one
    is refused before the cache or the project is made; padded with
    conv=sync it lands, and the raw device never changes."""
    raw = tmp_path / "raw.img"
    make(raw, M, seed=5)
    raw_bytes = raw.read_bytes()
    patch = tmp_path / "patch.bin"
    make(patch, 1135, seed=6)
    caches = tmp_path / "p"
    caches.mkdir()
    view = f"{raw}?wcache={caches / 'c.cache'}"
    r = zq_in(tmp_path, f"if={patch}", f"of={view}", "seek=1", "bs=64k", "conv=notrunc")
    assert r.returncode == 1, text(r)
    assert "the copy would end the write-cache output [" in text(r)
    assert "at byte 66671, inside a 512-byte sector" in text(r)
    assert list(caches.iterdir()) == []
    r = zq_in(tmp_path, f"if={patch}", f"of={view}", "seek=1", "bs=64k", "conv=notrunc,sync")
    assert r.returncode == 0, text(r)
    back = tmp_path / "back"
    r = zq_in(tmp_path, f"if={view}", f"of={back}")
    assert r.returncode == 0, text(r)
    want = bytearray(raw_bytes)
    want[64 * K:128 * K] = patch.read_bytes() + bytes(64 * K - 1135)
    assert back.read_bytes() == bytes(want)
    assert raw.read_bytes() == raw_bytes


def test_a_ciphered_cache_reopened_by_its_device_name_asks_for_the_key(tmp_path):
    """The same view reached by the device's name with wcache=: without the
    cipher it would read cipher text as the view and mix plain text into it;
    refused, with the project and the cache as they were."""
    raw, patch = tmp_path / "disk.img", tmp_path / "patch"
    blob = make(raw, M)
    patch.write_bytes(data(8 * K, seed=10))
    cache, proj = tmp_path / "p" / "c.cache", tmp_path / "p" / "c.zqi"
    r = zq_in(tmp_path, f"if={patch}", f"of={raw}?wcache={cache}&alg=aes&key={KEY_HEX}", "seek=1", "bs=8k",
              "conv=notrunc")
    assert r.returncode == 0, text(r)
    kept = read(proj), read(cache)
    for words in ([f"if={raw}?wcache={cache}", f"of={tmp_path / 'v'}"],
                  [f"if={patch}", f"of={raw}?wcache={cache}", "seek=2", "bs=8k", "conv=notrunc"]):
        r = zq_in(tmp_path, *words)
        assert r.returncode != 0, text(r)
        assert b"is a view through the sector cipher alg=aes" in r.stderr, text(r)
        assert b"give the key again on the device's name" in r.stderr, text(r)
        assert (read(proj), read(cache)) == kept
    assert not (tmp_path / "v").exists()
    v = tmp_path / "v"
    r = zq_in(tmp_path, f"if={raw}?wcache={cache}&alg=aes&key={KEY_HEX}", f"of={v}", "bs=64k")
    assert r.returncode == 0, text(r)
    plain = dec_openssl(blob, 0, bytes.fromhex(KEY_HEX))
    assert read(v) == plain[:8 * K] + read(patch) + plain[16 * K:]
    assert read(raw) == blob

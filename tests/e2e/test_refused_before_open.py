"""Words known to fail are refused before the output is created or emptied:
an output flag that makes it read-only, an enciphered input that ends
inside a sector; and a write cache refused for a device of another size
leaves its project as it was. Each refused run leaves every file byte for
byte as it was, ends at once and takes little CPU time."""
import os
import resource
import sys
import time

import pytest

from dd_e2e import make, read, text, zq

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xts_ref import dec_openssl  # noqa: E402

M = 1024 * 1024
KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"


def timed(*args, **kw):
    """zq, with the wall time and the CPU time the run took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    r = zq(*args, **kw)
    took = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return r, took, cpu


@pytest.fixture
def keep_zqz(tmp_path):
    src = tmp_path / "src"
    make(src, 3 * M, seed=5)
    img = tmp_path / "keep.zqz"
    r = zq(f"if={src}", f"of={img}")
    assert r.returncode == 0, text(r)
    return img


@pytest.mark.parametrize("flags,words", [
    ("readonly", []),
    ("readonly", ["conv=notrunc"]),
    ("direct,readonly", ["bs=64k"]),
    ("rw-readonly", []),        # the last access word decides
])
def test_read_only_output_flag_keeps_an_existing_file(tmp_path, flags, words):
    src, keep = tmp_path / "r3m", tmp_path / "keep.bin"
    make(src, 3 * M, seed=1)
    before = make(keep, 10 * M, seed=2)
    r = zq(f"if={src}", f"of={keep}?flags={flags}", *words)
    assert r.returncode == 1, text(r)
    assert read(keep) == before
    err = r.stderr.decode(errors="replace")
    refusals = [l for l in err.splitlines() if "flags" in l and "readonly" in l]
    assert len(refusals) == 1 and refusals[0].startswith("error: of:"), err
    assert "Bad file descriptor" not in err


def test_read_only_output_flag_keeps_a_finished_zqz(tmp_path, keep_zqz):
    before = read(keep_zqz)
    src = tmp_path / "r1m"
    make(src, M, seed=3)
    r = zq(f"if={src}", f"of={keep_zqz}?flags=readonly")
    assert r.returncode == 1, text(r)
    assert read(keep_zqz) == before
    assert b"readonly" in r.stderr


def test_read_only_flag_still_reads_and_compares(tmp_path):
    # Where nothing is written, the flag is what it always was.
    src, out = tmp_path / "src", tmp_path / "out"
    blob = make(src, M + 7, seed=4)
    r = zq(f"if={src}?flags=readonly", f"of={out}")
    assert r.returncode == 0, text(r)
    assert read(out) == blob
    r = zq(f"if={src}", f"of={out}?flags=readonly", "diff_mode=byte")
    assert r.returncode == 0, text(r)


@pytest.fixture
def odd_input(tmp_path):
    """100,000 bytes: 195 whole 512-byte sectors and 160 bytes more."""
    odd = tmp_path / "odd.bin"
    return odd, make(odd, 100000, seed=9)


@pytest.mark.parametrize("words", [[], ["bs=4096"], ["bs=4096", "retry_timeout_minutes=0"],
                                   ["bs=4096", "retry_open=3"], ["bs=512", "skip=10"]])
def test_enciphered_input_ending_inside_a_sector_is_refused_before_the_output(tmp_path, odd_input, words):
    odd, _ = odd_input
    out = tmp_path / "o.bin"
    known = make(out, 6000, seed=10)
    r, took, cpu = timed(f"if={odd}?alg=aes&key={KEY_HEX}", f"of={out}", *words, timeout=120)
    assert r.returncode == 1, text(r)
    assert read(out) == known
    err = r.stderr.decode(errors="replace")
    refusals = [l for l in err.splitlines() if "enciphered input" in l]
    assert len(refusals) == 1, err
    assert "100000 bytes" in refusals[0] and "last 160 bytes" in refusals[0], err
    assert KEY_HEX not in err and "crypt must 512 alignment" not in err
    assert took < 30, took  # a bound to tell a hang, not a speed test
    assert cpu < 15, cpu


def test_enciphered_input_ending_inside_a_sector_hashed_is_refused(odd_input):
    odd, _ = odd_input
    r, took, _ = timed(f"if={odd}?alg=aes&key={KEY_HEX}", "hash_mode=md5", "bs=4096")
    assert r.returncode == 1, text(r)
    assert r.stdout == b""
    assert b"enciphered input" in r.stderr
    assert took < 30, took


def test_enciphered_input_copies_its_whole_sectors_with_count(tmp_path, odd_input):
    odd, blob = odd_input
    out = tmp_path / "back"
    r = zq(f"if={odd}?alg=aes&key={KEY_HEX}", f"of={out}", "bs=512", "count=195")
    assert r.returncode == 0, text(r)
    assert read(out) == dec_openssl(blob[:195 * 512], 0, bytes.fromhex(KEY_HEX))


def test_write_cache_over_a_device_of_another_size_leaves_the_project(tmp_path):
    raw10, raw5 = tmp_path / "raw10", tmp_path / "raw5"
    blob = make(raw10, 10 * M, seed=11)
    make(raw5, 5 * M, seed=12)
    cache, proj = tmp_path / "c1.cache", tmp_path / "c1.zqi"
    patch = tmp_path / "patch"
    make(patch, 64 * 1024, seed=13)
    r = zq(f"if={patch}", f"of={raw10}?wcache={cache}", "seek=3", "bs=64k", "conv=notrunc")
    assert r.returncode == 0, text(r)
    project, cached = read(proj), read(cache)
    assert str(raw10).encode() in project
    r = zq(f"if={raw5}?wcache={cache}", "of=/dev/null")
    assert r.returncode != 0, text(r)
    assert b"mismatch file_size" in r.stderr
    assert read(proj) == project and read(cache) == cached
    assert read(raw10) == blob
    # The project still opens the view it was made for.
    view = tmp_path / "view"
    r = zq(f"if={proj}", f"of={view}", "bs=1M")
    assert r.returncode == 0, text(r)
    want = bytearray(blob)
    want[3 * 65536:4 * 65536] = read(patch)
    assert read(view) == bytes(want)

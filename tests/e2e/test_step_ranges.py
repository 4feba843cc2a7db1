"""Hash, byte-count and clear runs work in steps of bs x bs_count bytes (32
blocks after hash_mode or bcount_mode, 1 for clear_mode), and count, skip
and seek count those steps; bs_count=1 after the mode word gives dd's
blocks of bs. Checked against GNU dd piped into md5sum/sha256sum, and
python's Counter."""
import collections
import re
import subprocess

import pytest

from dd_e2e import make, read, text, zq

K = 1024


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "in"
    make(path, 1024 * K + 4321, seed=21)
    return path


def dd_sum(tool, src, *words):
    """The tool's digest of the range GNU dd reads with these words."""
    dd = subprocess.run(["dd", f"if={src}", "status=none", *words], capture_output=True, timeout=60, check=True)
    out = subprocess.run([tool], input=dd.stdout, capture_output=True, timeout=60, check=True)
    return out.stdout.decode().split()[0], dd.stdout


# zqdd's words, and GNU dd's words for the same range.
HASH_RANGES = [
    (["bs_count=1", "bs=4k", "skip=3", "count=5"], ["bs=4k", "skip=3", "count=5"]),
    (["bs=4k", "count=1"], ["bs=128k", "count=1"]),
    (["bs=4k", "skip=1", "count=2"], ["bs=128k", "skip=1", "count=2"]),
    (["bs=1k", "bs_count=3", "skip=2", "count=4"], ["bs=3k", "skip=2", "count=4"]),
    (["bs=512", "bs_count=1", "skip=7"], ["bs=512", "skip=7"]),
]


@pytest.mark.parametrize("algo,tool", [("md5", "md5sum"), ("sha256", "sha256sum")])
@pytest.mark.parametrize("words,dd_words", HASH_RANGES)
def test_hash_range_is_counted_in_steps(src, algo, tool, words, dd_words):
    r = zq(f"if={src}", f"hash_mode={algo}", *words, "status=none")
    assert r.returncode == 0, text(r)
    want, _ = dd_sum(tool, src, *dd_words)
    # (SHA-256 adds its look-up address on a second line.)
    assert r.stdout.decode().splitlines()[0] == f"{algo.upper()}: {want}"


def test_bs_count_before_the_mode_word_is_replaced(src):
    r = zq(f"if={src}", "bs_count=1", "hash_mode=md5", "bs=4k", "count=1", "status=none")
    assert r.returncode == 0, text(r)
    assert r.stdout.decode().splitlines() == ["MD5: " + dd_sum("md5sum", src, "bs=128k", "count=1")[0]]


@pytest.mark.parametrize("words,dd_words", [
    (["bs=4k", "skip=1", "count=1"], ["bs=128k", "skip=1", "count=1"]),
    (["bs=4k", "bs_count=1", "skip=3", "count=5"], ["bs=4k", "skip=3", "count=5"]),
])
def test_byte_count_range_is_counted_in_steps(src, words, dd_words):
    r = zq(f"if={src}", "bcount_mode=u8", *words)
    assert r.returncode == 0, text(r)
    _, body = dd_sum("md5sum", src, *dd_words)
    counts = collections.Counter(body)
    rows = {int(m.group(1)): int(m.group(2))
            for m in re.finditer(r"^[0-9A-F]{2}\t(\d+)\t[^\t]*\t(\d+)\t", r.stderr.decode(), re.M)}
    assert rows == {b: counts.get(b, 0) for b in range(256)}


@pytest.mark.parametrize("words,start,length", [
    (["bs=4k", "bs_count=4", "seek=1", "count=2"], 16 * K, 32 * K),
    (["bs=4k", "seek=3", "count=5"], 12 * K, 20 * K),  # one block a step by default
])
def test_clear_range_is_counted_in_steps(tmp_path, words, start, length):
    out = tmp_path / "out"
    old = make(out, 100 * K, seed=22)
    r = zq(f"of={out}", "clear_mode=ff", *words, "status=none")
    assert r.returncode == 0, text(r)
    assert read(out) == old[:start] + b"\xff" * length + old[start + length:]


# The edges of bs_count that the usage text states ([1-4096]; 0 stands for
# one block a step), each within the limit of a step (bs x bs_count at most
# 2147483647 bytes).
@pytest.mark.parametrize("words,dd_words", [
    (["bs=512", "bs_count=4096", "count=1"], ["bs=2M", "count=1"]),
    (["bs=4k", "bs_count=0", "skip=2", "count=3"], ["bs=4k", "skip=2", "count=3"]),
    (["bs=4k", "bs_count=1", "skip=2", "count=3"], ["bs=4k", "skip=2", "count=3"]),
])
def test_stated_edges_of_bs_count_are_taken(src, words, dd_words):
    r = zq(f"if={src}", "hash_mode=md5", *words, "status=none")
    assert r.returncode == 0, text(r)
    assert r.stdout.decode().splitlines() == ["MD5: " + dd_sum("md5sum", src, *dd_words)[0]]


@pytest.mark.parametrize("limit", [1, 8192])
def test_stated_edges_of_diff_max_count_are_taken(tmp_path, limit):
    a, b = tmp_path / "a", tmp_path / "b"
    body = bytearray(make(a, 300 * K, seed=23))
    for off in (5, 70000, 299999):
        body[off] ^= 0xFF
    b.write_bytes(body)
    r = zq(f"if={a}", f"of={b}", "diff_mode=byte", f"diff_max_count={limit}")
    assert r.returncode == 5, text(r)
    cmp_l = subprocess.run(["cmp", "-l", str(a), str(b)], capture_output=True, text=True).stdout.split("\n")
    shown = re.findall(r"^0x([0-9a-f]+):\t", r.stdout.decode(), re.M)
    want = [int(l.split()[0]) - 1 for l in cmp_l if l.strip()]
    assert [int(x, 16) for x in shown] == want[:limit]
    assert re.search(r"^%d Show, 3 \(" % min(limit, 3), r.stdout.decode(), re.M), r.stdout

"""diff_mode and sync_mode end to end, checked against cmp and the files themselves."""
import os
import random
import re
import subprocess

import pytest

ZQDD = os.environ.get("ZQDD", "zqdd")
PIECE = 65536
# Small steps (4 pieces) so that a few MiB span many steps.
STEP = ["bs=64K", "bs_count=4"]


def run(*args, timeout=120):
    return subprocess.run([ZQDD, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def make(path, data):
    path.write_bytes(bytes(data))
    return str(path)


def rand_bytes(n, seed):
    return bytearray(random.Random(seed).randbytes(n))


def cmp_l(a, b):
    """cmp -l as the report's records: (offset, byte of a, byte of b)."""
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True, text=True)
    out = []
    for line in p.stdout.splitlines():
        off, x, y = line.split()
        out.append((int(off) - 1, int(x, 8), int(y, 8)))
    return out


def byte_records(stdout):
    return [(int(m[1], 16), int(m[2], 16), int(m[3], 16))
            for m in re.finditer(r"^0x([0-9a-f]+):\t ([0-9a-f]{2}) ([0-9a-f]{2})$", stdout, re.M)]


def block_records(stdout):
    return [int(m[1], 16) for m in re.finditer(r"^0x([0-9a-f]+)$", stdout, re.M)]


def summary(stdout):
    m = re.search(r"^(\d+) Show, (\d+) \(.*\) difference\(s\) found, ([0-9.]+)%$", stdout, re.M)
    return (int(m[1]), int(m[2]), m[3]) if m else None


SIZE = 3 * 1024 * 1024 + 12345  # the last piece is partial
# Scattered single bytes, both sides of a piece and of a step boundary,
# and the last bytes of the file.
OFFSETS = [0, 777, PIECE - 1, PIECE, 4 * PIECE - 1, 4 * PIECE, 1234567, 2 * 1024 * 1024 + 5,
           SIZE - 12345, SIZE - 1]


@pytest.fixture
def pair(tmp_path):
    a = rand_bytes(SIZE, 1)
    b = bytearray(a)
    for off in OFFSETS:
        b[off] ^= 0x5A
    return make(tmp_path / "a", a), make(tmp_path / "b", b)


@pytest.mark.parametrize("mode", ["byte", "bin"])
def test_byte_records_match_cmp(pair, mode):
    a, b = pair
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *STEP, "diff_max_count=100")
    assert p.returncode == 5, p.stderr
    assert p.stdout.startswith("diff_same=[NO not same!!!]\nOffsets:\n")
    want = cmp_l(a, b)
    assert len(want) == len(OFFSETS)
    assert byte_records(p.stdout) == want
    assert summary(p.stdout) == (len(want), len(want), "%0.3f" % (len(want) / SIZE * 100))


def test_block_records_are_the_differing_pieces(pair):
    a, b = pair
    p = run(f"if={a}", f"of={b}", "diff_mode=bs", *STEP, "diff_max_count=100")
    assert p.returncode == 5, p.stderr
    want = sorted({off // PIECE * PIECE for off, _, _ in cmp_l(a, b)})
    assert block_records(p.stdout) == want
    pieces = (SIZE + PIECE - 1) // PIECE
    assert summary(p.stdout) == (len(want), len(want), "%0.3f" % (len(want) / pieces * 100))


@pytest.mark.parametrize("mode", ["byte", "bin"])
def test_record_limit_keeps_the_first_and_counts_all(tmp_path, mode):
    a = rand_bytes(1 << 20, 2)
    b = bytearray(a)
    for i in range(20):
        b[1000 + 40000 * i] ^= 1
    a, b = make(tmp_path / "a", a), make(tmp_path / "b", b)
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", "diff_max_count=8")
    assert p.returncode == 5
    assert byte_records(p.stdout) == cmp_l(a, b)[:8]
    assert summary(p.stdout)[:2] == (8, 20)


@pytest.mark.parametrize("mode", ["byte", "bs", "bin"])
def test_equal_files(tmp_path, mode):
    a = make(tmp_path / "a", rand_bytes(SIZE, 3))
    b = make(tmp_path / "b", open(a, "rb").read())
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *STEP)
    assert (p.returncode, p.stdout) == (0, "diff_same=[YES]\n"), p.stderr


@pytest.mark.parametrize("args", [["diff_mode=byte"], ["diff_mode=bin"], ["sync_mode=1"]])
def test_empty_inputs_are_equal(tmp_path, args):
    a = make(tmp_path / "a", b"")
    b = make(tmp_path / "b", b"")
    p = run(f"if={a}", f"of={b}", *args)
    assert p.returncode == 0, p.stderr
    assert os.path.getsize(b) == 0


@pytest.mark.parametrize("mode", ["byte", "bs", "bin"])
def test_sizes_differ(tmp_path, mode):
    data = rand_bytes(3 << 20, 4)
    a = make(tmp_path / "a", data)
    longer = make(tmp_path / "b", data + rand_bytes(1 << 20, 5))
    p = run(f"if={a}", f"of={longer}", f"diff_mode={mode}", *STEP)
    assert (p.returncode, p.stdout) == (6, "diff_same=[Unequal length]\n"), p.stderr
    # A difference in the compared part outweighs the lengths.
    changed = bytearray(data + b"xyz")
    changed[100] ^= 1
    b = make(tmp_path / "c", changed)
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *STEP)
    assert p.returncode == 5
    assert p.stdout.startswith("diff_same=[NO not same!!!]\n")


def swapped(data, i, j):
    out = bytearray(data)
    out[i * PIECE:(i + 1) * PIECE] = data[j * PIECE:(j + 1) * PIECE]
    out[j * PIECE:(j + 1) * PIECE] = data[i * PIECE:(i + 1) * PIECE]
    return out


@pytest.mark.parametrize("mode", ["byte", "bs"])
def test_swapped_pieces_within_a_step_are_found(tmp_path, mode):
    data = rand_bytes(1 << 20, 6)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", swapped(data, 1, 2))
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", "diff_max_count=1000000")
    assert p.returncode == 5, p.stdout
    if mode == "bs":
        assert block_records(p.stdout) == [PIECE, 2 * PIECE]
    else:
        assert byte_records(p.stdout) == cmp_l(a, b)


def sync(a, b, *extra):
    p = run(f"if={a}", f"of={b}", "sync_mode=1", *extra)
    m = re.search(r"^Check (\d+) \(.*\) Sync (\d+) \(", p.stderr, re.M)
    return p, (int(m[1]), int(m[2])) if m else None


def assert_same(a, b):
    assert subprocess.run(["cmp", a, b]).returncode == 0
    assert os.path.getsize(a) == os.path.getsize(b)


def test_sync_copies_only_the_changed_pieces(pair):
    a, b = pair
    changed = {off // PIECE for off in OFFSETS}
    p, (check, synced) = sync(a, b, *STEP)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert check == SIZE
    # The last piece is partial.
    assert (len(changed) - 1) * PIECE < synced <= len(changed) * PIECE
    # A second pass finds nothing to copy.
    p, (_, synced) = sync(a, b, *STEP)
    assert (p.returncode, synced) == (0, 0)


def test_sync_onto_a_longer_output_cuts_it(tmp_path):
    data = rand_bytes(2 << 20, 7)
    a = make(tmp_path / "a", data)
    out = bytearray(data) + rand_bytes(3 << 20, 8)
    out[5] ^= 1
    b = make(tmp_path / "b", out)
    p, (_, synced) = sync(a, b, *STEP)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert synced == PIECE


def test_sync_onto_a_shorter_output_copies_the_tail(tmp_path):
    data = rand_bytes((2 << 20) + 999, 9)
    a = make(tmp_path / "a", data)
    out = bytearray(data[:1 << 20])
    out[PIECE + 3] ^= 1
    b = make(tmp_path / "b", out)
    p, (_, synced) = sync(a, b, *STEP)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert synced == PIECE + len(data) - (1 << 20)


def test_sync_puts_swapped_pieces_back(tmp_path):
    data = rand_bytes(1 << 20, 10)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", swapped(data, 0, 3))
    p, (_, synced) = sync(a, b)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert synced == 2 * PIECE


def test_sync_after_a_streaming_hash_word_still_compares_pieces(tmp_path):
    data = rand_bytes(1 << 20, 11)
    a = make(tmp_path / "a", data)
    out = bytearray(data)
    out[300000] ^= 1
    b = make(tmp_path / "b", out)
    p = run(f"if={a}", f"of={b}", "hash_mode=md5", "sync_mode=1")
    assert p.returncode == 0, p.stderr
    assert "sync_hash_mode=[auto]\n" in p.stderr
    assert_same(a, b)


def test_sync_needs_an_existing_output(tmp_path):
    a = make(tmp_path / "a", rand_bytes(4096, 12))
    p = run(f"if={a}", f"of={tmp_path / 'missing'}", "sync_mode=1")
    assert p.returncode == 1
    assert not (tmp_path / "missing").exists()


def test_sync_with_count_and_skip_seek_in_bytes(tmp_path):
    data = rand_bytes(2 << 20, 13)
    a = make(tmp_path / "a", data)
    out = bytearray(data)
    out[1000] ^= 1
    out[(1 << 20) + 10] ^= 1
    b = make(tmp_path / "b", out)
    # One step of four pieces: only the first change is in range, and the
    # output is cut at the step's end.
    p, (check, synced) = sync(a, b, *STEP, "count=1")
    assert p.returncode == 0, p.stderr
    assert (check, synced) == (4 * PIECE, PIECE)
    assert open(b, "rb").read() == data[:4 * PIECE]

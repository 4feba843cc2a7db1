"""diff and sync where the compared and copied bytes cross the boundaries of
the pieces they are read in (256 KiB per device), of the steps and of the
hash pieces, checked against cmp -l and python."""
import os

import pytest

from test_diff import assert_same, block_records, byte_records, cmp_l, make, rand_bytes, run, summary, sync

READ_PIECE = 256 * 1024
SIZE = 5 * READ_PIECE + 777  # neither whole read pieces, nor hash pieces, nor steps


def changed_copy(data, size=None):
    """data with single bytes changed on both sides of read-piece boundaries,
    a dense run across one, eleven whole 64 KiB pieces in a row, and bytes
    in the last partial piece; cut or grown to size."""
    out = bytearray(data)
    for off in (0, READ_PIECE - 1, READ_PIECE, 3 * READ_PIECE + 1, SIZE - 500, SIZE - 1):
        out[off] ^= 0x21
    for off in range(2 * READ_PIECE - 300, 2 * READ_PIECE + 300, 7):
        out[off] ^= 0x80
    for off in range(READ_PIECE + 4096, READ_PIECE + 4096 + 11 * 65536, 4099):
        out[off] ^= 0x01
    if size is not None:
        out = out[:size] + rand_bytes(max(0, size - len(out)), 99)
    return out


# diff mode, extra arguments, hash piece size (block records only).
DIFFS = [
    ("bin", [], None),
    ("bin", ["bs=1M"], None),
    ("bin", ["bs=1000000"], None),
    ("byte", [], None),
    ("byte", ["bs=1000000", "mbs=1000"], None),
    ("bs", [], 65536),
    ("bs", ["bs=1000000", "mbs=1000"], 1000),
]


@pytest.mark.parametrize("mode,args,mbs", DIFFS)
@pytest.mark.parametrize("out_size", [SIZE, SIZE - 300000, SIZE + 4321])
def test_diff_across_read_pieces_matches_cmp(tmp_path, mode, args, mbs, out_size):
    data = rand_bytes(SIZE, 21)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", changed_copy(data, out_size))
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *args, "diff_max_count=8192")
    assert p.returncode == 5, p.stderr
    # cmp -l lists the differences of the common part (and says EOF on stderr).
    want = cmp_l(a, b)
    if mbs is None:
        assert byte_records(p.stdout) == want
    else:
        want = sorted({off // mbs * mbs for off, _, _ in want})
        assert block_records(p.stdout) == want
    assert summary(p.stdout)[:2] == (len(want), len(want))


@pytest.mark.parametrize("mode,args,mbs", DIFFS)
def test_difference_only_in_the_last_partial_piece(tmp_path, mode, args, mbs):
    data = rand_bytes(SIZE, 22)
    a = make(tmp_path / "a", data)
    out = bytearray(data)
    out[-1] ^= 1
    b = make(tmp_path / "b", out)
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *args)
    assert p.returncode == 5, p.stderr
    if mbs is None:
        assert byte_records(p.stdout) == [(SIZE - 1, data[-1], out[-1])]
    else:
        assert block_records(p.stdout) == [(SIZE - 1) // mbs * mbs]


@pytest.mark.parametrize("args,mbs", [([], 65536), (["bs=1000000", "mbs=1000"], 1000)])
@pytest.mark.parametrize("out_size", [SIZE, SIZE - 2 * READ_PIECE - 555, SIZE + 4321])
def test_sync_across_read_pieces(tmp_path, args, mbs, out_size):
    data = rand_bytes(SIZE, 23)
    a = make(tmp_path / "a", data)
    out = changed_copy(data, out_size)
    b = make(tmp_path / "b", out)
    common = min(SIZE, out_size)
    # The hash pieces that differ, then the input's tail past the output.
    want = sum(min(mbs, common - i) for i in range(0, common, mbs) if data[i:i + mbs] != out[i:i + mbs])
    want += SIZE - common
    p, figures = sync(a, b, *args)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert figures == (SIZE, want)
    assert os.path.getsize(b) == SIZE

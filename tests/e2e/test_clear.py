"""Clear mode: fills the output with one byte value or with random bytes."""
import os
import zlib

import pytest

from dd_e2e import bytes_line, make, read, text, zq

M = 1024 * 1024


@pytest.mark.parametrize("word,value,extra", [("ab", 0xAB, []), ("FF", 0xFF, ["bs=64k"]), ("00", 0, ["bs=4k"]),
                                              ("7", 7, ["bs=64k", "bs_count=3"])])
def test_clear_with_a_byte(tmp_path, word, value, extra):
    out = tmp_path / "out"
    size = 3 * M + 517
    make(out, size)
    r = zq(f"of={out}", f"clear_mode={word}", *extra)
    assert r.returncode == 0, text(r)
    assert read(out) == bytes([value]) * size
    m = bytes_line(r.stderr)
    assert (int(m["bytes"]), m["word"]) == (size, "clear")


def test_a_zero_wipe_overwrites_the_blocks(tmp_path):
    # A wipe must reach the disk: the blocks stay allocated, not punched out.
    out = tmp_path / "out"
    make(out, 4 * M)
    before = os.stat(out).st_blocks
    r = zq(f"of={out}", "clear_mode=00", "bs=64k")
    assert r.returncode == 0, text(r)
    assert read(out) == bytes(4 * M)
    assert os.stat(out).st_blocks >= before
    fd = os.open(out, os.O_RDONLY)
    try:
        assert os.lseek(fd, 0, os.SEEK_HOLE) == 4 * M  # no hole was punched
    finally:
        os.close(fd)


def test_clear_with_random_bytes(tmp_path):
    out = tmp_path / "out"
    size = 2 * M + 100
    runs = []
    for _ in range(2):
        out.write_bytes(bytes(size))
        r = zq(f"of={out}", "clear_mode=100", "bs=64k")
        assert r.returncode == 0, text(r)
        runs.append(read(out))
    assert runs[0] != runs[1]
    for b in runs:
        assert len(b) == size
        assert len(zlib.compress(b, 9)) > 0.99 * size


def test_clear_a_ram_disk(tmp_path):
    r = zq(f"of=dev://umem_disk?size={M}", "clear_mode=5a", "bs=64k")
    assert r.returncode == 0, text(r)
    assert int(bytes_line(r.stderr)["bytes"]) == M

"""Byte-count mode: the table of byte values against collections.Counter."""
import collections
import random

import pytest

from dd_e2e import bytes_line, read, text, zq


def table(blob):
    c = collections.Counter(blob)
    total = len(blob)
    rows = ["Hex\tDec\tChr\tNo\t%"]
    for v in range(256):
        chr_ = chr(v) if 32 <= v <= 126 else "."
        pct = c[v] / total * 100 if total else float("nan")
        rows.append("%02X\t%d\t%s\t%d\t%0.2f%%" % (v, v, chr_, c[v], pct))
    return "\n".join(rows) + "\n"


# Sizes that end the pool's workers, each counting the pieces it read, in
# every way: inside a piece, on whole pieces, before one piece is full,
# with blocks larger than a piece; the same bytes through a pipe (one
# reader) count the same.
@pytest.mark.parametrize("size,extra", [(3 * 1024 * 1024 + 77, []), (1000003, ["bs=64k", "bs_count=2"]),
                                        (5000, ["bs=512", "bs_count=1"]), (4 * 1024 * 1024, []),
                                        (7 * 1024 * 1024 + 3, ["bs=3M", "bs_count=1"]),
                                        (262143, ["bs=1M"])])
def test_byte_table(tmp_path, size, extra):
    rnd = random.Random(size)
    # A skewed distribution: many zeros and letters, every value present.
    blob = bytes(rnd.choices(list(b"\0\0\0\0abcz" + bytes(range(256))), k=size))
    src = tmp_path / "in"
    src.write_bytes(blob)
    for source in ({"args": [f"if={src}"]}, {"args": [], "input": blob}):
        r = zq(*source["args"], "bcount_mode=u8", *extra, input=source.get("input"))
        assert r.returncode == 0, text(r)
        err = r.stderr.decode()
        assert table(blob) + "\n" in err, source["args"]
        m = bytes_line(r.stderr)
        assert (int(m["bytes"]), m["word"]) == (size, "bcount")


def test_byte_table_of_a_range(tmp_path):
    blob = bytes(range(256)) * 1000
    src = tmp_path / "in"
    src.write_bytes(blob)
    r = zq(f"if={src}", "bcount_mode=u8", "bs=1000", "bs_count=1", "skip=3", "count=10")
    assert r.returncode == 0, text(r)
    assert table(blob[3000:13000]) in r.stderr.decode()


def test_file_that_reports_size_0_is_counted_to_its_end():
    # /proc/version says it holds nothing; its text is still counted.
    r = zq("if=/proc/version", "bcount_mode=u8", "bs=16", "bs_count=1")
    assert r.returncode == 0, text(r)
    blob = read("/proc/version")
    assert table(blob) + "\n" in r.stderr.decode()
    assert int(bytes_line(r.stderr)["bytes"]) == len(blob) > 0

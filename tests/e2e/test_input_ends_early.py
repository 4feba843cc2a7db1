"""Hash and byte-count runs over an input that ends before its known size
(a file cut while it is read), and over streams, which may end anywhere."""
import collections
import hashlib

import pytest

from dd_e2e import bytes_line, data, fault_env, lines, make, text, zq

M = 1024 * 1024

# Every way of working: a streaming digest (hashing thread), per-block
# digests on the pool and on one thread, the byte count on the pool and on
# one thread.
JOBS = [["hash_mode=md5"], ["hash_mode=psha256"], ["hash_mode=pxxh3,pmd5"], ["hash_mode=pmd5", "conv=cal_one_task"],
        ["bcount_mode=u8"], ["bcount_mode=u8", "conv=cal_one_task"]]
# Where the disk ends: on a block boundary, inside a block (a short block,
# then nothing), before the first byte.
ENDS = [3 * M, 3 * M + 12345, 0]
# One range over the whole file, or a range per block (some complete first).
STEPS = [[], ["bs_count=1"]]


@pytest.mark.parametrize("steps", STEPS, ids=["one_range", "range_per_block"])
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("job", JOBS, ids=lambda j: "+".join(j))
def test_known_size_input_that_ends_early_fails(tmp_path, job, end, steps):
    src = tmp_path / "in"
    make(src, 6 * M, seed=7)
    r = zq(f"if={src}", "bs=1M", *job, *steps, "retry_open=0", "retry_delay_seconds=0",
           env=fault_env(src, short_read=end))
    assert r.returncode == 7, text(r)
    # No digest of a partial input.
    assert r.stdout == b"", text(r)
    assert b"Reached the end of the file." in r.stderr, text(r)
    # The report never claims bytes that were not read, and a byte table
    # counts exactly the bytes it claims.
    claimed = int(bytes_line(r.stderr)["bytes"])
    assert claimed <= end, text(r)
    table = table_counts(r.stderr)
    if job[0].startswith("bcount"):
        assert sum(table.values()) == claimed, text(r)


def table_counts(stderr):
    """The counts column of a byte table, by hex value."""
    return {l.split("\t")[0]: int(l.split("\t")[3]) for l in lines(stderr)
            if l.count("\t") == 4 and not l.startswith("Hex")}


@pytest.mark.parametrize("size", [3 * M, 3 * M + 12345])
@pytest.mark.parametrize("job", JOBS, ids=lambda j: "+".join(j))
def test_stream_ends_where_it_ends(job, size):
    blob = data(size, seed=size)
    r = zq("bs=1M", *job, input=blob)
    assert r.returncode == 0, text(r)
    m = bytes_line(r.stderr)
    assert int(m["bytes"]) == size
    if job[0] == "hash_mode=md5":
        assert r.stdout == ("MD5: %s\n" % hashlib.md5(blob).hexdigest()).encode()
    if job[0].startswith("bcount"):
        c = collections.Counter(blob)
        rows = table_counts(r.stderr)
        assert all(rows["%02X" % v] == c[v] for v in range(256))

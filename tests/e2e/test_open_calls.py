"""The set-up of a copy, seen from the system calls it makes: each device is
asked what it is once, and sizes of regular files come from the file system,
not from reads."""
import subprocess

import pytest

from dd_e2e import make, text, traced_calls

M = 1024 * 1024

pytestmark = pytest.mark.skipif(subprocess.run(["which", "strace"], capture_output=True).returncode != 0,
                                reason="strace missing")

WRITES = ("write", "pwrite64", "writev", "pwritev", "pwritev2")


def before_first_write(calls, path):
    """The calls made before the first write to path."""
    for i, (name, p) in enumerate(calls):
        if p == path and name in WRITES:
            return calls[:i]
    raise AssertionError(f"no write to {path}")


@pytest.mark.parametrize("size", [4 * M, 100])
def test_copy_onto_a_new_file_sets_up_without_reads_of_the_output(tmp_path, size):
    src, out = tmp_path / "in", tmp_path / "new"
    make(src, size)
    r, calls = traced_calls(tmp_path / "trace", f"if={src}", f"of={out}", "bs=1M")
    assert r.returncode == 0, text(r)
    assert subprocess.run(["cmp", src, out]).returncode == 0
    setup = before_first_write(calls, str(out))
    seeks = [c for c in setup if c[0] == "lseek" and c[1] in (str(src), str(out))]
    # One position query at open and the move to the window's start, for
    # each device, plus the file layer's own look at the offset.
    assert len(seeks) <= 8, seeks
    assert [c for c in setup if c[0] in ("pread64", "read") and c[1] == str(out)] == []
    # The input is read for its data only: the first read of it is the copy's,
    # and the only other one the next block's, read ahead while the first is
    # written (whether it comes before that write is the threads' race).
    in_reads = [c for c in setup if c[0] in ("pread64", "read") and c[1] == str(src)]
    assert 1 <= len(in_reads) <= (2 if size > M else 1), in_reads

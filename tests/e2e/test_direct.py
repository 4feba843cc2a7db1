"""Direct I/O copies whose last block is not whole sectors finish like dd's."""
import os
import subprocess

import pytest

from dd_e2e import zq


def direct_io_works(path):
    try:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_DIRECT)
    except OSError:
        return False
    os.close(fd)
    return True


@pytest.mark.parametrize("flag", ["iflag=direct", "oflag=direct", "iflag=direct,oflag=direct"])
def test_unaligned_tail_is_copied(tmp_path, flag):
    src, dst = tmp_path / "in.bin", tmp_path / "out.bin"
    if not direct_io_works(tmp_path / "probe"):
        pytest.skip("this file system refuses O_DIRECT")
    src.write_bytes(os.urandom(3 * (1 << 20) + 12345))
    r = zq(f"if={src}", f"of={dst}", "bs=1M", *flag.split(","), timeout=60)
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", str(src), str(dst)]).returncode == 0
    assert b"3+1 records in\n3+1 records out\n" in r.stderr

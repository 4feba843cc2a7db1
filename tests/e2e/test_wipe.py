"""Clear mode overwrites every byte of an existing file in place."""
import os
import subprocess

ZQDD = os.environ.get("ZQDD", "zqdd")


def test_clear_overwrites_data_instead_of_punching_holes(tmp_path):
    f = tmp_path / "disk.img"
    f.write_bytes(os.urandom(4 << 20))
    blocks_before = os.stat(f).st_blocks
    r = subprocess.run([ZQDD, "clear_mode=0", f"of={f}", "bs=1M"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert f.read_bytes() == bytes(4 << 20)
    # The zeros were written: the blocks stay allocated, no hole was punched.
    assert os.stat(f).st_blocks == blocks_before
    fd = os.open(f, os.O_RDONLY)
    try:
        assert os.lseek(fd, 0, os.SEEK_HOLE) == 4 << 20
    finally:
        os.close(fd)

"""A zqz image written from a pipe: short reads are gathered into whole blocks
and the image is finished when the stream ends."""
import os

from dd_e2e import zq


def test_pipe_into_zqz_and_back(tmp_path):
    data = os.urandom(3 << 20) + b"text " * 300000 + b"end"
    img, back = tmp_path / "p.zqz", tmp_path / "back.bin"
    r = zq(f"of={img}", "bs=1M", input=data)
    assert r.returncode == 0, r.stderr
    # Finished: the side file of an unfinished image is gone.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.zqz"]
    r = zq(f"if={img}", f"of={back}")
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == data

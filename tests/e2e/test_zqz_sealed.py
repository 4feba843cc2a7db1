"""zqz images that hold less than their source or end in a short block: a
hash of an image whose writer stopped prints no digest of the part it holds
(as for a damaged image; once finished it prints the source's, checked with
hashlib), and conv=resume onto an image sealed by its short last block that
already holds the whole input copies nothing and leaves it as it was."""
import hashlib

import pytest

from dd_e2e import fault_env, make, read, same, text, zq

M = 1 << 20


@pytest.mark.parametrize("algos", ["md5", "sha256,pmd5"])
def test_hash_of_an_unfinished_image_prints_no_digest(tmp_path, algos):
    src, img = tmp_path / "src", tmp_path / "u.zqz"
    data = make(src, 10 * M, seed=3)
    img.write_bytes(b"")
    r = zq(f"if={src}", f"of={img}", "bs=1M", env=fault_env(img, short_write=3 * M + 12345))
    assert r.returncode != 0 and b"No space left on device" in r.stderr, text(r)
    h = zq(f"if={img}", f"hash_mode={algos}")
    assert h.returncode == 3, text(h)
    assert b"is an unfinished image" in h.stderr, text(h)
    assert h.stdout == b"", text(h)
    # Finished from its source, it is the source, and says so.
    r = zq(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert r.returncode == 0, text(r)
    h = zq(f"if={img}", "hash_mode=md5")
    assert h.returncode == 0, text(h)
    assert h.stdout.decode() == "MD5: %s\n" % hashlib.md5(data).hexdigest()


@pytest.mark.parametrize("bs", ["1M", "64k"])
def test_resume_onto_a_sealed_image_holding_the_whole_input_copies_nothing(tmp_path, bs):
    src, img, back = tmp_path / "src", tmp_path / "s.zqz", tmp_path / "back"
    make(src, 4 * M + 2, seed=6)
    r = zq(f"if={src}", f"of={img}", "bs=1M")
    assert r.returncode == 0, text(r)
    before = read(img)
    r = zq(f"if={src}", f"of={img}", f"bs={bs}", "conv=resume")
    assert r.returncode == 7, text(r)
    assert b"no data to copy" in r.stderr and b"sealed by its short last block" not in r.stderr, text(r)
    assert b"0+0 records in\n0+0 records out\n" in r.stderr, text(r)
    assert read(img) == before
    r = zq(f"if={img}", f"of={back}")
    assert r.returncode == 0 and same(src, back), text(r)

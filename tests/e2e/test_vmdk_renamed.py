"""A VMDK image in one file (monolithicSparse and streamOptimized made by
qemu-img, and one of zqdd's own writer) copied under another name, or into
another folder: its descriptor still names the original's file, and the
copy is read as qemu-img reads it, from the file itself, whether a file of
the descriptor's name lies beside it (the original, another image, or no
image at all) or not. A descriptor that names other extent files than the
one it is held in is still refused."""
import hashlib
import re
import struct

import pytest

import image_damage as d
from dd_e2e import text, zq
from ewf_e2e import run
from test_image_damage_qcow_vmdk import SPARSE, STREAM, stream_zqdd


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return d.Made(tmp_path_factory)


def other_image(tmp, img):
    """Another image of the same kind under the descriptor's name."""
    (tmp / "other.raw").write_bytes(bytes(range(256)) * (d.SIZE // 256))
    r = run("qemu-img", "convert", "-f", "raw", "-O", "vmdk", tmp / "other.raw", img)
    assert r.returncode == 0, text(r)


BESIDE = {
    "alone": None,
    "original": lambda tmp, img, orig: img.write_bytes(orig.read_bytes()),
    "other-image": lambda tmp, img, orig: other_image(tmp, img),
    "not-an-image": lambda tmp, img, orig: img.write_bytes(b"# not a VMDK\n" * 100),
}
MAKERS = {"sparse": SPARSE, "stream": STREAM, "zqdd": stream_zqdd}
CASES = [(m, b) for m in MAKERS for b in BESIDE]


def qemu_reads(img, out):
    r = run("qemu-img", "convert", "-f", "vmdk", "-O", "raw", img, out)
    assert r.returncode == 0, text(r)
    return out.read_bytes()


@pytest.mark.parametrize("maker,beside", CASES, ids=[f"{m}-{b}" for m, b in CASES])
def test_renamed_image_is_read_from_itself_as_qemu_img_reads_it(made, tmp_path, maker, beside):
    img, src, _ = made(MAKERS[maker], tmp_path)
    desc = re.search(rb'SPARSE "([^"]+)"', img.read_bytes()[:64 << 10]).group(1).decode()
    assert desc == img.name
    copy = tmp_path / "renamed.vmdk"
    copy.write_bytes(img.read_bytes())
    img.unlink()
    if BESIDE[beside]:
        BESIDE[beside](tmp_path, tmp_path / desc, copy)
    want = qemu_reads(copy, tmp_path / "qemu.raw")
    assert want == src
    out = tmp_path / "out.raw"
    r = zq(f"if={copy}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert run("cmp", out, tmp_path / "qemu.raw").returncode == 0
    h = zq(f"if={copy}", "hash_mode=md5")
    assert h.returncode == 0, text(h)
    assert d.DIGEST.search(h.stdout).group(0).decode() == hashlib.md5(want).hexdigest()


def test_image_copied_into_another_folder_is_read_from_itself(made, tmp_path):
    img, src, _ = made(SPARSE, tmp_path)
    sub = tmp_path / "elsewhere"
    sub.mkdir()
    (sub / "copy.vmdk").write_bytes(img.read_bytes())
    r = zq("if=elsewhere/copy.vmdk", "of=out.raw", cwd=tmp_path)
    assert r.returncode == 0, text(r)
    assert (tmp_path / "out.raw").read_bytes() == qemu_reads(sub / "copy.vmdk", tmp_path / "qemu.raw") == src


def test_descriptor_naming_other_extent_files_is_refused(made, tmp_path):
    img, _, _ = made(SPARSE, tmp_path)
    b = bytearray(img.read_bytes())
    at, sectors = struct.unpack_from("<QQ", b, 28)
    region = slice(at * 512, (at + sectors) * 512)
    desc = bytes(b[region]).split(b"\0")[0]
    desc = desc.replace(b'RW 8192 SPARSE "disk.vmdk"', b'RW 4096 SPARSE "disk.vmdk"\nRW 4096 SPARSE "disk-2.vmdk"')
    b[region] = desc.ljust(sectors * 512, b"\0")
    img.write_bytes(bytes(b))
    (tmp_path / "disk-2.vmdk").write_bytes(img.read_bytes())
    d.check_refused_at_open(img, "the one sparse extent its header makes it", tmp_path)

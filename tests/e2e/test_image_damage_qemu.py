"""Damaged QCOW, VHD and VHDX images (cut, a table entry past the file's
end, a compressed cluster changed): what qemu-img calls damaged is a read
error of those sectors (zeros and bad_bytes, status 3), never a crash and
never bytes passed on as the image's with status 0; whole images, and data
bytes changed where the format keeps no checksum, copy as qemu-img convert
writes them."""
import pytest

import image_damage as d


def ours(table):
    return [c for c in table if c[0].startswith(("qcow", "vhd"))]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return d.Made(tmp_path_factory)


@pytest.mark.parametrize("name,maker,damage", ours(d.CASES), ids=[c[0] for c in ours(d.CASES)])
def test_damage_is_a_read_error_of_the_sectors_the_tools_name(made, tmp_path, name, maker, damage):
    d.check_read_error(made, tmp_path, name, maker, damage)


SOME = [c for c in ours(d.CASES) if c[0] in d.SOME]


@pytest.mark.parametrize("name,maker,damage", SOME, ids=[c[0] for c in SOME])
def test_damaged_image_has_no_digest_and_noerror_stops(made, tmp_path, name, maker, damage):
    d.check_no_digest(made, tmp_path, maker, damage)


@pytest.mark.parametrize("name,maker,damage", ours(d.WHOLE), ids=[c[0] for c in ours(d.WHOLE)])
def test_readable_image_copies_as_qemu_img_converts_it(made, tmp_path, name, maker, damage):
    d.check_whole(made, tmp_path, maker, damage)

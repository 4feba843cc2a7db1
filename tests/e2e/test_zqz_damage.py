"""zqz images (written by the independent writer zqz_ref.py, in both byte
orders) with their header or offset table damaged. A table offset that no
table can have leaves the records whole: the image reads as the reference
walk of its records reads it, byte for byte, and the console shows one
warning line in the console's form, no logger line. A header or table the
open refuses gives a line that names the image and the field, status 2 and
no digest."""
import hashlib
import re
import struct

import pytest

from dd_e2e import data, text, zq, zqz_ref

BLOCK = 64 << 10
GRANULE = 256 << 10
SIZE = 12 * BLOCK + 1234
# The lines no run may show at the default level.
INTERNAL = re.compile(r"^\d\d:\d\d:\d\d|\b[a-z_0-9]+\(\): |eno=|errno=", re.M)
WARNING = re.compile(r"warning: \[(.+)\]: the image's offset table cannot be used \(the table offset at header "
                     r"offset 40 is (-?\d+), [^)]+\): the image is read record by record")


@pytest.fixture(scope="module", params=["le", "be"])
def image(request, tmp_path_factory):
    d = tmp_path_factory.mktemp("zqz")
    src = data(SIZE, seed=11)
    (d / "src").write_bytes(src)
    zqz_ref("encode", d / "src", d / "img.zqz", request.param, BLOCK, GRANULE, 1, "table")
    return (d / "img.zqz").read_bytes(), src, "<" if request.param == "le" else ">"


def put(b, order, off, fmt, value):
    b = bytearray(b)
    struct.pack_into(order + fmt, b, off, value)
    return bytes(b)


def table_at(b, order):
    return struct.unpack_from(order + "q", b, 40)[0]


# The table offset at header offset 40 set so that no table can start
# there, or the table record cut so that none ends the file: the records
# hold every byte.
UNUSABLE = [
    ("offset-85", lambda b, o: put(b, o, 40, "q", 85)),
    ("offset-below-0", lambda b, o: put(b, o, 40, "q", -5)),
    ("offset-past-end", lambda b, o: put(b, o, 40, "q", len(b) + 100)),
    ("table-cut-4", lambda b, o: b[:-4]),
    ("table-cut-12", lambda b, o: b[:-12]),
]


@pytest.mark.parametrize("name,damage", UNUSABLE, ids=[c[0] for c in UNUSABLE])
def test_unusable_table_is_walked_with_a_warning_line(image, tmp_path, name, damage):
    whole, src, order = image
    img = tmp_path / "d.zqz"
    img.write_bytes(damage(whole, order))
    assert zqz_ref("walk", img, tmp_path / "ref.raw").startswith("records 13 ")
    assert (tmp_path / "ref.raw").read_bytes() == src
    out = tmp_path / "out.raw"
    r = zq(f"if={img}", f"of={out}")
    err = r.stderr.decode()
    assert r.returncode == 0, text(r)
    assert out.read_bytes() == src
    assert not INTERNAL.search(err), err
    warned = WARNING.findall(err)
    assert len(warned) == 1 and warned[0][0] == str(img), err
    assert int(warned[0][1]) == table_at(img.read_bytes(), order)
    h = zq(f"if={img}", "hash_mode=md5")
    assert h.returncode == 0 and hashlib.md5(src).hexdigest().encode() in h.stdout, text(h)
    err = h.stderr.decode()
    assert len(WARNING.findall(err)) == 1 and not INTERNAL.search(err), err


# (name, damage, what the refusal names)
REFUSED = [
    ("magic", lambda b, o: b"ZQZ7" + b[4:], "the magic, are neither ZQZ0 nor ZQZ1"),
    ("header-cut", lambda b, o: b[:40], "the image's header is cut: the file holds 40 of its 64 bytes"),
    ("block-length-0", lambda b, o: put(b, o, 12, "I", 0), "block length (header offset 12) is 0"),
    ("block-length-128m", lambda b, o: put(b, o, 12, "I", 1 << 27), "block length (header offset 12) is 134217728"),
    ("length-below-0", lambda b, o: put(b, o, 24, "q", -1), "length (header offset 24) is -1, below 0"),
    ("length-past-records", lambda b, o: put(b, o, 24, "q", 1 << 40),
     "length (header offset 24) is 1099511627776 bytes, more blocks than"),
    ("granule-below-block", lambda b, o: put(b, o, 32, "I", 4096), "granule (header offset 32) is 4096"),
    ("table-tail-changed", lambda b, o: b[:-4] + b"\x01\x02\x03\x04", "length words before and after"),
    ("table-cut-8", lambda b, o: b[:-8], "length words before and after"),
    ("table-entry-before-data", lambda b, o: put(b, o, table_at(b, o) + 4, "q", 8),
     "its entries do not lead to the image's records in order"),
]


@pytest.mark.parametrize("name,damage,field", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusal_names_the_image_and_the_field(image, tmp_path, name, damage, field):
    whole, _, order = image
    img = tmp_path / "d.zqz"
    img.write_bytes(damage(whole, order))
    for words in ([f"of={tmp_path / 'out.raw'}"], ["hash_mode=md5"]):
        r = zq(f"if={img}", *words)
        err = r.stderr.decode()
        assert r.returncode == 2, text(r)
        assert f"open [{img}] error: [{img}]: " in err and field in err, err
        assert not INTERNAL.search(err), err
        assert not re.search(rb"\b[0-9a-f]{32}\b", r.stdout)
    assert not (tmp_path / "out.raw").exists()

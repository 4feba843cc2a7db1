"""QCOW images (versions 1, 2 and 3) and VMDK files in one piece
(monolithicSparse, streamOptimized) cut, with bytes flipped in their
headers and tables, lying size fields and table entries past the file's end
or on the image's own header and tables, each judged by qemu-img check and
convert: where qemu-img refuses the image or fails its read, zqdd prints no
digest and ends nonzero (refused at the open with a line naming the image
and the field, or read with those sectors as I/O errors); where qemu-img
reads it, zqdd reads the same bytes. An image read only with its backing
file or parent disk is refused at the open though qemu-img reads it with
that file ("beyond")."""
import struct

import pytest

import image_damage as d
from dd_e2e import text, zq
from ewf_e2e import run
from image_damage import DIGEST, check_read_as, check_refused_at_open, edit, field, flip, reference

QCOW1 = d.qemu("qcow", "qcow")
QCOW2 = d.qemu("qcow2", "qcow2", "-o", "compat=0.10")
QCOW3 = d.qemu("qcow2", "qcow2", "-o", "compat=1.1")
QCOW3_DEFLATED = d.qemu("qcow2", "qcow2", "-c", packable=True)
SPARSE = d.qemu("vmdk", "vmdk", "-o", "subformat=monolithicSparse")
STREAM = d.qemu("vmdk", "vmdk", "-o", "subformat=streamOptimized")


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return d.Made(tmp_path_factory)


# ---- makers beyond the shared ones
def stream_zqdd(tmp):
    """zqdd's own streamOptimized image (its header at the end)."""
    src = d.source(tmp, True)
    r = zq(f"if={tmp / 'src.raw'}", f"of={tmp / 'disk.vmdk'}")
    assert r.returncode == 0, text(r)
    return tmp / "disk.vmdk", src, "vmdk"


def backed(fmt, ext):
    """An image of no data of its own over a base image of the source."""
    def make(tmp):
        src = d.source(tmp, False)
        r = run("qemu-img", "convert", "-f", "raw", "-O", fmt, tmp / "src.raw", tmp / f"base.{ext}")
        assert r.returncode == 0, text(r)
        r = run("qemu-img", "create", "-f", fmt, "-b", f"base.{ext}", "-F", fmt, tmp / f"disk.{ext}")
        assert r.returncode == 0, text(r)
        return tmp / f"disk.{ext}", src, fmt
    make.key = ("backed", fmt)
    return make


def luks(tmp):
    src = d.source(tmp, False)
    r = run("qemu-img", "convert", "--object", "secret,id=s0,data=secret-of-the-test", "-f", "raw", "-O", "qcow2",
            "-o", "encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10", tmp / "src.raw",
            tmp / "disk.qcow2")
    assert r.returncode == 0, text(r)
    return tmp / "disk.qcow2", src, "qcow2"


# ---- damages
def be64(b, off):
    return struct.unpack_from(">Q", b, off)[0]


def qcow_l1(b):
    return be64(b, 40)


def qcow_l2_entry(b):
    """The offset of the 4th entry of the first L2 table (versions 2, 3)."""
    return (be64(b, qcow_l1(b)) & 0x00fffffffffffe00) + 8 * 3


def qcow_l1_to(where):
    """The first L1 entry (versions 2 and 3: copied flag kept) set to the
    offset where(b) gives."""
    def change(b):
        struct.pack_into(">Q", b, qcow_l1(b), 1 << 63 | where(b))
    return edit(change)


def qcow_l2_to(where, flags=1 << 63):
    def change(b):
        struct.pack_into(">Q", b, qcow_l2_entry(b), flags | where(b))
    return edit(change)


def qcow_l2_flag(flag, index=3):
    """A data cluster's entry (the 4th, or index) with a flag added."""
    def change(b):
        at = qcow_l2_entry(b) - 8 * 3 + 8 * index
        struct.pack_into(">Q", b, at, be64(b, at) | flag)
    return edit(change)


def qcow_l2_set(value, index=0):
    """A data cluster's entry set to value (versions 1, 2 and 3)."""
    def change(b):
        l1 = be64(b, qcow_l1(b))
        l2 = l1 if struct.unpack_from(">I", b, 4)[0] == 1 else l1 & 0x00fffffffffffe00
        struct.pack_into(">Q", b, l2 + 8 * index, value)
    return edit(change)


def qcow_l1_flag(flag):
    def change(b):
        struct.pack_into(">Q", b, qcow_l1(b), be64(b, qcow_l1(b)) | flag)
    return edit(change)


def qcow1_l1(value):
    def change(b):
        struct.pack_into(">Q", b, qcow_l1(b), value)
    return edit(change)


def past_end(b):
    return (len(b) + (1 << 20)) & ~0xffff


def vmdk_gt(b):
    """The file offset of the first grain table (little-endian sectors)."""
    gd = struct.unpack_from("<Q", b, 56)[0] * 512
    return struct.unpack_from("<I", b, gd)[0] * 512


def vmdk_grain_to(sector):
    """The 4th grain's entry in the first grain table set to a sector."""
    def change(b):
        struct.pack_into("<I", b, vmdk_gt(b) + 4 * 3, sector(b))
    return edit(change)


def vmdk_first_grain_flipped(b):
    """A byte inside the first grain's (deflated) data."""
    at = struct.unpack_from("<I", b, vmdk_gt(b))[0] * 512
    b[at + 40] ^= 0x55


def vmdk_desc(old, new):
    """Words of the descriptor (after the header) replaced, as long."""
    def change(b):
        at = bytes(b).index(old, 512)
        b[at:at + len(old)] = new
    return edit(change)


def vmdk_extent_named(name):
    def change(b):
        at = bytes(b).index(b'SPARSE "disk.vmdk"')
        new = b'SPARSE "%s"' % name
        b[at:at + len(new)] = new
    return edit(change)


DAMAGED_HEADER = "the header is damaged"
ENCRYPTED = "encrypted images are not read"
BACKING = "backing files are not read"

# (name, maker, damage, expect, what the error line names): expect is
# "open" (refused at the open, status 2), "read" (I/O errors of the
# sectors, status 3), "cut" (the same where qemu-img reads the clusters a
# table places past the file's end as zeros), "same" (read as qemu-img
# reads it) or "beyond" (refused at the open though qemu-img reads it: a
# header cut inside its fields, which qemu-img reads padded with zeros; a
# grain size that libvmdk cannot open; a descriptor that would have
# libvmdk read a disk of another size than qemu-img's). A one-file image
# whose descriptor names another file as its data is read from the file
# itself, as qemu-img reads it.
QCOW_CASES = [
    ("qcow1-cut-40", QCOW1, d.cut_to(lambda n: 40), "beyond", "the image's header is damaged or cut"),
    ("qcow1-cut-half", QCOW1, d.cut_to(lambda n: n // 2), "cut", None),
    ("qcow1-crypt-aes", QCOW1, field(36, ">I", 1), "open", ENCRYPTED),
    ("qcow1-crypt-flipped", QCOW1, flip(39), "open", "crypt_method"),
    ("qcow1-size-huge", QCOW1, field(24, ">Q", 1 << 50), "open", "L1 table lies beyond the end"),
    ("qcow1-size-64m", QCOW1, field(24, ">Q", 64 << 20), "same", None),
    ("qcow1-cluster-bits-20", QCOW1, field(32, "B", 20), "open", "the image's header is damaged or cut"),
    ("qcow1-l1-entry-all-ones", QCOW1, qcow1_l1(2**64 - 1), "read", None),
    ("qcow1-l1-entry-past-end", QCOW1, qcow1_l1(1 << 40), "cut", None),
    ("qcow1-data-byte-changed", QCOW1, d.flip_at(0.5), "same", None),
    ("qcow1-backing", backed("qcow", "qcow"), None, "beyond", BACKING),
]
for v, mk in (("2", QCOW2), ("3", QCOW3)):
    QCOW_CASES += [
        (f"qcow{v}-cut-100", mk, d.cut_to(lambda n: 100), "open", None),
        (f"qcow{v}-cut-in-tables", mk, d.cut_to(lambda n: 0x38000), "read", None),
        (f"qcow{v}-cut-in-data", mk, d.cut_to(lambda n: n * 2 // 3), "read", None),
        (f"qcow{v}-last-cluster-short", mk, d.cut_to(lambda n: n - 600), "cut", None),
        (f"qcow{v}-crypt-byte-32", mk, flip(32), "open", "crypt_method"),
        (f"qcow{v}-crypt-byte-35", mk, flip(35), "open", "crypt_method"),
        (f"qcow{v}-crypt-aes", mk, field(32, ">I", 1), "open", ENCRYPTED),
        (f"qcow{v}-cluster-bits-8", mk, field(20, ">I", 8), "open", None),
        (f"qcow{v}-size-1t", mk, field(24, ">Q", 1 << 40), "open", "L1 table is too short for its size"),
        (f"qcow{v}-l1-size-0", mk, field(36, ">I", 0), "open", "L1 table is too short for its size"),
        (f"qcow{v}-l1-offset-misaligned", mk, field(40, ">Q", 0x30008), "open", "l1_table_offset"),
        (f"qcow{v}-no-refcount-table", mk, field(56, ">I", 0), "open", "refcount_table_clusters"),
        (f"qcow{v}-snapshots-too-many", mk, field(60, ">I", 1 << 20), "open", "nb_snapshots"),
        (f"qcow{v}-l1-entry-past-end", mk, qcow_l1_to(past_end), "read", None),
        (f"qcow{v}-l1-entry-on-refcount-table", mk, qcow_l1_to(lambda b: be64(b, 48)), "read", None),
        (f"qcow{v}-l2-entry-past-end", mk, qcow_l2_to(past_end), "read", None),
        (f"qcow{v}-l2-entry-on-l1-table", mk, qcow_l2_to(qcow_l1), "read", None),
        (f"qcow{v}-data-byte-changed", mk, d.flip_at(0.5), "same", None),
        (f"qcow{v}-backing", backed("qcow2", "qcow2") if v == "3" else None, None, "beyond", BACKING),
    ]
# Reserved bits of a table entry, which qemu-img check calls damage while
# convert reads past them: the library sized its read of the cluster by them
# and copied out more than it read (the last cluster's, under ASan), so the
# cluster is a read error; a compressed entry without an offset reads as no
# data at all.
for v, mk in (("2", QCOW2), ("3", QCOW3)):
    QCOW_CASES += [(f"qcow{v}-last-entry-reserved-{bits:#x}", mk, qcow_l2_flag(bits, 63), "read", None)
                   for bits in (0x02, 0x54, 0x1fe, 1 << 56)]
    QCOW_CASES += [
        (f"qcow{v}-l1-entry-reserved", mk, qcow_l1_flag(0x02), "read", None),
        (f"qcow{v}-compressed-flag-only", mk, qcow_l2_set(1 << 62), "read", None),
    ]
QCOW_CASES += [
    ("qcow1-compressed-flag-only", QCOW1, qcow_l2_set(1 << 63), "read", None),
    ("qcow3-last-entry-zero-flag", QCOW3, qcow_l2_flag(0x01, 63), "same", None),
    ("qcow3-last-entry-zero-flag-reserved", QCOW3, qcow_l2_flag(0x55, 63), "read", None),
    ("qcow3-zero-flag-unaligned", QCOW3, qcow_l2_flag(0x201), "read", None),
    ("qcow3-deflated-marked-copied", QCOW3_DEFLATED, qcow_l2_flag(1 << 63), "read", None),
]
# What qemu-img reads but the library does not open: refused naming it.
QCOW_CASES += [
    ("qcow3-zstd", d.qemu("qcow2", "qcow2", "-o", "compression_type=zstd", packable=True), None, "beyond", "zstd"),
    ("qcow3-zstd-deflated", d.qemu("qcow2", "qcow2", "-c", "-o", "compression_type=zstd", packable=True), None,
     "beyond", "compressed with zstd (compression_type in its header)"),
    ("qcow3-extended-l2", d.qemu("qcow2", "qcow2", "-o", "extended_l2=on"), None, "beyond", "extended_l2"),
    ("qcow3-marked-corrupt", QCOW3, field(72, ">Q", 1 << 1), "beyond", "marked corrupt"),
    ("qcow3-compatible-feature-unknown", QCOW3, field(80, ">Q", 1 << 1), "beyond", "compatible_features"),
    ("qcow3-header-length-136", QCOW3, field(100, ">I", 136), "beyond", "header_length"),
    ("qcow1-cut-300", QCOW1, d.cut_to(lambda n: 300), "beyond", "the image file is cut"),
]

QCOW_CASES = [c for c in QCOW_CASES if c[1] is not None] + [
    ("qcow2-zero-flag", QCOW2, qcow_l2_flag(1), "read", None),
    ("qcow3-zero-flag", QCOW3, qcow_l2_flag(1), "same", None),
    ("qcow3-unknown-feature", QCOW3, field(72, ">Q", 1 << 20), "open", "incompatible_features"),
    ("qcow3-external-data", QCOW3, field(72, ">Q", 1 << 2), "open", "external data file"),
    ("qcow3-refcount-order-7", QCOW3, field(96, ">I", 7), "open", "refcount_order"),
    ("qcow3-header-length-96", QCOW3, field(100, ">I", 96), "open", "header_length"),
    ("qcow3-luks", luks, None, "open", ENCRYPTED),
    ("qcow3-deflated-byte-changed", QCOW3_DEFLATED, d.flip_at(0.5), "read", None),
]

VMDK_CASES = []
for kind, mk, sparse in (("sparse", SPARSE, True), ("stream", STREAM, False)):
    VMDK_CASES += [
        (f"vmdk-{kind}-grain-1g", mk, field(20, "<Q", 1 << 30), "open", "grain"),
        (f"vmdk-{kind}-grain-byte-24", mk, flip(24), "open", "grain"),
        (f"vmdk-{kind}-grain-3", mk, field(20, "<Q", 3), "beyond" if sparse else "open", "grainSize"),
        (f"vmdk-{kind}-version-4", mk, field(4, "<I", 4), "open", "(version)"),
        (f"vmdk-{kind}-tables-of-1024", mk, field(44, "<I", 1024), "open", "numGTEsPerGT"),
        (f"vmdk-{kind}-cut-100", mk, d.cut_to(lambda n: 100), "open", "overHead"),
        (f"vmdk-{kind}-magic-flipped", mk, flip(0), "open", "the magic KDMV"),
        (f"vmdk-{kind}-descriptor-size-1g", mk, field(36, "<Q", 1 << 21), "beyond", "descriptorSize"),
        (f"vmdk-{kind}-directory-past-end", mk, field(56, "<Q", 1 << 40), "beyond", "gdOffset"),
        (f"vmdk-{kind}-redundant-directory-past-end", mk, field(48, "<Q", 1 << 40), "beyond", "rgdOffset"),
        (f"vmdk-{kind}-newline-test-changed", mk, flip(74), "beyond", "newline test"),
        (f"vmdk-{kind}-signature-changed", mk, vmdk_desc(b"# Disk Desc", b"# Disk Xesc"), "beyond",
         "signature line"),
        (f"vmdk-{kind}-create-type-changed", mk, vmdk_desc(b'createType="', b'createTypX="'), "beyond", "createType"),
        (f"vmdk-{kind}-cut-half", mk, d.cut_to(lambda n: n // 2), "read", None),
        (f"vmdk-{kind}-grain-past-end", mk, vmdk_grain_to(lambda b: len(b) // 512 + 4096), "read", None),
        (f"vmdk-{kind}-extent-of-other-file", mk, vmdk_extent_named(b"diskA.vmdk"), "same", None),
        (f"vmdk-{kind}-grain-on-header", mk, vmdk_grain_to(lambda b: 1), "same" if sparse else "read", None),
        (f"vmdk-{kind}-capacity-doubled", mk, field(12, "<Q", 16384), "beyond", "differs from the size"),
    ]
VMDK_CASES += [
    ("vmdk-sparse-data-byte-changed", SPARSE, d.flip_at(0.5), "same", None),
    ("vmdk-stream-grain-byte-changed", STREAM, edit(vmdk_first_grain_flipped), "read", None),
    ("vmdk-stream-zqdd", stream_zqdd, None, "same", None),
    ("vmdk-stream-zqdd-grain-1g", stream_zqdd, field(20, "<Q", 1 << 30), "open", "grain"),
    ("vmdk-stream-zqdd-cut-half", stream_zqdd, d.cut_to(lambda n: n // 2), "read", None),
    ("vmdk-sparse-parent", backed("vmdk", "vmdk"), None, "beyond", "parent disks are not read"),
]

CASES = QCOW_CASES + VMDK_CASES


def check_read_damage(img, src, tmp_path, ref=None):
    """A copy ends with status 3 naming sectors; read again in pieces of 8
    sectors, each piece is the source's or filled, and some are filled. A
    hash run prints no digest. With ref (qemu-img's read of a cut image,
    which takes the bytes past the file's end for zeros), the pieces filled
    end with zeros in ref, and the others are ref's."""
    out = tmp_path / "out.raw"
    r = zq(f"if={img}", f"of={out}")
    t = d.no_crash(r)
    assert r.returncode == 3, t
    assert d.LINE.search(t), t
    r = zq(f"if={img}", f"of={out}", "conv=bad_read", "bad_skip_sectors=8", f"bad_fill_str={d.PATTERN.decode()}",
           "status=noxfer")
    t = d.no_crash(r) if r.returncode else text(r)
    got = out.read_bytes()
    assert len(got) == len(src), t
    filled = []
    for p in range(0, len(src), d.PIECE):
        if got[p:p + d.PIECE] != src[p:p + d.PIECE]:
            assert got[p:p + d.PIECE] == d.PATTERN_PIECE, (p, t)
            filled.append(p)
        else:
            assert ref is None or ref[p:p + d.PIECE] == got[p:p + d.PIECE], (p, t)
    assert filled, t
    # Each stretch filled ends in a cluster the file's end cuts, whose part
    # past the end qemu-img reads as zeros.
    ends = [p + d.PIECE - 1 for p in filled if p + d.PIECE not in filled]
    assert ref is None or all(ref[e] == 0 for e in ends), (ends, t)
    h = zq(f"if={img}", "hash_mode=md5")
    assert h.returncode != 0 and not DIGEST.search(h.stdout), text(h)


@pytest.mark.parametrize("name,maker,damage,expect,field", CASES, ids=[c[0] for c in CASES])
def test_image_is_read_as_qemu_img_reads_it_or_not_at_all(made, tmp_path, name, maker, damage, expect, field):
    img, src, fmt = made(maker, tmp_path)
    if damage:
        damage(img)
    ref = reference(img, fmt, src)
    if expect in ("same", "beyond"):
        assert ref is not None, f"{name}: qemu-img refuses it"
    elif expect != "cut":
        assert ref is None, f"{name}: qemu-img reads it"
    if expect == "same":
        check_read_as(img, ref, tmp_path)
    elif expect in ("read", "cut"):
        check_read_damage(img, src, tmp_path, ref)
    else:
        check_refused_at_open(img, field, tmp_path)

"""E01, VHD, VHDX, VDI and split raw images cut, with bytes flipped in their
headers and tables, lying size fields and table entries past the file's end
or on the image's own metadata, each judged by the format's own tool
(ewfverify and ewfexport; qemu-img check and convert; the source for split
raw): where the tool refuses the image or names bad sectors, zqdd prints no
digest and ends nonzero (refused at the open with a line naming the image
and the field, or read with those sectors as I/O errors); where the tool
reads it, zqdd reads the same bytes. A few images the tool reads are
refused all the same: their library would read other bytes, or does not
open them (marked "beyond"); a VHD block moved onto another is read as
neither ("read-beyond")."""
import re
import struct
import uuid
import zlib

import pytest

import image_damage as d
from dd_e2e import text, zq
from ewf_e2e import run
from image_damage import check_read_as, check_refused_at_open, edit, field, flip, reference

MIB = 1 << 20


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return d.Made(tmp_path_factory)


# ---- makers beyond the shared ones
def e01_empty(tmp):
    (tmp / "src.raw").write_bytes(b"")
    r = zq(f"if={tmp / 'src.raw'}", f"of={tmp / 'disk.E01'}")
    assert r.returncode == 0, text(r)
    return tmp / "disk.E01", b"", None


def split_raw_two(tmp):
    """Two segments: 3000000 bytes and the rest of the 4 MiB source."""
    src = d.source(tmp, False)
    r = run("split", "-b", 3000000, "-d", "-a", 3, tmp / "src.raw", tmp / "disk.")
    assert r.returncode == 0, text(r)
    return tmp / "disk.000", src, None


def split_raw_from_1(tmp):
    """Segments numbered from 1, as some tools number them."""
    src = d.source(tmp, False)
    r = run("split", "-b", 1000000, "-d", "-a", 3, "--numeric-suffixes=1", tmp / "src.raw", tmp / "disk.")
    assert r.returncode == 0, text(r)
    return tmp / "disk.001", src, None


VHD_DYN = d.qemu("vpc", "vhd", "-o", "subformat=dynamic,force_size=on")
VHD_FIXED = d.qemu("vpc", "vhd", "-o", "subformat=fixed,force_size=on")
# Sized by its geometry (qemu-img's own creator, without force_size).
VHD_DYN_CHS = d.qemu("vpc", "vhd", "-o", "subformat=dynamic")
VDI = d.qemu("vdi", "vdi")
VDI_STATIC = d.qemu("vdi", "vdi", "-o", "static=on")
VHDX = d.qemu("vhdx", "vhdx")


# ---- damages
def vhd_sums(b):
    """Each footer's checksum (the one's complement of its byte sum) and the
    dynamic header's made right again, so that only the field lies."""
    for at in (0, len(b) - 512):
        if b[at:at + 8] == b"conectix":
            b[at + 64:at + 68] = bytes(4)
            b[at + 64:at + 68] = struct.pack(">I", ~sum(b[at:at + 512]) & 0xffffffff)
    hdr = struct.unpack(">Q", b[16:24])[0] if b[:8] == b"conectix" else len(b)
    if b[hdr:hdr + 8] == b"cxsparse":
        b[hdr + 36:hdr + 40] = bytes(4)
        b[hdr + 36:hdr + 40] = struct.pack(">I", ~sum(b[hdr:hdr + 1024]) & 0xffffffff)


def vhd_footer(*fields, fmt=">Q"):
    """Footer fields (offset, value; 8 bytes, or fmt) set in both footers."""
    if len(fields) == 2 and not isinstance(fields[0], tuple):
        fields = (fields,)

    def change(b):
        for at in (0, len(b) - 512):
            if b[at:at + 8] == b"conectix":
                for off, value in fields:
                    struct.pack_into(fmt, b, at + off, value)
        vhd_sums(b)
    return edit(change)


def vhd_sizes(value):
    """Both sizes of the footer (original and current) set."""
    return vhd_footer((40, value), (48, value))


def vhd_entry_moved(index, sectors):
    """A block's table entry moved by some sectors."""
    def change(b):
        at = 1536 + 4 * index
        b[at:at + 4] = struct.pack(">I", struct.unpack_from(">I", b, at)[0] + sectors)
    return edit(change)


def vhd_header(field, value):
    """A 4- or 8-byte field of the dynamic header (at 512)."""
    def change(b):
        fmt = ">Q" if field == 16 else ">I"
        b[512 + field:512 + field + struct.calcsize(fmt)] = struct.pack(fmt, value)
        vhd_sums(b)
    return edit(change)


def vhd_entry(sector):
    """The first block's table entry (at 1536) set to a sector."""
    def change(b):
        b[1536:1540] = struct.pack(">I", sector)
    return edit(change)


def vhdx_entry(off, state):
    """The first payload block's entry: its file offset and state."""
    def change(b):
        at = vhdx_bat(b)
        b[at:at + 8] = struct.pack("<Q", off >> 20 << 20 | state)
    return edit(change)


def vhdx_entry_bits(bits):
    """The first payload block's entry with bits added (bits 3 to 19 are
    reserved: both readers take the offset above them)."""
    def change(b):
        at = vhdx_bat(b)
        struct.pack_into("<Q", b, at, struct.unpack_from("<Q", b, at)[0] | bits)
    return edit(change)


def vhdx_bat(b):
    at = 0x30000
    for i in range(struct.unpack("<I", b[at + 8:at + 12])[0]):
        e = at + 16 + 32 * i
        if b[e:e + 16] == d.VHDX_BAT:
            return struct.unpack("<Q", b[e + 16:e + 24])[0]
    raise AssertionError("no BAT")


def ewf_sections_renamed(*types):
    """The sections of these types given other names, their descriptors'
    checksums made right: the library skips them as unknown."""
    def change(b):
        at = 13
        for _ in range(100):
            kind = bytes(b[at:at + 16]).rstrip(b"\0")
            if kind in types:
                b[at] = ord("x")
                b[at + 72:at + 76] = struct.pack("<I", zlib.adler32(bytes(b[at:at + 72])))
            if kind in (b"done", b"next"):
                return
            at = struct.unpack("<Q", b[at + 16:at + 24])[0]
        raise AssertionError("no done section")
    return edit(change)


def section_at(b, kind):
    """The offset of the first section of this type (its descriptor)."""
    at = 13
    for _ in range(100):
        if bytes(b[at:at + 16]).rstrip(b"\0") == kind:
            return at
        at = struct.unpack("<Q", b[at + 16:at + 24])[0]
    raise AssertionError(f"no {kind} section")


def in_section(kind, off, cut=False):
    """A byte off bytes into the section (its descriptor is 76) changed, or
    the file cut there."""
    def damage(img):
        b = bytearray(img.read_bytes())
        at = section_at(b, kind) + off
        if cut:
            del b[at:]
        else:
            b[at] ^= 0x55
        img.write_bytes(bytes(b))
    return damage


def segment_section(n, kind, off, cut=False):
    """in_section done to segment n of the set."""
    def damage(img):
        in_section(kind, off, cut)(img.with_suffix(".E%02d" % (n + 1)))
    return damage


FILE_PARAMETERS = uuid.UUID("CAA16737-FA36-4D43-B3B6-33F0AA44E76B").bytes_le
DISK_SIZE = uuid.UUID("2FA54224-CD1B-4876-B211-5DBED83BF4B8").bytes_le


def vhdx_item(item, fmt, value):
    """A metadata item's value (the metadata region at 3 MiB)."""
    def change(b):
        md = 3 * MIB
        assert b[md:md + 8] == b"metadata"
        for i in range(struct.unpack("<H", b[md + 10:md + 12])[0]):
            e = md + 32 + 32 * i
            if b[e:e + 16] == item:
                at = md + struct.unpack("<I", b[e + 16:e + 20])[0]
                b[at:at + struct.calcsize(fmt)] = struct.pack(fmt, value)
                return
        raise AssertionError("no item")
    return edit(change)


# (name, maker, damage, expect, what the error line names): expect is
# "open" (refused at the open, status 2), "read" (I/O errors of the
# sectors, status 3), "same" (read as the tool reads it) or "beyond"
# (refused at the open though the tool reads it).
E01_MAKERS = [("zqdd", d.e01_zqdd), ("acquired", d.e01_acquired)]
E01 = [(f"e01-{who}-{name}", maker, damage, expect, field)
       for who, maker in E01_MAKERS
       for name, damage, expect, field in [
           ("cut-16", d.cut_to(lambda n: 16), "open", "a section descriptor is cut (at offset 13)"),
           ("cut-32", d.cut_to(lambda n: 32), "open", "a section descriptor is cut"),
           ("cut-76", d.cut_to(lambda n: 76), "open", "a section descriptor is cut"),
           ("cut-200", d.cut_to(lambda n: 200), "open",
            "the header2 section (at offset 13) reaches past the end of the segment file: the file is cut"),
           ("cut-256", d.cut_to(lambda n: 256), "open", "a section descriptor is cut"),
           ("cut-700", d.cut_to(lambda n: 700), "open", "a section descriptor is cut"),
           ("cut-3000", d.cut_to(lambda n: 3000), "read", None),
           ("flip-16", flip(16), "open", "a section descriptor fails its checksum (at offset 13)"),
           ("flip-40", flip(40), "open", "a section descriptor fails its checksum (at offset 13)"),
           ("flip-89", flip(89), "open", "the header2 section (at offset 13) holds compressed text that is damaged"),
           ("flip-260", flip(260), "open", "a section descriptor fails its checksum"),
           ("flip-513", flip(513), "open", "a section descriptor fails its checksum"),
           ("volume-flipped", in_section(b"volume", 90), "open", "the volume section (at offset"),
           ("volume-cut", in_section(b"volume", 100, cut=True), "open", "the volume section (at offset"),
           ("header-flipped", in_section(b"header", 90), "open", "the header section (at offset"),
           ("table-header-flipped", in_section(b"table", 80), "open", "the table section (at offset"),
           ("table2-header-flipped", in_section(b"table2", 80), "open", "the table2 section (at offset"),
           ("data-flipped", in_section(b"data", 90), "open", "the data section (at offset"),
           ("hash-flipped", in_section(b"hash", 80), "open", "the hash section (at offset"),
           ("no-volume", ewf_sections_renamed(b"volume", b"data"), "open",
            "the image's tables list 128 chunks, but the library finds no data in it"),
       ]]

# Beyond the tool: the library cannot open a VHD without its footer at the
# end (qemu takes the copy at the start, or a footer of 511 bytes), nor a
# VHDX whose one header fails its checksum (qemu takes the other); a VHD
# footer whose sizes differ, or whose end differs from its copy in what the
# library reads, would be read at the wrong size; a block placed on the
# image's own header is read (by the library and by qemu alike) as disk
# data, which no disk holds.
VHD = [
    ("vhd-cut-100", VHD_DYN, d.cut_to(lambda n: 100), "open", "the image file is cut"),
    ("vhd-cut-2048", VHD_DYN, d.cut_to(lambda n: 2048), "open", "the image file is cut or damaged at its end"),
    ("vhd-cut-half", VHD_DYN, d.cut_to(lambda n: n // 2), "open", "the image file is cut or damaged at its end"),
    ("vhd-footer-copy-flipped", VHD_DYN, flip(40), "open", "the copy of the image's footer at its start"),
    ("vhd-footer-size-flipped", VHD_DYN, flip(-512 + 45), "beyond", "differs from its copy at the start"),
    ("vhd-footer-current-size-flipped", VHD_DYN, flip(-512 + 52), "same", None),
    ("vhd-block-size-2g", VHD_DYN, vhd_header(32, 0x80000000), "read", None),
    ("vhd-block-size-3m", VHD_DYN, vhd_header(32, 3 * MIB), "open", "block size"),
    ("vhd-block-size-1m", VHD_DYN, vhd_header(32, MIB), "open", "block table is too short for its size"),
    ("vhd-one-table-entry", VHD_DYN, vhd_header(28, 1), "open", "block table is too short for its size"),
    ("vhd-table-past-end", VHD_DYN, vhd_header(16, 1 << 40), "open", "block table lies beyond the end"),
    ("vhd-table-on-header", VHD_DYN, vhd_header(16, 0), "open", "block table lies on its header"),
    ("vhd-size-larger", VHD_DYN, vhd_footer(48, 8 * MIB), "open", "original size other than its current"),
    ("vhd-entry-on-footer-copy", VHD_DYN, vhd_entry(0), "beyond", "places it on the image's header or table"),
    ("vhd-entry-on-header", VHD_DYN, vhd_entry(1), "beyond", "places it on the image's header or table"),
    ("vhd-original-size-smaller", VHD_DYN, vhd_footer(40, MIB), "beyond", "original size other than its current"),
    ("vhd-footer-cookie-flipped", VHD_DYN, flip(-512), "beyond", None),
    ("vhd-fixed-cut-last-byte", VHD_FIXED, d.cut_to(lambda n: n - 1), "beyond", None),
    ("vhd-fixed-footer-flipped", VHD_FIXED, flip(-512 + 45), "open", "the image's footer fails its checksum"),
    ("vhd-fixed-original-size-smaller", VHD_FIXED, vhd_footer(40, 3 * MIB), "beyond", "original size"),
    # A disk of 0 bytes whose file holds one: qemu-img reads a disk of the
    # size its geometry gives, or of none.
    ("vhd-sizes-0", VHD_DYN, vhd_sizes(0), "beyond", "gives its size as 0 bytes (current_size)"),
    ("vhd-chs-sizes-0", VHD_DYN_CHS, vhd_sizes(0), "beyond", "gives its size as 0 bytes (current_size)"),
    ("vhd-fixed-sizes-0", VHD_FIXED, vhd_sizes(0), "beyond", "gives its size as 0 bytes (current_size)"),
    ("vhd-fixed-sizes-2p60", VHD_FIXED, vhd_sizes(1 << 60), "open", "larger than the file holds"),
    ("vhd-sizes-2p60", VHD_DYN, vhd_sizes(1 << 60), "open", "block table is too short for its size"),
    ("vhd-footer-version", VHD_DYN, vhd_footer(12, 0x00010001, fmt=">I"), "beyond", "file_format_version"),
    ("vhd-fixed-footer-version", VHD_FIXED, vhd_footer(12, 0x00020000, fmt=">I"), "beyond",
     "file_format_version"),
    ("vhd-header-version", VHD_DYN, vhd_header(24, 0x00020000), "beyond", "header_version"),
    # A block moved onto another by a sector: qemu-img reads its data where
    # it lies now, the library its sector bitmap from the other's bytes.
    ("vhd-block-moved-a-sector", VHD_DYN, vhd_entry_moved(0, 1), "read-beyond", None),
    ("vhd-block-moved-back-a-sector", VHD_DYN, vhd_entry_moved(1, -1), "read-beyond", None),
]

VHDX_CASES = [
    ("vhdx-cut-100", VHDX, d.cut_to(lambda n: 100), "open", "the image file is cut"),
    ("vhdx-cut-region-table", VHDX, d.cut_to(lambda n: 0x30000 + 100), "open", "the image file is cut"),
    ("vhdx-cut-before-data", VHDX, d.cut_to(lambda n: 8 * MIB), "read", None),
    ("vhdx-cut-last-byte", VHDX, d.cut_to(lambda n: n - 1), "same", None),
    ("vhdx-region-table-flipped", VHDX, flip(0x30000), "open", "region table (at 192 KiB) is damaged"),
    ("vhdx-region-table-checksum-flipped", VHDX, flip(0x30004), "open",
     "the library does not read the image's region table (mismatch in checksum"),
    ("vhdx-file-identifier-flipped", VHDX, flip(0), "open", "file identifier is damaged"),
    ("vhdx-entry-on-header", VHDX, vhdx_entry(0, 6), "open", "places it on the image's headers, log, table or"),
    ("vhdx-entry-on-log", VHDX, vhdx_entry(MIB, 6), "open", "places it on the image's headers, log, table or"),
    ("vhdx-entry-on-table", VHDX, vhdx_entry(2 * MIB, 6), "open", "places it on the image's headers, log, table"),
    ("vhdx-entry-on-metadata", VHDX, vhdx_entry(3 * MIB, 6), "open", "places it on the image's headers, log"),
    ("vhdx-entry-after-metadata", VHDX, vhdx_entry(4 * MIB, 6), "same", None),
    ("vhdx-entry-state-4", VHDX, vhdx_entry(8 * MIB, 4), "read", None),
    ("vhdx-entry-partly-present", VHDX, vhdx_entry(8 * MIB, 7), "read", None),
    ("vhdx-entry-zero", VHDX, vhdx_entry(8 * MIB, 2), "same", None),
    ("vhdx-entry-reserved-bits", VHDX, vhdx_entry_bits(0xffff8), "same", None),
    ("vhdx-size-2t", VHDX, vhdx_item(DISK_SIZE, "<Q", 1 << 41), "open", "block table is too short for its size"),
    ("vhdx-size-8m", VHDX, vhdx_item(DISK_SIZE, "<Q", 8 * MIB), "same", None),
    ("vhdx-block-size-3m", VHDX, vhdx_item(FILE_PARAMETERS, "<I", 3 * MIB), "open", None),
    ("vhdx-header-flipped", VHDX, flip(0x10000), "beyond", "first header (at 64 KiB) is damaged"),
    ("vhdx-second-header-flipped", VHDX, flip(0x20000), "beyond", "second header (at 128 KiB) is damaged"),
]

# VDI headers as qemu-img checks them; a block map entry that names a data
# block the image does not hold (qemu-img check: "block index too large")
# fails the read of its block.
VDI_CASES = [
    ("vdi-cut-300", VDI, d.cut_to(lambda n: 300), "open", "the image file is cut: it holds 300 bytes"),
    ("vdi-signature-flipped", VDI, flip(64), "open", "lacks the VDI signature (0xBEDA107F at byte 64)"),
    ("vdi-version-1.0", VDI, field(68, "<I", 0x00010000), "open", "version 1.0 (at byte 68)"),
    ("vdi-map-offset-0x255", VDI, field(340, "<I", 0x255), "open", "block map offset (at byte 340) is 0x255"),
    ("vdi-map-offset-0xff00", VDI, field(340, "<I", 0xff00), "open", "block map offset (at byte 340) is 0xff00"),
    ("vdi-data-offset-0x401", VDI, field(344, "<I", 0x401), "open", "data offset (at byte 344) is 0x401"),
    ("vdi-sector-size-4096", VDI, field(360, "<I", 4096), "open", "sector size (at byte 360) is 4096"),
    ("vdi-block-size-2m", VDI, field(376, "<I", 2 * MIB), "open", "block size (at byte 376) is 2097152 bytes"),
    ("vdi-disk-size-past-map", VDI, field(368, "<Q", 4 * MIB + 1), "open", "does not cover its disk size"),
    ("vdi-blocks-3", VDI_STATIC, field(384, "<I", 3), "open", "does not cover its disk size"),
    ("vdi-link-uuid", VDI, field(424, "<I", 1), "open", "a link UUID at byte 424"),
    ("vdi-parent-uuid", VDI, field(440, "<I", 1), "open", "a parent UUID at byte 440"),
    ("vdi-undo-type", VDI, field(76, "<I", 3), "beyond", "of type 3 (at byte 76)"),
    ("vdi-map-moved-a-sector", VDI, field(340, "<I", 0x400), "vdi-read", None),
    ("vdi-allocated-3", VDI, field(388, "<I", 3), "vdi-read", None),
    ("vdi-data-byte-changed", VDI, d.flip_at(0.5), "same", None),
    ("vdi-static", VDI_STATIC, None, "same", None),
]

RAW = [
    ("raw-first-empty", d.split_raw, d.segment(0, 0), "read", None),
    ("raw-first-cut", d.split_raw, d.segment(0, 300000), "read", None),
    ("raw-middle-empty", d.split_raw, d.segment(2, 0), "read", None),
    ("raw-two-first-cut", split_raw_two, d.segment(0, 1000000), "open", "is shorter than the last"),
    ("raw-two-first-empty", split_raw_two, d.segment(0, 0), "open", "is empty"),
]

E01_WHOLE = [("e01-empty", e01_empty, None, "same", None)]

# A set of segments whose second is damaged: the line names that segment.
E01_SET = [
    ("e01-set-second-empty", d.e01_segments, d.segment(1, 0), "open", "]: the segment file is empty"),
    ("e01-set-second-table2-flipped", d.e01_segments, segment_section(1, b"table2", 80), "open",
     "the table2 section (at offset"),
    ("e01-set-second-data-cut", d.e01_segments, segment_section(1, b"data", 100, cut=True), "open",
     "the data section (at offset"),
]

CASES = E01 + E01_WHOLE + E01_SET + VHD + VHDX_CASES + VDI_CASES + RAW


@pytest.mark.parametrize("name,maker,damage,expect,field", CASES, ids=[c[0] for c in CASES])
def test_image_is_read_as_its_tool_reads_it_or_not_at_all(made, tmp_path, name, maker, damage, expect, field):
    img, src, fmt = made(maker, tmp_path)
    if damage:
        damage(img)
    ref = reference(img, fmt, src)
    if expect in ("same", "beyond", "read-beyond"):
        assert ref is not None, f"{name}: the tool refuses it"
    else:
        assert ref is None, f"{name}: the tool reads it"
    if expect == "same":
        check_read_as(img, ref, tmp_path)
    elif expect == "read":
        d.check_read_error(made, tmp_path, name, maker, damage)
        d.check_no_digest(made, tmp_path, maker, damage)
    elif expect == "read-beyond":
        check_no_bytes_of_it(img, tmp_path, d.LINE.pattern)
    elif expect == "vdi-read":
        check_no_bytes_of_it(img, tmp_path, "VDI image malformed: block ")
    else:
        check_refused_at_open(img, field, tmp_path)


def check_no_bytes_of_it(img, tmp_path, said):
    """A copy ends with status 3 saying what it could not read; a hash run
    prints no digest."""
    r = zq(f"if={img}", f"of={tmp_path / 'o.raw'}")
    t = d.no_crash(r)
    assert r.returncode == 3 and re.search(said, t), t
    h = zq(f"if={img}", "hash_mode=md5")
    assert h.returncode != 0 and not d.DIGEST.search(h.stdout), text(h)


# ---- a set named by a first segment that is not there
MISSING_FIRST = [
    ("e01", d.e01_segments, "disk.E01", "disk.E02"),
    ("raw-000", d.split_raw, "disk.000", "disk.001"),
    ("raw-001", split_raw_from_1, "disk.001", "disk.002"),
]


@pytest.mark.parametrize("name,maker,first,second", MISSING_FIRST, ids=[c[0] for c in MISSING_FIRST])
def test_set_without_its_first_segment_is_refused_naming_it(made, tmp_path, name, maker, first, second):
    made(maker, tmp_path)
    (tmp_path / first).unlink()
    for words in ([f"of={tmp_path / 'o.raw'}"], ["hash_mode=md5"]):
        r = zq(f"if={tmp_path / first}", *words)
        t = d.no_crash(r)
        assert r.returncode == 1, t
        assert (f"open [{tmp_path / first}] error: [{tmp_path / first}], the set's first segment, is missing, "
                f"while [{tmp_path / second}] is there") in t, t
        assert not d.DIGEST.search(r.stdout), t
    assert not (tmp_path / "o.raw").exists()


@pytest.mark.parametrize("name", ["none.E01", "none.000", "none.001"])
def test_image_of_no_file_at_all_is_not_found(tmp_path, name):
    r = zq(f"if={tmp_path / name}", f"of={tmp_path / 'o.raw'}")
    t = d.no_crash(r)
    assert r.returncode == 1, t
    assert f"open [{tmp_path / name}] error: File not found." in t, t

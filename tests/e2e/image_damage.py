"""Shared pieces of the damaged-image tests: images made by zqdd, the ewf
tools, qemu-img and split, the damages done to them, what the tools say of
them, and the checks of a run over them."""
import hashlib
import json
import random
import re
import shutil
import struct
import uuid

from dd_e2e import text, zq
from ewf_e2e import run

SIZE = 4 << 20
SECTOR = 512
CLUSTER = 64 << 10
DIGEST = re.compile(rb"\b[0-9a-f]{32}\b")
LINE = re.compile(r"sectors (\d+)-(\d+) \(offset (\d+), (\d+) bytes\) of the image cannot be read")
BAD = re.compile(r"bad_bytes: (\d+) ")
PATTERN = b"DAMAGED"
PIECE = 8 * SECTOR  # what conv=bad_read reads again at a time (bad_skip_sectors=8)
PATTERN_PIECE = (PATTERN + bytes(32 - len(PATTERN))) * (PIECE // 32)
VHDX_BAT = uuid.UUID("2DC27766-F623-4200-9D64-115E9BFD4A08").bytes_le


def source(tmp, packable):
    """4 MiB of random bytes, or of words that deflate well."""
    rnd = random.Random(7 + packable)
    if packable:
        words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon"]
        b = b" ".join(rnd.choice(words) for _ in range(SIZE // 4))[:SIZE]
    else:
        b = rnd.randbytes(SIZE)
    (tmp / "src.raw").write_bytes(b)
    return b


# Makers: (directory) -> (image path, source bytes, qemu format or None).
def e01_zqdd(tmp):
    src = source(tmp, False)
    r = zq(f"if={tmp / 'src.raw'}", f"of={tmp / 'disk.E01'}")
    assert r.returncode == 0, text(r)
    return tmp / "disk.E01", src, None


def e01_acquired(tmp, packable=True, segment=None):
    src = source(tmp, packable)
    seg = ["-S", str(segment)] if segment else []
    r = run("ewfacquire", "-u", "-q", "-c", "best" if packable else "none", *seg, "-t", tmp / "disk",
            tmp / "src.raw")
    assert r.returncode == 0, text(r)
    return tmp / "disk.E01", src, None


def e01_segments(tmp):
    return e01_acquired(tmp, False, 1 << 20)


def qemu(fmt, ext, *opts, packable=False):
    def make(tmp):
        src = source(tmp, packable)
        img = tmp / f"disk.{ext}"
        r = run("qemu-img", "convert", "-f", "raw", "-O", fmt, *opts, tmp / "src.raw", img)
        assert r.returncode == 0, text(r)
        return img, src, fmt
    make.key = (fmt, ext, opts, packable)
    return make


class Made:
    """Each kind of image made once per test file, copied for each test."""

    def __init__(self, factory):
        self.factory, self.done = factory, {}

    def __call__(self, maker, tmp):
        key = getattr(maker, "key", maker.__name__)
        if key not in self.done:
            d = self.factory.mktemp("made")
            self.done[key] = maker(d), d
        (img, src, fmt), d = self.done[key]
        for p in d.iterdir():
            shutil.copy(p, tmp / p.name)
        return tmp / img.name, src, fmt


def split_raw(tmp):
    src = source(tmp, False)
    r = run("split", "-b", 1000000, "-d", "-a", 3, tmp / "src.raw", tmp / "disk.")
    assert r.returncode == 0, text(r)
    return tmp / "disk.000", src, None


# Damages: (image) -> the guest bytes known lost as (start, end), or None
# when only the tools can tell.
def cut_to(n):
    def damage(img):
        data = img.read_bytes()
        img.write_bytes(data[:n(len(data))])
    return damage


def flip_at(frac):
    def damage(img):
        b = bytearray(img.read_bytes())
        b[int(len(b) * frac)] ^= 0x55
        img.write_bytes(bytes(b))
    return damage


def table_entry(img, fmt):
    """The file offset of the first data block's entry in the image's table."""
    b = img.read_bytes()
    if fmt == "qcow2":
        l1 = struct.unpack(">Q", b[40:48])[0]
        return (struct.unpack(">Q", b[l1:l1 + 8])[0] & 0x00fffffffffffe00) + 8 * 3
    if fmt == "vpc":
        return struct.unpack(">Q", b[512 + 16:512 + 24])[0]
    at = 0x30000
    for i in range(struct.unpack("<I", b[at + 8:at + 12])[0]):
        e = at + 16 + 32 * i
        if b[e:e + 16] == VHDX_BAT:
            return struct.unpack("<Q", b[e + 16:e + 24])[0]
    raise AssertionError("no BAT")


def entry_past_end(fmt, near):
    """The entry points far past the file's end, or (near) at a block that
    starts just before it (QCOW2: at an offset no cluster starts at)."""
    def damage(img):
        b = bytearray(img.read_bytes())
        at, n = table_entry(img, fmt), len(b)
        if fmt == "qcow2":
            new = (1 << 63) | (n - CLUSTER // 2 if near else n << 8)
            b[at:at + 8] = struct.pack(">Q", new & ~0x1ff if near else new)
        elif fmt == "vpc":
            b[at:at + 4] = struct.pack(">I", n // SECTOR - 4 if near else 0x7fffff00)
        else:
            e = struct.unpack("<Q", b[at:at + 8])[0]
            b[at:at + 8] = struct.pack("<Q", (e & 0xfffff) | ((n >> 20) - 1 if near else 1 << 30) << 20)
        img.write_bytes(bytes(b))
    return damage


def segment(n, keep):
    """Segment n of the set cut to keep bytes, or removed (keep None)."""
    def damage(img):
        seg = sorted(img.parent.glob(img.stem + ".*"))
        seg = [p for p in seg if p.suffix[1:].isdigit() or p.suffix[1:3] == "E0"][n]
        if keep is None:
            seg.unlink()
        else:
            seg.write_bytes(seg.read_bytes()[:keep])
    return damage


CASES = [
    ("e01-cut-64000", e01_zqdd, cut_to(lambda n: 64000)),
    ("e01-cut-3000", e01_zqdd, cut_to(lambda n: 3000)),
    ("e01-cut-half", e01_zqdd, cut_to(lambda n: n // 2)),
    ("e01-byte-changed", e01_zqdd, flip_at(0.6)),
    ("e01-deflated-byte-changed", e01_acquired, flip_at(0.4)),
    ("e01-deflated-cut", e01_acquired, cut_to(lambda n: n * 3 // 4)),
    ("e01-segment-missing", e01_segments, segment(1, None)),
    ("e01-segment-cut", e01_segments, segment(1, 300000)),
    ("qcow2-cut-half", qemu("qcow2", "qcow2"), cut_to(lambda n: n // 2)),
    ("qcow2-last-cluster-short", qemu("qcow2", "qcow2"), cut_to(lambda n: n - 600)),
    ("qcow2-entry-far", qemu("qcow2", "qcow2"), entry_past_end("qcow2", False)),
    ("qcow2-entry-misaligned", qemu("qcow2", "qcow2"), entry_past_end("qcow2", True)),
    ("qcow2-deflated-cut", qemu("qcow2", "qcow2", "-c", packable=True), cut_to(lambda n: n * 2 // 3)),
    ("qcow2-deflated-byte-changed", qemu("qcow2", "qcow2", "-c", packable=True), flip_at(0.5)),
    ("qcow1-cut-half", qemu("qcow", "qcow"), cut_to(lambda n: n // 2)),
    ("vhd-entry-far", qemu("vpc", "vhd", "-o", "subformat=dynamic,force_size=on"), entry_past_end("vpc", False)),
    ("vhd-entry-near", qemu("vpc", "vhd", "-o", "subformat=dynamic,force_size=on"), entry_past_end("vpc", True)),
    ("vhdx-cut-half", qemu("vhdx", "vhdx"), cut_to(lambda n: n // 2)),
    ("vhdx-entry-far", qemu("vhdx", "vhdx"), entry_past_end("vhdx", False)),
    ("vhdx-entry-near", qemu("vhdx", "vhdx"), entry_past_end("vhdx", True)),
    ("raw-segment-missing", split_raw, segment(1, None)),
    ("raw-segment-cut", split_raw, segment(2, 400000)),
]


def ewf_bad_sectors(image):
    """The sectors ewfverify could not verify (it must fail)."""
    r = run("ewfverify", "-q", image)
    out = text(r)
    assert r.returncode != 0, out
    bad = set()
    for a, b in re.findall(r"at sector\(s\): (\d+) - (\d+)", out):
        bad.update(range(int(a), int(b) + 1))
    # A set it cannot open whole it names no sectors of.
    return bad or None


def qemu_says_damaged(image, fmt):
    check = run("qemu-img", "check", "-f", fmt, image)
    conv = run("qemu-img", "convert", "-f", fmt, "-O", "raw", image, image.parent / "qemu.raw")
    return check.returncode != 0 or conv.returncode != 0


def qcow2_clusters_past_end(image):
    """The disk's sectors whose cluster qemu-img map places (partly) past
    the file's end."""
    size = image.stat().st_size
    r = run("qemu-img", "map", "--output=json", "-f", "qcow2", image)
    if r.returncode != 0:
        return None
    bad = set()
    m = json.loads(r.stdout)
    for e in m:
        if "offset" not in e:
            continue
        for g in range(e["start"], e["start"] + e["length"], CLUSTER):
            if e["offset"] + g - e["start"] + CLUSTER > size:
                bad.update(range(g // SECTOR, (g + CLUSTER) // SECTOR))
    return bad


def raw_lost_sectors(tmp, src_len):
    """The sectors of the disk that no segment holds (the set's segments are
    1000000 bytes but the last)."""
    bad = set()
    for i in range(-(-src_len // 1000000)):
        p = tmp / ("disk.%03d" % i)
        held = p.stat().st_size if p.exists() else 0
        want = min(1000000, src_len - i * 1000000)
        if held < want:
            lo, hi = i * 1000000 + held, i * 1000000 + want
            bad.update(range(lo // SECTOR, (hi - 1) // SECTOR + 1))
    return bad


def damaged_image(made, tmp, maker, damage):
    img, src, fmt = made(maker, tmp)
    damage(img)
    return img, src, fmt


def no_crash(r):
    out = text(r)
    assert r.returncode in (1, 2, 3), out
    assert "Sanitizer" not in out and "sig_panic" not in out, out
    return out


def check_read_error(made, tmp_path, name, maker, damage):
    """The copy fills what the tools call unreadable, says where, and ends
    with status 3; read again in pieces, the pieces filled are those."""
    img, src, fmt = damaged_image(made, tmp_path, maker, damage)
    # A VHD or VHDX table entry moved to a block that starts inside the file
    # reads as the file holds it up to its end: only what lies past the end
    # is known to be lost.
    strict = not (fmt in ("vpc", "vhdx") and name.endswith("-near"))
    # The format's own tools call the image damaged, and say where.
    # qemu reads what a table places past the file's end as zeros: where
    # its map places a cluster there, that is where the image is cut.
    if name.startswith("e01"):
        expected = ewf_bad_sectors(img)
    elif fmt == "qcow2" and "deflated" not in name and qcow2_clusters_past_end(img) is not None:
        expected = qcow2_clusters_past_end(img)
        assert expected
    elif fmt:
        assert qemu_says_damaged(img, fmt)
        expected = None
    else:
        expected = raw_lost_sectors(tmp_path, len(src))
    out = tmp_path / "out.raw"
    r = zq(f"if={img}", f"of={out}")
    t = no_crash(r)
    assert r.returncode == 3, t
    named = [(int(a), int(b)) for a, b, _, _ in LINE.findall(t)]
    assert named, t
    assert BAD.search(t), t
    assert out.stat().st_size == len(src)
    if expected:
        for a, b in named:
            assert set(range(a, b + 1)) <= expected, (a, b, t)
    if not strict:
        return
    # Read again in pieces of 8 sectors: the unreadable ones get the
    # pattern, the others are the source's, and they are the ones that hold
    # the sectors the tools name.
    r = zq(f"if={img}", f"of={out}", "conv=bad_read", "bad_skip_sectors=8", f"bad_fill_str={PATTERN.decode()}",
           "status=noxfer")
    t = no_crash(r) if r.returncode else text(r)
    got = out.read_bytes()
    assert len(got) == len(src)
    filled = set()
    for p in range(len(src) // PIECE):
        piece = got[p * PIECE:(p + 1) * PIECE]
        if piece != src[p * PIECE:(p + 1) * PIECE]:
            assert piece == PATTERN_PIECE, (p, t)
            filled.add(p)
    assert filled, t
    assert int(BAD.search(t).group(1)) == len(filled) * PIECE, t
    if expected is not None:
        assert filled == {s * SECTOR // PIECE for s in expected}


# One case of each format and kind of damage.
SOME = ("e01-cut-64000", "e01-byte-changed", "e01-segment-missing", "qcow2-cut-half", "qcow2-deflated-cut",
        "vhd-entry-far", "vhdx-cut-half", "raw-segment-cut")


def check_no_digest(made, tmp_path, maker, damage):
    """A hash run prints no digest; conv=noerror ends at the first error."""
    img, src, _ = damaged_image(made, tmp_path, maker, damage)
    r = zq(f"if={img}", "hash_mode=md5")
    t = no_crash(r)
    assert not re.search(r"\b[0-9a-f]{32}\b", t), t
    r = zq(f"if={img}", f"of={tmp_path / 'o.raw'}", "conv=noerror")
    assert LINE.search(no_crash(r))


def exported_by_tool(img, fmt):
    out = img.parent / "tool.raw"
    if fmt:
        r = run("qemu-img", "convert", "-f", fmt, "-O", "raw", img, out)
    else:
        r = run("ewfexport", "-u", "-q", "-f", "raw", "-t", img.parent / "tool", img)
    assert r.returncode == 0, text(r)
    return out.read_bytes()


# Whole images, and data bytes changed where the format keeps no checksum:
# the tools read them, and so does the copy, byte for byte, with status 0.
WHOLE = [
    ("e01", e01_zqdd, None),
    ("e01-deflated", e01_acquired, None),
    ("e01-last-bytes-cut", e01_zqdd, cut_to(lambda n: n - 1)),
    ("qcow2", qemu("qcow2", "qcow2"), None),
    ("qcow2-deflated-padding-cut", qemu("qcow2", "qcow2", "-c", packable=True), cut_to(lambda n: n - 100)),
    ("qcow2-data-byte-changed", qemu("qcow2", "qcow2"), flip_at(0.5)),
    ("qcow1", qemu("qcow", "qcow"), None),
    ("vhd-dynamic", qemu("vpc", "vhd", "-o", "subformat=dynamic,force_size=on"), None),
    ("vhd-fixed-data-byte-changed", qemu("vpc", "vhd", "-o", "subformat=fixed,force_size=on"), flip_at(0.5)),
    ("vhdx", qemu("vhdx", "vhdx"), None),
]


def check_whole(made, tmp_path, maker, damage):
    img, src, fmt = made(maker, tmp_path)
    if damage:
        damage(img)
    want = exported_by_tool(img, fmt)
    out = tmp_path / "out.raw"
    r = zq(f"if={img}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert out.read_bytes() == want
    if damage is None:
        assert want == src


def check_raw_layout_refused(made, tmp_path):
    made(split_raw, tmp_path)
    longer = tmp_path / "disk.001"
    longer.write_bytes(longer.read_bytes() + b"x" * 512)
    r = zq(f"if={tmp_path / 'disk.000'}", f"of={tmp_path / 'o.raw'}")
    t = no_crash(r)
    assert r.returncode == 2, t
    assert "is longer than the first" in t, t


# ---- edits of an image, and the verdicts of its tool and of the open
def edit(change):
    def damage(img):
        b = bytearray(img.read_bytes())
        change(b)
        img.write_bytes(bytes(b))
    return damage


def flip(off):
    """The byte at off (counted from the end when negative) changed."""
    def change(b):
        b[off] ^= 0x55
    return edit(change)


def field(off, fmt, value):
    """A header field set (off counted from the end when negative)."""
    def change(b):
        struct.pack_into(fmt, b, off % len(b), value)
    return edit(change)


def reference(img, fmt, src):
    """The disk as the format's own tool reads it, or None where it refuses
    the image or names bad sectors."""
    if img.suffix.isdigit() or img.suffix[1:].isdigit():
        return None if raw_lost_sectors(img.parent, len(src)) else src
    if fmt is None:
        if run("ewfverify", "-q", img).returncode != 0:
            return None
        r = run("ewfexport", "-u", "-q", "-f", "raw", "-t", img.parent / "tool", img)
        assert r.returncode == 0, text(r)
        out = img.parent / "tool.raw"
        return out.read_bytes() if out.exists() else b""  # an empty image gives no file
    # vpc has no check (63): its convert is the verdict.
    check = run("qemu-img", "check", "-f", fmt, img)
    conv = run("qemu-img", "convert", "-f", fmt, "-O", "raw", img, img.parent / "qemu.raw")
    if check.returncode not in (0, 63) or conv.returncode != 0:
        return None
    return (img.parent / "qemu.raw").read_bytes()


def check_refused_at_open(img, field, tmp_path):
    out = tmp_path / "o.raw"
    r = zq(f"if={img}", f"of={out}")
    t = no_crash(r)
    assert r.returncode == 2, t
    assert f"open [{img}] error: " in t, t
    if field:
        # The image, or the segment of its set that is at fault.
        assert f"[{img}]: " in t or f"segment [{img}]" in t or f"segment [{img.with_suffix('')}." in t, t
        assert field in t, t
    assert not out.exists()
    h = zq(f"if={img}", "hash_mode=md5")
    assert h.returncode == 2 and not DIGEST.search(h.stdout), text(h)


def check_read_as(img, ref, tmp_path):
    """A copy gives ref, the tool's read, with status 0; a hash run its
    digest."""
    out = tmp_path / "out.raw"
    r = zq(f"if={img}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert out.read_bytes() == ref
    h = zq(f"if={img}", "hash_mode=md5")
    assert h.returncode == 0, text(h)
    assert DIGEST.search(h.stdout).group(0).decode() == hashlib.md5(ref).hexdigest()

"""What an output cannot do is refused before it is made: a query value
that means nothing to its reader, a packing level on a device that packs
nothing, a volume window or a seek point before the data of an image that
takes data only where it ends, direct I/O on a zqz image, a VMDK image of an
empty disk. A refused run ends with status 1 and one error line naming the
key or word, creates no file (no image, no side file) and leaves an existing
output byte for byte as it was (cmp, and its status times). The values at
the edges of what is taken still copy, checked with cmp, qemu-img and the
independent zqz reader."""
import os
import subprocess

import pytest

from dd_e2e import make, text, zq, zqz_ref

K = 1024
M = 1024 * K


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "src.bin"
    make(path, M + 3 * 64 * K, seed=31)
    return path


def listing(d):
    return sorted(os.listdir(d))


def cmp(a, b):
    r = subprocess.run(["cmp", str(a), str(b)], capture_output=True, timeout=60)
    return r.returncode == 0


def snapshot(d):
    """Every file of the folder with its bytes and status times."""
    out = {}
    for name in listing(d):
        st = os.stat(d / name)
        out[name] = (open(d / name, "rb").read(), st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return out


def refused(r, start):
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 1, text(r)
    assert r.stdout == b"", text(r)
    errors = [l for l in err.splitlines() if "error" in l]
    assert len(errors) == 1 and errors[0].startswith(start), err
    # Refused before the run started: no set-up line, no open.
    assert "out_file=" not in err and "in_file=" not in err and "open [" not in err, err


def refused_leaves_all(tmp_path, words, start, out):
    """Refused onto a new output (nothing made), then onto an existing one
    (every file as it was)."""
    before = listing(tmp_path)
    refused(zq(*words), start)
    assert listing(tmp_path) == before
    make(out, 100 * K, seed=32)
    keep = tmp_path / "keep"
    subprocess.run(["cp", "-p", str(out), str(keep)], check=True)
    files = snapshot(tmp_path)
    refused(zq(*words), start)
    assert snapshot(tmp_path) == files
    assert cmp(out, keep)


# ---- query values that mean nothing ----

# (query item, the key the refusal names, why)
NO_SECTOR = "has a value that is no sector size (512, 1024, 2048 or 4096)"
MEANINGLESS = [
    ("sector_size=-5", "sector_size", NO_SECTOR),
    ("sector_size= 5", "sector_size", NO_SECTOR),
    ("sector_size=5&&", "sector_size", NO_SECTOR),
    ("sector_size=520", "sector_size", NO_SECTOR),
    ("connect_timeout=-1", "connect_timeout", "has a negative value"),
    ("read_timeout=-15", "read_timeout", "has a negative value"),
    ("write_timeout=-8", "write_timeout", "has a negative value"),
    ("debug=-1", "debug", "has a negative value"),
    ("wcache_read=-1", "wcache_read", "has a negative value"),
    ("pack_level=-1", "pack_level", "has a negative value"),
    ("sector_off=-1", "sector_off", "has a negative value"),
    ("sector_off=-9223372036854775808", "sector_off", "has a negative value"),
    ("sector_off=18014398509481984", "sector_off",
     "has a value whose byte offset passes 2^63 even at 512 bytes a sector"),
]


@pytest.mark.parametrize("kind", ["out.bin", "out.zqz", "out.vmdk", "out.E01"])
@pytest.mark.parametrize("item,key,why", MEANINGLESS, ids=[m[0] for m in MEANINGLESS])
def test_a_meaningless_value_on_the_output_is_refused_before_it_is_made(tmp_path, src, kind, item, key, why):
    out = tmp_path / kind
    refused_leaves_all(tmp_path, [f"if={src}", f"of={out}?{item}"], f"error: of: query key [{key}] {why}", out)


@pytest.mark.parametrize("item,key,why", MEANINGLESS, ids=[m[0] for m in MEANINGLESS])
def test_a_meaningless_value_on_the_input_is_refused_the_same(tmp_path, src, item, key, why):
    out = tmp_path / "out.bin"
    refused_leaves_all(tmp_path, [f"if={src}?{item}", f"of={out}"], f"error: if: query key [{key}] {why}", out)


# Values at the edges of what is taken: 0 or empty is the reader's default.
TAKEN = ["sector_size=512", "sector_size=4096", "sector_size=0", "sector_size=", "connect_timeout=0",
         "read_timeout=0", "write_timeout=600", "debug=0", "wcache_read=0"]


@pytest.mark.parametrize("item", TAKEN)
def test_values_at_the_edges_still_copy(tmp_path, src, item):
    out = tmp_path / "out.bin"
    r = zq(f"if={src}", f"of={out}?{item}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert cmp(src, out)


# ---- a packing level where nothing packs ----

@pytest.mark.parametrize("name,words", [
    ("out.bin", []),
    ("out.zqz", []),
    ("out.vmdk", ["oflag=file"]),  # a plain file by that name
])
def test_a_packing_level_is_refused_where_nothing_packs(tmp_path, src, name, words):
    out = tmp_path / name
    refused_leaves_all(tmp_path, [f"if={src}", f"of={out}?pack_level=3", *words],
                       "error: of: query key [pack_level] is not read by this device", out)


def test_a_packing_level_on_an_input_is_refused(tmp_path, src):
    img = tmp_path / "img.vmdk"
    assert zq(f"if={src}", f"of={img}").returncode == 0
    out = tmp_path / "out.bin"
    refused_leaves_all(tmp_path, [f"if={img}?pack_level=1", f"of={out}"],
                       "error: if: query key [pack_level] is not read by this device", out)


@pytest.mark.parametrize("level", ["0", "9"])
def test_a_vmdk_takes_its_packing_level(tmp_path, src, level):
    img, back = tmp_path / "out.vmdk", tmp_path / "back.raw"
    r = zq(f"if={src}", f"of={img}?pack_level={level}")
    assert r.returncode == 0, text(r)
    subprocess.run(["qemu-img", "convert", "-f", "vmdk", "-O", "raw", str(img), str(back)], check=True, timeout=120)
    assert cmp(src, back)


# ---- images that take data only where they end ----

IMAGES = ["out.zqz", "out.vmdk", "out.E01"]


@pytest.mark.parametrize("item", ["vol_idx=1", "sector_off=8"])
@pytest.mark.parametrize("kind", IMAGES)
def test_a_volume_window_within_an_image_is_refused(tmp_path, src, kind, item):
    out = tmp_path / kind
    key = item.split("=")[0]
    start = f"error: of: query key [{key}]: the image [{out}?{item}] takes data only where it ends"
    before = listing(tmp_path)
    refused(zq(f"if={src}", f"of={out}?{item}"), start)
    assert listing(tmp_path) == before
    # An image that exists keeps every file it has (side files too).
    assert zq(f"if={src}", f"of={out}").returncode == 0
    files = snapshot(tmp_path)
    for words in ([], ["conv=notrunc"]):
        refused(zq(f"if={src}", f"of={out}?{item}", *words), start)
        assert snapshot(tmp_path) == files


@pytest.mark.parametrize("item", ["vol_idx=1", "sector_off=8"])
def test_a_volume_window_on_an_output_that_does_not_exist_is_refused(tmp_path, src, item):
    out = tmp_path / "new.bin"
    key = item.split("=")[0]
    before = listing(tmp_path)
    refused(zq(f"if={src}", f"of={out}?{item}"),
            f"error: of: query key [{key}]: [{out}?{item}] does not exist")
    assert listing(tmp_path) == before


def test_a_volume_window_on_an_existing_device_still_writes_there(tmp_path, src):
    out, want = tmp_path / "disk.img", tmp_path / "want.img"
    make(out, 2 * M, seed=33)
    subprocess.run(["cp", str(out), str(want)], check=True)
    r = zq(f"if={src}", f"of={out}?sector_off=8", "bs=64k", "count=4")
    assert r.returncode == 0, text(r)
    dd = subprocess.run(["dd", f"if={src}", f"of={want}", "bs=512", "seek=8", "count=512", "conv=notrunc",
                         "status=none"], capture_output=True, timeout=60)
    assert dd.returncode == 0, dd.stderr
    assert cmp(out, want)


@pytest.mark.parametrize("words", [["seek=1"], ["seek=3", "oflag=seek_bytes"], ["seek=1", "conv=notrunc"]])
@pytest.mark.parametrize("kind", IMAGES)
def test_a_seek_point_before_a_new_image_is_refused(tmp_path, src, kind, words):
    out = tmp_path / kind
    seek = words[0]
    before = listing(tmp_path)
    refused(zq(f"if={src}", f"of={out}", "bs=64k", *words),
            f"error: {seek}: the image [{out}] is written from its start on")
    assert listing(tmp_path) == before


def test_a_seek_point_onto_an_image_that_is_kept_is_refused(tmp_path, src):
    # Without conv=notrunc the copy would cut the image at the seek point.
    out = tmp_path / "out.zqz"
    assert zq(f"if={src}", f"of={out}", "bs=64k").returncode == 0
    files = snapshot(tmp_path)
    refused(zq(f"if={src}", f"of={out}", "bs=64k", "seek=2"), f"error: seek=2: the image [{out}]")
    assert snapshot(tmp_path) == files


# (words of the second copy, the word the refusal names, byte it would write at)
INSIDE = [
    (["conv=notrunc"], "conv=notrunc", 0),
    (["seek=3", "conv=notrunc"], "seek=3", 3 * 64 * K),
    (["seek=18", "conv=notrunc"], "seek=18", 18 * 64 * K),  # one block before the end
    (["seek=20", "conv=notrunc"], "seek=20", 20 * 64 * K),  # a gap past the end
    (["seek=4095", "oflag=seek_bytes", "conv=notrunc"], "seek=4095", 4095),
    (["seek=3", "conv=notrunc", "count=0"], "seek=3", 3 * 64 * K),
]


@pytest.mark.parametrize("words,word,at", INSIDE, ids=[" ".join(i[0]) for i in INSIDE])
def test_a_write_inside_an_image_that_is_kept_is_refused_before_it_opens(tmp_path, src, words, word, at):
    out, keep, back = tmp_path / "out.zqz", tmp_path / "keep", tmp_path / "back"
    assert zq(f"if={src}", f"of={out}", "bs=64k").returncode == 0
    subprocess.run(["cp", "-p", str(out), str(keep)], check=True)
    files = snapshot(tmp_path)
    size = os.path.getsize(src)
    refused(zq(f"if={src}", f"of={out}", "bs=64k", *words),
            f"error: {word}: the image [{out}] holds {size} bytes and takes data only where they end, and the "
            f"copy would write at byte {at}")
    # The image, its status times and the folder (no side file) as they were.
    assert snapshot(tmp_path) == files
    assert cmp(out, keep)
    zqz_ref("decode", out, back)
    assert cmp(back, src)


def test_an_image_that_ends_at_the_seek_point_in_bytes_grows_there(tmp_path, src):
    out, back, want = tmp_path / "out.zqz", tmp_path / "back", tmp_path / "want"
    body = open(src, "rb").read()
    assert zq(f"if={src}", f"of={out}", "bs=64k").returncode == 0
    r = zq(f"if={src}", f"of={out}", "bs=64k", f"seek={len(body)}", "oflag=seek_bytes", "conv=notrunc", "count=2")
    assert r.returncode == 0, text(r)
    want.write_bytes(body + body[:128 * K])
    zqz_ref("decode", out, back)
    assert cmp(back, want)
    assert listing(tmp_path) == sorted(["back", "out.zqz", "src.bin", "want"])


def test_an_image_that_ends_at_the_seek_point_grows_there(tmp_path, src):
    out, back, want = tmp_path / "out.zqz", tmp_path / "back", tmp_path / "want"
    body = open(src, "rb").read()
    assert zq(f"if={src}", f"of={out}", "bs=64k").returncode == 0
    blocks = len(body) // (64 * K)
    r = zq(f"if={src}", f"of={out}", "bs=64k", f"seek={blocks}", "conv=notrunc")
    assert r.returncode == 0, text(r)
    want.write_bytes(body + body)
    zqz_ref("decode", out, back)
    assert cmp(back, want)


# ---- direct I/O on a zqz image ----

@pytest.mark.parametrize("name,words,said", [
    ("d1.zqz?flags=direct", [], "error: of: query key [flags]: direct: the image"),
    ("d1.zqz?flags=rw,direct", [], "error: of: query key [flags]: direct: the image"),
    ("d1.zqz", ["oflag=direct"], "error: of: oflag=direct: the image"),
])
def test_direct_io_onto_a_zqz_image_is_refused_before_it_is_made(tmp_path, src, name, words, said):
    before = listing(tmp_path)
    refused(zq(f"if={src}", f"of={tmp_path / name}", *words), said)
    assert listing(tmp_path) == before


@pytest.mark.parametrize("words", [["iflag=direct"], []])
def test_a_zqz_image_still_reads_with_direct_io_and_plain_outputs_write_with_it(tmp_path, src, words):
    img, out = tmp_path / "img.zqz", tmp_path / "out.bin"
    assert zq(f"if={src}", f"of={img}").returncode == 0
    name = f"{img}?flags=direct" if not words else str(img)
    r = zq(f"if={name}", f"of={out}", "oflag=direct", "bs=64k", *words)
    assert r.returncode == 0, text(r)
    assert cmp(src, out)


# ---- a VMDK of an empty disk ----

def test_an_empty_input_makes_no_vmdk_and_says_why(tmp_path):
    empty, out = tmp_path / "empty", tmp_path / "out.vmdk"
    empty.write_bytes(b"")
    r = zq(f"if={empty}", f"of={out}")
    assert r.returncode == 1, text(r)
    errors = [l for l in r.stderr.decode().splitlines() if "error" in l]
    assert errors == [f"error: the input [{empty}] has a size of 0 bytes: the image [{out}] is laid out for its "
                      "disk's size before its first write, and a disk of 0 bytes makes no image that VMDK readers "
                      "open"], text(r)
    assert not out.exists()
    # A stream tells no size at all.
    r = zq(f"of={out}", input=b"")
    assert r.returncode == 1 and b"the disk size is unknown" in r.stderr, text(r)
    assert not out.exists()


@pytest.mark.parametrize("kind", ["out.bin", "out.zqz", "out.E01"])
def test_an_empty_input_still_makes_other_outputs(tmp_path, kind):
    empty, out = tmp_path / "empty", tmp_path / kind
    empty.write_bytes(b"")
    r = zq(f"if={empty}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert out.exists()

"""count, skip, seek and conv=resume of copies between packed devices (a zqz
image and another zqz image or a zqp:// device of the stand-in zqsd server
of tests/support, packer lz4): whether packed records travel or not, every
output holds what GNU dd makes of the raw data with the same words, and the
records lines are dd's. Images are made and read by the independent zqz
writer and reader of tests/lib/libzqz/zqz_ref.py; the packed records an
output received show whether pack transport carried them."""
import os
import random
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "lib", "libzqz"))
import zqz_ref  # noqa: E402
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import gnu_dd, read, records, same, text, zq  # noqa: E402
from dd_e2e import zqz_ref as ref  # noqa: E402

K = 1024
M = K * K
SIZE = 4000000
BLOCK = 512 * K  # the input image's block length
OFF = "pack transport off"


@pytest.fixture(scope="module")
def src(tmp_path_factory):
    """4,000,000 bytes of text and random stretches (some blocks pack well,
    some do not), and their image in blocks of 512 KiB packed by another lz4
    setting than zqdd's own: records that zqdd packed again differ from the
    image's, records carried packed are the image's."""
    d = tmp_path_factory.mktemp("src")
    rnd = random.Random(61)
    words = b"image block record copy count skip seek resume packed transport".split()
    txt = b" ".join(rnd.choice(words) for _ in range(60000))[:256 * K]
    body = b"".join(txt if i % 2 == 0 else rnd.randbytes(256 * K) for i in range(16))[:SIZE]
    raw, img = d / "src.bin", d / "a.zqz"
    raw.write_bytes(body)
    ref("encode", raw, img, "le", BLOCK, 0, 1, "none", 60)
    return raw, img


def ok(*args):
    r = zq(*args)
    assert r.returncode == 0, text(r)
    assert b"Sanitizer" not in r.stderr and b"runtime error" not in r.stderr, text(r)
    return r


def dd_ref(raw, out, words, prefix):
    """GNU dd's copy of the raw data onto the first `prefix` bytes of it."""
    out.write_bytes(read(raw)[:prefix])
    r = gnu_dd(f"if={raw}", f"of={out}", *words)
    assert r.returncode == 0, text(r)
    return r


def image_of(raw, n, block, path):
    """A finished image of the first n bytes, written by zqdd itself in
    blocks of `block` (a partial copy to resume or append to)."""
    part = path.with_suffix(".part")
    part.write_bytes(read(raw)[:n])
    ok(f"if={part}", f"of={path}", f"bs={block}", "disable_pack_transport=1", "status=none")


def decoded(img, tmp):
    out = tmp / (img.name + ".raw")
    ref("decode", img, out)
    return out


def resume_words(words, prefix):
    """dd's words for zqdd's conv=resume over an output of `prefix` bytes."""
    if "conv=resume" not in words:
        return words
    return [w for w in words if w != "conv=resume"] + [
        f"skip={prefix}", f"seek={prefix}", "iflag=skip_bytes", "oflag=seek_bytes", "conv=notrunc"]


def check_counts(r, dd, words):
    assert records(r.stderr) == records(dd.stderr), "%s\n%s\n%s" % (words, text(r), dd.stderr.decode())


def size(word):
    return int(word[:-1]) * {"k": K, "M": M}[word[-1]] if word[-1] in "kM" else int(word)


def first_block(words, prefix):
    """The input image's record where a copy that packed records carry begins."""
    start = prefix
    if "conv=resume" not in words:
        skip = int(next((w[5:] for w in words if w.startswith("skip=")), "0"))
        bs = next(w.split("=")[1] for w in words if w.startswith(("bs=", "ibs=")))
        start = skip * (1 if "iflag=skip_bytes" in words else size(bs))
    assert start % BLOCK == 0
    return start // BLOCK


def carried(r, got, recs, words, prefix, carry):
    """Pack transport is said off exactly when it cannot carry the copy; when
    it does, the output received the input image's own records."""
    assert (OFF in r.stderr.decode()) == (not carry), text(r)
    if carry:
        k = first_block(words, prefix)
        assert got and got == recs[k:k + len(got)], (len(got), k)


# zqdd's words (GNU dd's, but for conv=resume), the bytes the output already
# holds (an image of them, or for append their own copy), whether packed
# records can carry the copy.
IMAGE_CASES = [
    (["bs=1M", "count=2"], 0, True),
    (["bs=256k", "count=1"], 0, False),
    (["bs=256k", "skip=1"], 0, False),
    (["bs=256k", "skip=3", "iflag=skip_bytes"], 0, False),
    (["bs=4k", "skip=128", "count=256"], 0, True),
    (["bs=512k", "skip=524288", "iflag=skip_bytes", "count=3"], 0, True),
    (["bs=1M"], 0, True),
    (["bs=300000", "count=5"], 0, False),
    (["ibs=256k", "obs=1M", "count=4"], 0, True),
    (["ibs=256k", "obs=1M", "count=3"], 0, False),
    (["bs=1M", "skip=2", "seek=2", "conv=notrunc"], 2 * M, True),
    (["bs=1M", "skip=1", "seek=1", "conv=notrunc", "count=1"], 1 * M, True),
    (["bs=1M", "conv=resume"], 1 * M, True),
    (["bs=1M", "conv=resume"], 3 * BLOCK, True),
]


def both_transports(inp, words, dd, want, output):
    """The copy as the run decides its transport, then with
    disable_pack_transport=1; output(mode) prepares an output and gives its
    name and the path of its raw data then. Every output holds dd's bytes,
    every report has dd's records lines. The first run's result."""
    runs = []
    for mode, extra in (("pack", []), ("plain", ["disable_pack_transport=1"])):
        name, raw_path = output(mode)
        r = ok(f"if={inp}", f"of={name}", *words, *extra)
        check_counts(r, dd, words)
        assert same(raw_path(), want), (mode, words)
        runs.append(r)
    return runs[0]


def image_out(tmp_path, raw, prefix, block):
    """An output image that holds the first `prefix` bytes (written in
    blocks of `block`) or nothing, read back by the reference reader."""
    def output(mode):
        out = tmp_path / f"{mode}.zqz"
        if prefix:
            image_of(raw, prefix, block, out)
        return out, lambda: decoded(out, tmp_path)
    return output


@pytest.mark.parametrize("words,prefix,carry", IMAGE_CASES, ids=[" ".join(c[0]) + " @%d" % c[1]
                                                                 for c in IMAGE_CASES])
def test_image_to_image_counts_as_dd(tmp_path, src, words, prefix, carry):
    raw, img = src
    want = tmp_path / "dd.bin"
    dd = dd_ref(raw, want, resume_words(words, prefix), prefix)
    r = both_transports(img, words, dd, want, image_out(tmp_path, raw, prefix, BLOCK))
    got = zqz_ref.packed_of(tmp_path / "pack.zqz")[prefix // BLOCK:]
    carried(r, got, zqz_ref.packed_of(img), words, prefix, carry)


# A resume point inside a block of the output image: the image's blocks
# (700000 bytes) are not the input's, packed records could carry nothing.
def test_resume_onto_an_image_of_other_blocks(tmp_path, src):
    raw, img = src
    want = tmp_path / "dd.bin"
    dd = dd_ref(raw, want, resume_words(["bs=1M", "conv=resume"], 700000), 700000)
    out = tmp_path / "o.zqz"
    image_of(raw, 700000, 700000, out)
    r = ok(f"if={img}", f"of={out}", "bs=1M", "conv=resume")
    check_counts(r, dd, "resume")
    assert same(decoded(out, tmp_path), want)


def url(srv, name, query="pack=lz4"):
    return "zqp://zq:secret@127.0.0.1:%d/%s?%s" % (srv.port, name, query)


def sent(journal):
    """The packed data of the writes among the server's journal entries."""
    return [bytes.fromhex(j["entries"]["data"]) for j in journal if j["cmd"] in (13, 30)]


ZQP_CASES = [
    (["bs=1M", "count=2"], 0, True),
    (["bs=256k", "count=1"], 0, False),
    (["bs=256k", "skip=1"], 0, False),
    (["bs=256k", "skip=2", "count=3"], 0, False),
    (["bs=256k", "skip=2", "count=4"], 0, True),
    (["bs=1M", "skip=3", "iflag=skip_bytes"], 0, False),
    (["bs=256k", "seek=3"], 0, True),
    (["bs=1M", "seek=5", "oflag=seek_bytes"], 0, True),
    (["bs=1M", "conv=resume"], 700000, False),
    (["bs=1M", "conv=resume"], M, True),
]


@pytest.mark.parametrize("words,prefix,carry", ZQP_CASES, ids=[" ".join(c[0]) + " @%d" % c[1]
                                                               for c in ZQP_CASES])
def test_image_to_zqp_counts_as_dd(tmp_path, src, words, prefix, carry):
    raw, img = src
    root = tmp_path / "root"
    root.mkdir()
    want = tmp_path / "dd.bin"
    dd = dd_ref(raw, want, resume_words(words, prefix), prefix)
    with StandIn(root, protocol=2) as srv:
        marks = {}

        def output(mode):
            (root / mode).write_bytes(read(raw)[:prefix])
            marks[mode] = len(srv.journal)
            return url(srv, mode), lambda: root / mode

        r = both_transports(img, words, dd, want, output)
        got = sent(srv.journal[marks["pack"]:marks["plain"]])
    carried(r, got, zqz_ref.packed_of(img), words, prefix, carry)


# The other way: the server's packed reads stored as the records of a new
# image, or of one that a resume finishes; a zqsd device can be read at any
# offset, so every start and end travels packed.
ZQP_IN_CASES = [
    (["bs=1M", "count=2"], 0),
    (["bs=256k", "skip=1", "count=5"], 0),
    (["bs=1M", "skip=3", "iflag=skip_bytes"], 0),
    (["ibs=256k", "obs=1M", "skip=1", "count=7"], 0),
    (["bs=1M", "conv=resume"], 700000),
]


@pytest.mark.parametrize("words,prefix", ZQP_IN_CASES, ids=[" ".join(c[0]) + " @%d" % c[1] for c in ZQP_IN_CASES])
def test_zqp_to_image_counts_as_dd(tmp_path, src, words, prefix):
    raw, _ = src
    root = tmp_path / "root"
    root.mkdir()
    shutil.copy(raw, root / "disk")
    want = tmp_path / "dd.bin"
    dd = dd_ref(raw, want, resume_words(words, prefix), prefix)
    with StandIn(root, protocol=2) as srv:
        r = both_transports(url(srv, "disk"), words, dd, want, image_out(tmp_path, raw, prefix, prefix))
    assert OFF not in r.stderr.decode(), text(r)


# A plain file takes no packed records: nothing is said of pack transport.
def test_image_to_a_file_says_nothing_of_pack_transport(tmp_path, src):
    raw, img = src
    words = ["bs=256k", "skip=1", "count=3"]
    want = tmp_path / "dd.bin"
    dd = dd_ref(raw, want, words, 0)
    r = ok(f"if={img}", f"of={tmp_path / 'out.bin'}", *words)
    check_counts(r, dd, words)
    assert same(tmp_path / "out.bin", want)
    assert "pack transport" not in r.stderr.decode(), text(r)


# Two zqsd devices of one packer: packed blocks of obs travel, and count
# and skip are still in blocks of ibs.
def test_zqp_to_zqp_counts_as_dd(tmp_path, src):
    raw, _ = src
    root = tmp_path / "root"
    root.mkdir()
    shutil.copy(raw, root / "disk")
    words = ["ibs=256k", "obs=1M", "skip=1", "count=3"]
    want = tmp_path / "dd.bin"
    dd = dd_ref(raw, want, words, 0)
    with StandIn(root, protocol=2) as srv:
        r = both_transports(url(srv, "disk"), words, dd, want, lambda mode: (url(srv, mode), lambda: root / mode))
    assert "pack transport" not in r.stderr.decode(), text(r)

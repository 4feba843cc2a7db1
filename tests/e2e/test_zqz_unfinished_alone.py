"""An unfinished zqz image is told by the image alone: whether its writer was
killed, stopped or never got past its first record, and whether its side
file is kept, removed or replaced by another image's, it reads back with the
unfinished line and status 3, and conv=resume from the source finishes it
(the records checked with the independent reader tests/lib/libzqz/zqz_ref.py,
the data with cmp). A finished image reads with status 0."""
import os
import shutil
import signal
import time

import pytest

from test_zqz import MIB, head, make_file, ok, ref, same, zqdd
from test_zqz_unfinished import UNFINISHED, fifo_feed, settled

SIZE = 24 * MIB
BIG = 140 * MIB  # past the first granule (128 MiB): the index has an entry
PART = 300 << 10  # less than a block


def fifo_writer(src, img, fifo, send, sig):
    """zqdd writing img from a FIFO fed the first `send` bytes of src, sent
    sig once the image holds them. After a stop the feeding goes on a MiB at
    a time (the pipe never closes, so the run cannot end as a whole copy)
    until the writer ends: the stop may find part of a block gathered."""
    os.mkfifo(fifo)
    p, feed = fifo_feed(img, fifo)
    try:
        with open(src, "rb") as f:
            feed.write(f.read(send))
            feed.flush()
            if send >= MIB:
                settled(img)
            else:
                # Less than a block: the output is open, its first record
                # waits for the rest of the block.
                for _ in range(1200):
                    if os.path.exists(img):
                        break
                    time.sleep(0.1)
                time.sleep(1)
                assert os.path.getsize(img) == 0
            p.send_signal(sig)
            for _ in range(600):  # 60 s at most
                if p.poll() is not None:
                    break
                if sig != signal.SIGKILL and (chunk := f.read(MIB)):
                    feed.write(chunk)
                    feed.flush()
                time.sleep(0.1)
        feed.close()
    except BrokenPipeError:
        pass
    p.wait(timeout=120)
    assert p.returncode == (-signal.SIGKILL if sig == signal.SIGKILL else 8), p.stderr.read()


# How the writer left the image: (source size, bytes fed before the
# signal, the signal); None: a file of 0 bytes made by hand, no writer at
# all. The images past the first granule need the index of the records
# before the resume point, which the side file held.
WRITES = {
    "killed_before_first_record": (SIZE, PART, signal.SIGKILL),
    "killed_mid": (SIZE, 9 * MIB, signal.SIGKILL),
    "killed_after_last_record": (SIZE, SIZE, signal.SIGKILL),
    "killed_past_granule": (BIG, 136 * MIB, signal.SIGKILL),
    "stopped_before_first_record": (SIZE, PART, signal.SIGINT),
    "stopped_mid": (SIZE, 9 * MIB, signal.SIGINT),
    "stopped_past_granule": (BIG, 136 * MIB, signal.SIGINT),
    "zero_bytes": None,
}
# The images past the first granule take long to write and read: their
# kept side file is the case of test_zqz_unfinished.py.
CASES = [(w, side) for w in WRITES for side in ("kept", "removed", "foreign")
         if not (w.endswith("past_granule") and side == "kept")]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Per write, the source and the image and side file its writer left
    (made once, copied for each case)."""
    root = tmp_path_factory.mktemp("unfinished")
    sources, cache = {}, {}

    def get(write):
        size = WRITES[write][0] if WRITES[write] else SIZE
        if size not in sources:
            sources[size] = root / f"src{size}"
            make_file(sources[size], size, "sparse")
        if write not in cache:
            img = root / f"{write}.zqz"
            if WRITES[write] is None:
                img.write_bytes(b"")
            else:
                fifo_writer(sources[size], img, root / f"{write}.fifo", *WRITES[write][1:])
            cache[write] = img
        return sources[size], size, cache[write]

    return get


def place_side(img, side):
    """The side file as the case wants it: kept as the writer left it,
    removed, or one of another image (its own identity and an entry)."""
    path = f"{img}_off"
    if side == "removed" and os.path.exists(path):
        os.remove(path)
    elif side == "foreign":
        with open(path, "wb") as f:
            f.write(os.urandom(16) + (64).to_bytes(8, "little"))
    return open(path, "rb").read() if os.path.exists(path) else None


@pytest.mark.parametrize("write,side", CASES)
def test_unfinished_image_is_told_and_resumed(tmp_path, made, write, side):
    src, size, left = made(write)
    img, back, out = tmp_path / "o.zqz", tmp_path / "back", tmp_path / "out"
    shutil.copy(left, img)
    if os.path.exists(f"{left}_off"):
        shutil.copy(f"{left}_off", f"{img}_off")
    foreign = place_side(img, side)

    r = zqdd(f"if={img}", f"of={back}", "bs=1M")
    assert r.returncode == 3, r.stderr
    assert sum(UNFINISHED in line for line in r.stderr.splitlines()) == 1, r.stderr
    held = os.path.getsize(back)
    assert held < size or write == "killed_after_last_record"
    with open(src, "rb") as f:
        assert back.read_bytes() == f.read(held), "the data the image holds reads back"

    r = ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert UNFINISHED not in r.stderr, r.stderr
    assert ref("decode", img, out) == f"records {size // MIB} table {size // (128 * MIB)}\n"
    assert same(src, out)
    assert head(img)["writing"] == 0 and head(img)["length"] == size
    # A file of 0 bytes has no identity yet: its writer takes the side
    # file's path as its own.
    if side == "foreign" and os.path.getsize(left) > 0:
        assert open(f"{img}_off", "rb").read() == foreign, "another image's side file is left as it was"
    else:
        assert not os.path.exists(f"{img}_off")
    r = ok(f"if={img}", f"of={back}", "bs=1M")
    assert UNFINISHED not in r.stderr, r.stderr
    assert same(src, back)


# Finished images read with status 0, whatever their size: an empty disk is
# a header alone, a disk inside the first granule has no offset table.
@pytest.mark.parametrize("size", [0, 5 * MIB + 7, 130 * MIB])
def test_finished_image_reads_whole(tmp_path, size):
    src, img, back = tmp_path / "src", tmp_path / "f.zqz", tmp_path / "back"
    make_file(src, size, "sparse")
    ok(f"if={src}", f"of={img}", "bs=1M")
    assert os.path.getsize(img) >= 64 and head(img)["writing"] == 0
    assert not os.path.exists(f"{img}_off")
    r = ok(f"if={img}", f"of={back}", "bs=1M")
    assert UNFINISHED not in r.stderr, r.stderr
    assert same(src, back)

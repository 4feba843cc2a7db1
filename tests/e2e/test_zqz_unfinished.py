"""zqz images whose writer did not finish them: read back they say so and do
not end 0, conv=resume finishes them whatever moment their writer stopped
at, and a side file that is not the image's own is never taken or lost.
Images are checked with the independent reader tests/lib/libzqz/zqz_ref.py,
data with md5 (hashlib) and cmp."""
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time

import pytest

from dd_e2e import ZQDD, fault_env
from test_zqz import MIB, env, head, make_file, ok, ref, same, zqdd

UNFINISHED = "is an unfinished image"


def md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def settled(img, limit_s=120):
    """Waits until the image stops growing (bounded): the writer waits for input."""
    last, still = -1, 0
    for _ in range(int(limit_s / 0.1)):
        size = os.path.getsize(img) if os.path.exists(img) else -1
        still = still + 1 if size == last and size > 0 else 0
        if still >= 10:
            return
        last = size
        time.sleep(0.1)
    raise AssertionError("the writer never settled")


def fifo_feed(img, fifo):
    """A writer of img reading the FIFO fifo, and the FIFO's writing end."""
    p = subprocess.Popen([ZQDD, f"if={fifo}", f"of={img}", "bs=1M"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env())
    for _ in range(1200):  # the reader's open, bounded: 120 s
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            assert p.poll() is None, p.stderr.read()
            time.sleep(0.1)
    os.set_blocking(fd, True)
    return p, os.fdopen(fd, "wb")


def piped_writer(src, img, send, sig, fifo=None):
    """A writer fed `send` bytes of src through a FIFO that stays open, killed
    by sig once it has written all it got."""
    p, feed = fifo_feed(img, fifo)
    with open(src, "rb") as f:
        feed.write(f.read(send))
    feed.flush()
    settled(img)
    p.send_signal(sig)
    p.wait(timeout=120)
    feed.close()
    return p


def stop_write(tmp_path, src, img):
    """SIGTERM to a writer fed through a slow pipe, mid-copy: the feeding
    goes on (slowly, and the pipe is never closed) until the writer ends, so
    the stop finds it copying, never at the input's end."""
    p = subprocess.Popen([ZQDD, f"of={img}", "bs=1M"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env())
    fed, done = [0], threading.Event()

    def feeder():
        try:
            with open(src, "rb") as f:
                while chunk := f.read(MIB):
                    p.stdin.write(chunk)
                    p.stdin.flush()
                    fed[0] += len(chunk)
                    if fed[0] >= 130 * MIB:
                        time.sleep(0.2)
            done.wait(300)
            p.stdin.close()
        except (BrokenPipeError, ValueError, OSError):
            pass

    t = threading.Thread(target=feeder)
    t.start()
    try:
        for _ in range(3000):  # 300 s at most
            if fed[0] >= 130 * MIB or p.poll() is not None:
                break
            time.sleep(0.1)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=120)
    finally:
        done.set()
        t.join(timeout=60)
    assert p.returncode == 8, p.stderr.read()


def fill_disk(tmp_path, src, img):
    img.write_bytes(b"")
    r = zqdd(f"if={src}", f"of={img}", "bs=1M", extra_env=fault_env(img, short_write=3 * MIB + 12345))
    assert r.returncode != 0, r.stderr
    assert "No space left on device" in r.stderr, r.stderr


def read_unfinished(img, back):
    r = zqdd(f"if={img}", f"of={back}", "bs=1M")
    assert r.returncode == 3, r.stderr
    assert sum(UNFINISHED in line for line in r.stderr.splitlines()) == 1, r.stderr
    return r


# A stop (SIGTERM while the input pipe waits) and a full disk leave the image
# and its side file: read back they give the data they hold, say they are
# unfinished on a line of their own and end with status 3; conv=resume from
# the source then finishes the image, which reads back whole and says
# nothing more.
@pytest.mark.parametrize("size,kind,stop", [
    (136 * MIB, "sparse", stop_write),  # beyond the first granule: the side file has an entry
    (10 * MIB, "mixed", fill_disk),
])
def test_unfinished_image_says_so_and_resumes(tmp_path, size, kind, stop):
    src, img, back, out = tmp_path / "src", tmp_path / "o.zqz", tmp_path / "back", tmp_path / "out"
    make_file(src, size, kind)
    stop(tmp_path, src, img)
    assert os.path.exists(f"{img}_off")
    read_unfinished(img, back)
    held = os.path.getsize(back)
    assert 0 < held < size and held % MIB == 0
    with open(src, "rb") as f:
        assert back.read_bytes() == f.read(held), "the data the image holds reads back"
    # A digest of the image, too, is no success.
    r = zqdd(f"if={img}", "hash_mode=md5")
    assert r.returncode == 3 and UNFINISHED in r.stderr, r.stderr

    r = ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert UNFINISHED not in r.stderr, r.stderr
    assert not os.path.exists(f"{img}_off")
    assert ref("decode", img, out).startswith(f"records {size // MIB} ")
    assert md5(out) == md5(src)
    r = ok(f"if={img}", f"of={back}", "bs=1M")
    assert UNFINISHED not in r.stderr, r.stderr
    assert md5(back) == md5(src)


# A writer killed after its last record, its input still open, wrote all the
# data but neither the length in its header nor the offset table: the resume
# has nothing to copy and finishes the image.
def test_writer_killed_after_its_last_record(tmp_path):
    src, img, out, fifo = tmp_path / "src", tmp_path / "k.zqz", tmp_path / "out", tmp_path / "in.fifo"
    size = 136 * MIB
    make_file(src, size, "sparse")
    os.mkfifo(fifo)
    p = piped_writer(src, img, size, signal.SIGKILL, fifo=fifo)
    assert p.returncode == -signal.SIGKILL
    assert head(img)["table"] == 0 and os.path.exists(f"{img}_off")

    r = ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert "finishing it" in r.stderr, r.stderr
    assert not os.path.exists(f"{img}_off")
    assert ref("decode", img, out) == "records 136 table 1\n"
    assert same(src, out)
    assert head(img)["length"] == size
    r = ok(f"if={img}", f"of={out}", "bs=1M")
    assert UNFINISHED not in r.stderr and same(src, out)
    # Finished, it is whole: nothing is left to copy or to finish.
    r = zqdd(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert r.returncode == 7 and "no data to copy" in r.stderr, r.stderr


# A block length the new image cannot take is refused before the output is
# created or emptied, naming the word that set it.
@pytest.mark.parametrize("words,named", [
    (["bs=128M"], "bs=134217728"),
    (["ibs=1M", "obs=128M"], "obs=134217728"),
    (["bs=128M", "conv=resume"], None),  # an existing image keeps its own block length
])
@pytest.mark.parametrize("existing", [True, False])
def test_block_length_an_image_cannot_take(tmp_path, words, named, existing):
    src, img, keep = tmp_path / "r5m", tmp_path / "keep.zqz", tmp_path / "a.zqz"
    make_file(src, 5 * MIB, "mixed")
    ok(f"if={src}", f"of={keep}", "bs=1M", "count=2")
    if existing:
        shutil.copy(keep, img)
    before = img.read_bytes() if existing else None
    r = zqdd(f"if={src}", f"of={img}", *words)
    if named is None and existing:
        assert r.returncode == 0, r.stderr
        assert head(img)["block"] == MIB and md5(img) != md5(keep)
        return
    assert r.returncode == 1, r.stderr
    assert (named or "bs=134217728") in r.stderr and "at most 134217727 bytes" in r.stderr, r.stderr
    assert "bd_set_best_pack_mode" not in r.stderr and "():" not in r.stderr, r.stderr
    if existing:
        assert img.read_bytes() == before, "the existing image is left byte for byte"
    else:
        assert not os.path.exists(img), "no output is created"


def as_user_of_a_readonly_folder(*args):
    """zqdd as a user whom a folder's modes bind (root without the
    capability that overrides them)."""
    pre = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"] if os.geteuid() == 0 else []
    return subprocess.run([*pre, ZQDD, *map(str, args)], capture_output=True, text=True, timeout=180, env=env())


# The finish of an image in a folder that is read-only cannot remove its side
# file: it says so, empties the side file (which then counts as none) and
# the finished image reads back whole.
def test_side_file_in_a_readonly_folder(tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    src, img, back = tmp_path / "src", folder / "o.zqz", tmp_path / "back"
    make_file(src, 10 * MIB, "mixed")
    fill_disk(tmp_path, src, img)
    folder.chmod(stat.S_IRUSR | stat.S_IXUSR | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    try:
        r = as_user_of_a_readonly_folder(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    finally:
        folder.chmod(0o755)
    assert r.returncode == 0, r.stderr
    assert f"side file {img}_off could not be removed (Permission denied)" in r.stderr, r.stderr
    assert re.search(r"^warning: finishing \[%s\]: the image is finished, but its side file " % re.escape(str(img)),
                     r.stderr, re.M), r.stderr
    assert os.path.getsize(f"{img}_off") == 0
    r = ok(f"if={img}", f"of={back}", "bs=1M")
    assert UNFINISHED not in r.stderr, r.stderr
    assert md5(back) == md5(src)


# A side file that belongs to another image is left as it is: reading
# ignores it, and the resume keeps the image's index in memory and finishes
# the image.
def test_side_file_of_another_image(tmp_path):
    src, a, b, back = tmp_path / "src", tmp_path / "a.zqz", tmp_path / "b.zqz", tmp_path / "back"
    make_file(src, 10 * MIB, "mixed")
    fill_disk(tmp_path, src, a)
    fill_disk(tmp_path, src, b)
    shutil.copy(f"{b}_off", f"{a}_off")
    side = open(f"{a}_off", "rb").read()
    r = read_unfinished(a, back)
    assert back.read_bytes() == open(src, "rb").read(os.path.getsize(back))
    r = ok(f"if={src}", f"of={a}", "bs=1M", "conv=resume")
    assert "missing" not in r.stderr and "side file" not in r.stderr, r.stderr
    assert open(f"{a}_off", "rb").read() == side
    r = ok(f"if={a}", f"of={back}", "bs=1M")
    assert UNFINISHED not in r.stderr and md5(back) == md5(src), r.stderr

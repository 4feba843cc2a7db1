"""A stream copied onto a disk of fixed size (a loop device), run beside
GNU dd on a second loop device of the same content and compared with cmp:
a stream that ends within its count or within the disk is whole (status 0,
as dd), one with more than the disk takes fails (as dd fails when the disk
is full). And a disk's own logical sector size is the one the set-up line
shows."""
import os
import re
import subprocess
import threading

import pytest

from dd_e2e import ZQDD, _env, data, loop_device, make, read, same, sparse, text, zq

K = 4096
DISK = 4 << 20  # 1024 blocks of 4 KiB
M = 1 << 20


def _feed_fifo(fifo, payload):
    """Writes payload into the FIFO in pieces of 4 KiB (each one whole in a
    pipe read), then closes it; the reader may leave early."""
    def run():
        try:
            fd = os.open(fifo, os.O_WRONLY)
        except OSError:
            return
        try:
            for at in range(0, len(payload), K):
                os.write(fd, payload[at:at + K])
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)
    t = threading.Thread(target=run)
    t.start()
    return t


def _copy(tool, feed, payload, dev, words, tmp_path):
    """One run of zqdd or dd onto dev. feed: "zero" reads /dev/zero, "pipe"
    standard input fed by a pipe (python writes it in pieces of 4 KiB),
    "fifo" a named FIFO fed the same way."""
    argv = [ZQDD if tool == "zq" else "dd", f"of={dev}", *words]
    if feed == "zero":
        return subprocess.run(argv + ["if=/dev/zero"], stdin=subprocess.DEVNULL, capture_output=True,
                              env=_env(None), timeout=120)
    if feed == "pipe":
        return subprocess.run(argv, input=payload, capture_output=True, env=_env(None), timeout=120)
    fifo = tmp_path / ("fifo." + tool)
    os.mkfifo(fifo)
    t = _feed_fifo(fifo, payload)
    try:
        return subprocess.run(argv + [f"if={fifo}"], stdin=subprocess.DEVNULL, capture_output=True,
                              env=_env(None), timeout=120)
    finally:
        if t.is_alive():
            # A run that never opened the FIFO leaves its writer waiting.
            try:
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        t.join(timeout=60)
        assert not t.is_alive()


# (feed, input bytes, words, whole): the stream is whole (status 0) or has
# more than the disk takes.
CASES = {
    "zero-count-exact": ("zero", 0, ["bs=1M", "count=4"], True),
    "zero-count-short": ("zero", 0, ["bs=1M", "count=3"], True),
    "zero-count-long": ("zero", 0, ["bs=1M", "count=5"], False),
    "zero-count-exact-after-seek": ("zero", 0, ["bs=1M", "count=3", "seek=1"], True),
    "zero-no-count": ("zero", 0, ["bs=1M"], False),
    "pipe-count-within": ("pipe", 2 * K, ["bs=4096", "count=1"], True),
    "pipe-count-exact": ("pipe", DISK + K, ["bs=4096", "count=1024"], True),
    "pipe-count-long": ("pipe", DISK + K, ["bs=4096", "count=1025"], False),
    "pipe-ends-within-count": ("pipe", 3 * M, ["bs=4096", "count=2048"], True),
    "pipe-exact": ("pipe", DISK, ["bs=4096"], True),
    "pipe-short": ("pipe", DISK - 3 * K, ["bs=64k"], True),
    "pipe-long": ("pipe", DISK + 1, ["bs=4096"], False),
    "fifo-count-exact": ("fifo", DISK + K, ["bs=4096", "count=1024"], True),
    "fifo-ends-within-count": ("fifo", 3 * M, ["bs=4096", "count=2048"], True),
    "fifo-exact": ("fifo", DISK, ["bs=4096"], True),
    "fifo-long": ("fifo", DISK + K, ["bs=4096"], False),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_stream_onto_a_disk_ends_as_dd_ends(tmp_path, case):
    feed, size, words, whole = CASES[case]
    payload = data(size, seed=11)
    backing = {tool: tmp_path / ("disk." + tool) for tool in ("zq", "dd")}
    for path in backing.values():
        make(path, DISK, seed=12)
    with loop_device(backing["zq"]) as dz, loop_device(backing["dd"]) as dd_dev:
        runs = {"zq": _copy("zq", feed, payload, dz, words, tmp_path),
                "dd": _copy("dd", feed, payload, dd_dev, words, tmp_path)}
        assert same(dz, dd_dev)
    r, ref = runs["zq"], runs["dd"]
    assert (ref.returncode == 0) == whole, ref.stderr
    if whole:
        assert r.returncode == 0, text(r)
        assert "error" not in r.stderr.decode(errors="replace"), text(r)
    else:
        assert r.returncode == 1, text(r)
        assert b"error: the input does not fit" in r.stderr, text(r)


def _sector_line(stderr, word):
    m = re.search(r"^%s type=\[[^\]]*\] size: \d+ \([^)]*\) offset: \d+ sector_size: (\d+) " % word,
                  stderr.decode(errors="replace"), re.M)
    assert m, stderr
    return int(m.group(1))


@pytest.mark.parametrize("sector", [512, 4096])
def test_the_set_up_line_shows_the_disks_own_sector_size(tmp_path, sector):
    backing, out = tmp_path / "disk", tmp_path / "out"
    make(backing, DISK, seed=13)
    with loop_device(backing, sector) as dev:
        kernel = int(subprocess.run(["blockdev", "--getss", dev], capture_output=True, text=True,
                                    check=True).stdout)
        assert kernel == sector
        r = zq(f"if={dev}", f"of={out}", "bs=64k")
        assert r.returncode == 0, text(r)
        assert _sector_line(r.stderr, "in") == kernel
        assert same(out, dev)
        w = zq(f"if={out}", f"of={dev}", "bs=64k", "conv=notrunc")
        assert w.returncode == 0, text(w)
        assert _sector_line(w.stderr, "out") == kernel
        # A name that says its sector size keeps it.
        k = zq(f"if={dev}?sector_size=512", "of=/dev/null", "bs=64k")
        assert k.returncode == 0, text(k)
        assert _sector_line(k.stderr, "in") == 512
    assert read(out) == read(backing)


def test_a_file_keeps_sector_size_512(tmp_path):
    src = tmp_path / "src"
    sparse(src, M)
    r = zq(f"if={src}", "of=/dev/null")
    assert r.returncode == 0, text(r)
    assert _sector_line(r.stderr, "in") == 512

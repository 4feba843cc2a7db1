"""Write caches and what they stand on, beside GNU dd. A stream (a FIFO, a
pipe, standard input from a pipe) tells its size only at its end: a write
cache over it is refused before anything is made, where dd and a plain
zqdd copy the stream whole. A write through a cache that passes the
device's end fails at once with status 1, as on a disk, and a cache and
project that the failed run made and never wrote are removed."""
import errno
import os
import subprocess
import threading
import time

import pytest

from dd_e2e import ZQDD, _env, data, gnu_dd, loop_device, make, read, text, zq

K = 1024


class _Feeder:
    """Writes payload into the FIFO once a reader opens it. The open is
    tried without blocking, so the thread ends with the test even when no
    reader ever comes (a run refused before it opens the FIFO)."""

    def __init__(self, fifo, payload):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(fifo, payload))
        self.thread.start()

    def _run(self, fifo, payload):
        while not self.stop.is_set():
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
                time.sleep(0.01)
                continue
            os.set_blocking(fd, True)
            try:
                os.write(fd, payload)
            except BrokenPipeError:
                pass  # the reader left: the test judges what it got
            finally:
                os.close(fd)
            return

    def end(self):
        self.stop.set()
        self.thread.join(timeout=60)
        assert not self.thread.is_alive()


def _fed(fifo, payload, run):
    f = _Feeder(fifo, payload)
    try:
        return run()
    finally:
        f.end()


def _made(tmp_path):
    return sorted(p for p in os.listdir(tmp_path) if p.endswith((".cache", ".zqi")))


@pytest.mark.parametrize("cache", ["c.cache", "memory"])
def test_a_cache_over_a_fifo_is_refused_where_dd_copies_it(tmp_path, cache):
    fifo = tmp_path / "f"
    os.mkfifo(fifo)
    payload = data(64 * K, seed=3)
    wc = str(tmp_path / cache) if cache != "memory" else cache
    r = _fed(fifo, payload, lambda: zq(f"if={fifo}?wcache={wc}", f"of={tmp_path / 'o.zq'}", timeout=60))
    err = r.stderr.decode(errors="replace")
    assert r.returncode != 0, text(r)
    assert "error:" in err and "wcache" in err and "size" in err, err
    assert _made(tmp_path) == [] and not (tmp_path / "o.zq").exists(), os.listdir(tmp_path)
    # The stream itself is copied whole, by dd and by a plain zqdd.
    for tool, out in ((gnu_dd, "o.dd"), (zq, "o.plain")):
        r = _fed(fifo, payload, lambda: tool(f"if={fifo}", f"of={tmp_path / out}", timeout=60))
        assert r.returncode == 0, text(r)
        assert read(tmp_path / out) == payload


def test_a_cache_over_standard_input_from_a_pipe_is_refused(tmp_path):
    payload = data(64 * K, seed=4)
    cache = tmp_path / "c.cache"
    for name in ("/dev/stdin", "/dev/fd/0"):
        r = zq(f"if={name}?wcache={cache}", f"of={tmp_path / 'o'}", input=payload)
        err = r.stderr.decode(errors="replace")
        assert r.returncode != 0, text(r)
        assert "error:" in err and "wcache" in err, err
        assert _made(tmp_path) == [], os.listdir(tmp_path)
    r = gnu_dd("if=/dev/stdin", f"of={tmp_path / 'o.dd'}", input=payload)
    assert r.returncode == 0 and read(tmp_path / "o.dd") == payload


def test_a_cache_over_standard_input_from_a_file_sees_the_whole_file(tmp_path):
    """Named, standard input is the file itself, of known size: the view
    holds all of it, as dd reads it."""
    src = tmp_path / "s.bin"
    payload = make(src, 64 * K + 512, seed=5)
    with open(src, "rb") as f:
        f.read(100)  # a command before it read some
        r = subprocess.run([ZQDD, f"if=/dev/stdin?wcache={tmp_path / 'c.cache'}", f"of={tmp_path / 'o'}"],
                           stdin=f, capture_output=True, env=_env(None), timeout=120)
    assert r.returncode == 0, text(r)
    assert read(tmp_path / "o") == payload


def _tgt(tmp_path, size=524):
    t = tmp_path / "tgt.bin"
    return t, make(t, size, seed=9)


# How the run meets the end, and what it wrote into the cache by then.
ENDS = {
    "pipe-sync": (["conv=notrunc,sync"], 5120, True),  # the padded second block crosses the end
    "pipe-short": (["conv=notrunc"], 700, True),  # the last write ends inside a sector
    "pipe-tiny": (["conv=notrunc"], 10, False),  # so does the first
    "file": (["conv=notrunc,sync"], 5120, False),  # refused at open: it cannot fit
}


@pytest.mark.parametrize("how", list(ENDS))
def test_a_write_past_the_end_of_a_cached_device_fails_at_once(tmp_path, how):
    tgt, before = _tgt(tmp_path)
    words, size, wrote = ENDS[how]
    words = [f"of={tgt}?wcache={tmp_path / 'c.cache'}", "bs=512", *words]
    if how == "file":
        src = tmp_path / "ten.bin"
        make(src, size, seed=1)
        r = zq(f"if={src}", *words)
    else:
        r = zq(*words, input=data(size, seed=1))
    err = r.stderr.decode(errors="replace")
    # Status 1, as the README gives a local write error; no try again.
    assert r.returncode == 1, text(r)
    assert "retry" not in err, err
    assert read(tgt) == before
    # Made and never written, the cache and its project go; holding the
    # sectors written before, they stay.
    assert _made(tmp_path) == (["c.cache", "c.zqi"] if wrote else []), os.listdir(tmp_path)


def test_a_failed_run_keeps_a_cache_it_found(tmp_path):
    tgt, _ = _tgt(tmp_path, 4096)
    cache = tmp_path / "c.cache"
    r = zq(f"of={tgt}?wcache={cache}", "bs=512", "conv=notrunc", input=data(512, seed=2))
    assert r.returncode == 0, text(r)
    kept = {p: read(tmp_path / p) for p in ("c.cache", "c.zqi")}
    r = zq(f"of={tgt}?wcache={cache}", "bs=512", "conv=notrunc", input=data(100, seed=3))
    assert r.returncode == 1, text(r)
    assert {p: read(tmp_path / p) for p in ("c.cache", "c.zqi")} == kept


def test_a_stream_past_the_end_of_a_disk_fails_as_dd_fails(tmp_path):
    """dd onto a disk that ends: status 1 at once. A write cache over a
    device that ends there too ends the same way."""
    backing, tgt = tmp_path / "disk", tmp_path / "tgt"
    make(backing, 4096, seed=6)
    make(tgt, 4096 + 12, seed=6)
    payload = data(5120, seed=7)
    with loop_device(backing) as dev:
        d = gnu_dd(f"of={dev}", "bs=512", "conv=notrunc,sync", input=payload)
    z = zq(f"of={tgt}?wcache={tmp_path / 'c.cache'}", "bs=512", "conv=notrunc,sync", input=payload)
    assert d.returncode == 1, d.stderr
    assert z.returncode == 1, text(z)
    assert "retry" not in z.stderr.decode(errors="replace")
    assert read(backing) == payload[:4096]

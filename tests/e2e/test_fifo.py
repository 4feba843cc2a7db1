"""Named FIFOs as input and output, checked against GNU dd on the same setup:
a writer or reader thread at the other end, the result compared with cmp."""
import os
import subprocess
import threading

import pytest

from dd_e2e import data, gnu_dd, make, read, text, zq

K = 1024
M = 1024 * 1024


def _feed(fifo, payload):
    """A thread that writes payload into the FIFO and closes it."""
    def run():
        try:
            with open(fifo, "wb") as f:  # waits for the reader
                f.write(payload)
        except BrokenPipeError:
            pass  # the reader left early: the test fails on what it got
    t = threading.Thread(target=run)
    t.start()
    return t


def _drain(fifo, got):
    """A thread that reads the FIFO to its end into got[0]."""
    def run():
        with open(fifo, "rb") as f:  # waits for the writer
            got.append(f.read())
    t = threading.Thread(target=run)
    t.start()
    return t


def _cmp(a, b):
    r = subprocess.run(["cmp", str(a), str(b)], capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr


def _run_fed(tool, fifo, payload, *args):
    t = _feed(fifo, payload)
    try:
        return tool(f"if={fifo}", *args, timeout=60)
    finally:
        t.join(timeout=60)
        assert not t.is_alive()


@pytest.mark.parametrize("size, bs", [(3 * M + 123, "64k"), (100_000, "2M"), (0, "64k")])
def test_fifo_input_copies_like_dd(tmp_path, size, bs):
    fifo, want = tmp_path / "p", tmp_path / "want"
    os.mkfifo(fifo)
    payload = data(size, seed=7)
    want.write_bytes(payload)
    outs = {}
    for name, tool in (("zq", zq), ("dd", gnu_dd)):
        outs[name] = tmp_path / ("out." + name)
        r = _run_fed(tool, fifo, payload, f"of={outs[name]}", f"bs={bs}")
        assert r.returncode == 0, text(r)
    _cmp(outs["zq"], want)
    _cmp(outs["zq"], outs["dd"])


def test_fifo_output_reaches_its_reader_like_dd(tmp_path):
    fifo, src = tmp_path / "p", tmp_path / "in"
    os.mkfifo(fifo)
    payload = make(src, 3 * M + 77, seed=8)
    got = {}
    for name, tool in (("zq", zq), ("dd", gnu_dd)):
        seen = []
        t = _drain(fifo, seen)
        try:
            r = tool(f"if={src}", f"of={fifo}", "bs=256k", timeout=60)
        finally:
            t.join(timeout=60)
            assert not t.is_alive()
        assert r.returncode == 0, text(r)
        got[name] = tmp_path / ("got." + name)
        got[name].write_bytes(seen[0])
    _cmp(got["zq"], src)
    _cmp(got["zq"], got["dd"])
    assert read(got["zq"]) == payload


def test_skip_on_a_fifo_reads_past_the_skipped_bytes(tmp_path):
    fifo = tmp_path / "p"
    os.mkfifo(fifo)
    payload = data(300_000, seed=9)
    out, ref, want = tmp_path / "out", tmp_path / "ref", tmp_path / "want"
    want.write_bytes(payload[3000:])
    r = _run_fed(zq, fifo, payload, f"of={out}", "bs=1000", "skip=3")
    assert r.returncode == 0, text(r)
    # dd skips whole reads of a pipe; full blocks make its skip exact.
    r = _run_fed(gnu_dd, fifo, payload, f"of={ref}", "bs=1000", "skip=3", "iflag=fullblock")
    assert r.returncode == 0, text(r)
    _cmp(out, want)
    _cmp(out, ref)


def test_skip_past_the_end_of_a_fifo_is_status_7(tmp_path):
    fifo, out = tmp_path / "p", tmp_path / "out"
    os.mkfifo(fifo)
    r = _run_fed(zq, fifo, data(2500, seed=3), f"of={out}", "bs=1000", "skip=3")
    assert r.returncode == 7, text(r)
    assert f"error: skip=3: the input [{fifo}] ended after 2500 bytes, before offset 3000\n".encode() in r.stderr, \
        text(r)

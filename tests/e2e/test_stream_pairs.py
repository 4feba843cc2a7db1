"""Diff and sync against an input of unknown size (a pipe, a FIFO): refused
before the output is touched, where a sync used to cut the output to 0 bytes
and a diff to compare nothing."""
import os
import subprocess
import threading

import pytest

from dd_e2e import data, text, zq

WORDS = [["sync_mode=1"], ["diff_mode=byte"], ["diff_mode=bin"]]


@pytest.mark.parametrize("words", WORDS)
@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_stream_input_is_refused_and_the_output_kept(tmp_path, words, kind):
    src = data(3 * 1024 * 1024 + 77, seed=21)
    tgt = tmp_path / "tgt"
    old = data(2 * 1024 * 1024, seed=22)
    tgt.write_bytes(old)
    if kind == "pipe":
        r = zq(f"of={tgt}", *words, input=src)
    else:
        fifo = tmp_path / "in.fifo"
        os.mkfifo(fifo)

        def feed():
            # Opens for writing until the reader opens; a reader that never
            # comes leaves the write end to the timeout below.
            try:
                fd = os.open(fifo, os.O_WRONLY)
                with os.fdopen(fd, "wb") as f:
                    f.write(src)
            except (BrokenPipeError, OSError):
                pass

        t = threading.Thread(target=feed, daemon=True)
        t.start()
        r = zq(f"if={fifo}", f"of={tgt}", *words)
        if t.is_alive():
            # Unblock the writer if zqdd never opened the FIFO.
            try:
                os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        t.join(10)
    assert r.returncode == 1, text(r)
    assert b"stream of unknown size" in r.stderr, text(r)
    assert tgt.read_bytes() == old


def test_sync_from_a_file_still_cuts_to_the_input(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(data(3 * 1024 * 1024 + 77, seed=21))
    tgt = tmp_path / "tgt"
    tgt.write_bytes(data(5 * 1024 * 1024, seed=23))
    r = zq(f"if={src}", f"of={tgt}", "sync_mode=1")
    assert r.returncode == 0, text(r)
    assert subprocess.run(["cmp", str(src), str(tgt)]).returncode == 0

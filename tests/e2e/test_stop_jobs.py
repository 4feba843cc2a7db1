"""A stop (Ctrl-C) ends a hash, byte-count or clear run within about one
block's work, as it ends a copy, though one step of those runs spans many
blocks (bs x bs_count, here the whole input at once): status 8, the final
report, and the report counts only what was done. A job a zqsd server works
on for the run ends as soon as the stop comes, while the server still holds
its answer."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import ZQDD, _env, bytes_line, make  # noqa: E402
from dd_e2e import sparse as sparse_file  # noqa: E402

M = 1 << 20
G = 1 << 30
# Sparse: nothing to write, a few minutes of hashing for a sanitizer build.
SIZE = 4 * G
# From the stop to the end: one block of a sanitizer build on a busy
# machine, where the whole input takes minutes.
BOUND = 30
# The server holds the step's answer far longer than the bound.
HOLD = 120

# (words, the bytes of one step): each step spans many blocks, up to the
# 2 GiB a step can be.
LOCAL_CASES = {
    "hash-3-streaming-32M": (["hash_mode=md5,sha256,sha512", "bs=32M"], 32 * 32 * M),
    "hash-per-block-pool": (["hash_mode=pmd5,psha1,pxxh3", "bs=32M", "bs_count=63"], 63 * 32 * M),
    "hash-2M-blocks": (["hash_mode=sha1,sm3", "bs_count=512"], 512 * 2 * M),
    "bcount-1M-blocks": (["bcount_mode=u8", "bs=1M", "bs_count=2047"], 2047 * M),
    "bcount-one-task": (["bcount_mode=u8", "bs=32M", "bs_count=63", "conv=cal_one_task"], 63 * 32 * M),
}


def _wait_for(cond, bound=60):
    deadline = time.monotonic() + bound
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.02)
    return cond()


def _stop_when(args, started, err_path, delay=0.05):
    """Runs zqdd, sends SIGINT delay seconds after started() is true and
    returns (status, seconds from the signal to the end, standard error);
    standard output goes to err_path + ".out"."""
    with open(err_path, "wb") as errf, open(str(err_path) + ".out", "wb") as outf:
        p = subprocess.Popen([ZQDD, *args], stdin=subprocess.DEVNULL, stdout=outf, stderr=errf, env=_env(None))
        try:
            assert _wait_for(lambda: started() or p.poll() is not None), "the run did not start"
            assert p.poll() is None, err_path.read_bytes().decode(errors="replace")
            time.sleep(delay)
            p.send_signal(signal.SIGINT)
            sent = time.monotonic()
            try:
                p.wait(timeout=BOUND)
            except subprocess.TimeoutExpired:
                pass
            took = time.monotonic() - sent
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=30)
    return p.returncode, took, err_path.read_bytes()


def _stopped(status, took, err, size):
    """The run ended by the stop, with its report, before the whole input."""
    shown = err.decode(errors="replace")
    assert status == 8, "status %s after %.1f s\n%s" % (status, took, shown)
    assert took < BOUND, shown
    assert "error:" not in shown, shown
    done = int(bytes_line(err)["bytes"])
    assert done < size, shown
    return done


@pytest.fixture(scope="module")
def sparse(tmp_path_factory):
    return sparse_file(tmp_path_factory.mktemp("stop_jobs") / "in", SIZE)


@pytest.mark.parametrize("case", list(LOCAL_CASES))
def test_a_stop_ends_a_hash_or_count_run_inside_its_step(tmp_path, sparse, case):
    words, step = LOCAL_CASES[case]
    err_path = tmp_path / "err"
    # Sent as the first step begins: it ends inside that step.
    status, took, err = _stop_when([f"if={sparse}", *words], lambda: b"in type=" in err_path.read_bytes(),
                                   err_path)
    done = _stopped(status, took, err, SIZE)
    # The counts are those of whole steps only: none here, and no digest.
    assert done == 0, "%d bytes: the stop waited for the step of %d" % (done, step)
    with open(str(err_path) + ".out", "rb") as f:
        assert f.read() == b""


@pytest.mark.parametrize("fill", ["00", "100"], ids=["zeros", "random"])
def test_a_stop_ends_a_clear_run_where_the_report_says(tmp_path, fill):
    """A wipe stopped inside its one step of 1 GiB: the report counts the
    bytes written, which are exactly the pieces the file holds. A block is
    filled in pieces of at most 1 MiB, and the stop ends the fill between
    two of them, whatever the block's size."""
    out = sparse_file(tmp_path / "out", G)
    err_path = tmp_path / "err"
    status, took, err = _stop_when([f"of={out}", f"clear_mode={fill}", "bs=8M", "bs_count=128"],
                                   lambda: b"out type=" in err_path.read_bytes(), err_path)
    done = _stopped(status, took, err, G)
    assert done % M == 0
    fd = os.open(out, os.O_RDONLY)
    try:
        # The fill writes every byte (a wipe leaves no hole behind it).
        assert os.lseek(fd, 0, os.SEEK_HOLE) == done
    finally:
        os.close(fd)
    assert os.path.getsize(out) == G


@pytest.mark.parametrize("fill, bs", [("AA", "1G"), ("100", "512M")], ids=["byte-1G", "random-512M"])
def test_a_stop_ends_a_clear_inside_one_large_block(tmp_path, fill, bs):
    """One block of the wipe is as large as a step can be: the stop, sent
    as its first write begins, does not wait for the block. The fill ends
    between two of its pieces, before the block is whole, and the report
    says where."""
    block = (1 << 30) if bs == "1G" else (512 * M)
    out = sparse_file(tmp_path / "out", 2 * G)
    err_path = tmp_path / "err"
    status, took, err = _stop_when([f"of={out}", f"clear_mode={fill}", f"bs={bs}"],
                                   lambda: b"out type=" in err_path.read_bytes(), err_path)
    done = _stopped(status, took, err, 2 * G)
    assert done < block and done % M == 0, "%d bytes: the stop waited for the block" % done
    fd = os.open(out, os.O_RDONLY)
    try:
        assert os.lseek(fd, 0, os.SEEK_HOLE) == done
    finally:
        os.close(fd)


class Holding(StandIn):
    """The stand-in that holds its answer to the given server calls (until
    it stops), and tells when one came."""

    def __init__(self, root, hold):
        super().__init__(root, protocol=2)
        self.hold, self.held = hold, threading.Event()

    def _record(self, rec):
        super()._record(rec)
        if rec["cmd"] == 8 and rec["entries"].get("cmd") == self.hold:
            self.held.set()
            self.stop_event.wait(HOLD)
            # The held call is dropped with its connection, never done.
            raise OSError("held")


# (words with {dev} for the device, the server call of one step)
REMOTE_CASES = {
    "hash": (["if={dev}", "hash_mode=md5,sha256", "bs=64k", "bs_count=16"], 10104),
    "bcount": (["if={dev}", "bcount_mode=u8", "bs=64k", "bs_count=16"], 10107),
    "clear": (["of={dev}", "clear_mode=ab", "bs=64k", "bs_count=16"], 10108),
}


@pytest.mark.parametrize("case", list(REMOTE_CASES))
def test_a_stop_ends_a_run_whose_server_holds_the_step(tmp_path, case):
    words, call = REMOTE_CASES[case]
    root = tmp_path / "root"
    root.mkdir()
    size = 4 * M
    before = make(root / "disk", size, seed=5)
    with Holding(root, call) as srv:
        dev = "zqp://zq:secret@127.0.0.1:%d/disk" % srv.port
        status, took, err = _stop_when([w.format(dev=dev) for w in words], srv.held.is_set, tmp_path / "err")
        _stopped(status, took, err, size)
    if case == "clear":
        # The held fill never ran: the server's file is as it was.
        assert (root / "disk").read_bytes() == before

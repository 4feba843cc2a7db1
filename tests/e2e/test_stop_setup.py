"""A stop that comes while a zqsd server is slow to answer the set-up of a
hash, a byte count, a diff or a sync (the job's creation, the choice of the
piece digest) is a stop as at any other moment: status 8 and the stop's
report, not an error line saying that the call was canceled. The stand-in
answers commands 8, 12 and 29 one second late; the signal comes while the
set-up call waits for its answer."""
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

from dd_e2e import ZQDD, _env, bytes_line, lines, make, sigint_reaches_runs  # noqa: E402

sigint_reaches_runs()

M = 1 << 20
SLOW = 1
# A bound that only tells a hang.
BOUND = 60
# The server control calls of the set-ups: a hash job, a count job, the
# algorithms a device serves.
HASH_JOB, COUNT_JOB, ALGOS = 10103, 10106, 10110

# (words with {a} and {b} for the devices, the call the stop meets, the word
# of the report's bytes line or None for a sync's line)
CASES = {
    "hash": (["if={a}", "hash_mode=md5,sha256"], HASH_JOB, "hash"),
    "bcount": (["if={a}", "bcount_mode=u8"], COUNT_JOB, "bcount"),
    "diff-choice": (["if={a}", "of={b}", "diff_mode=byte"], ALGOS, None),
    "diff-job": (["if={a}", "of={b}", "diff_mode=byte"], HASH_JOB, None),
    "diff-bs-job": (["if={a}", "of={b}", "diff_mode=bs", "hash_mode=md5"], HASH_JOB, None),
    "sync-choice": (["if={a}", "of={b}", "sync_mode=1"], ALGOS, None),
    "sync-job": (["if={a}", "of={b}", "sync_mode=1"], HASH_JOB, None),
}


class Slow(StandIn):
    """The stand-in whose answers to commands 8, 12 and 29 come SLOW
    seconds late, and which tells when a server call came."""

    def __init__(self, root, call):
        super().__init__(root, protocol=2)
        self.call, self.came = call, threading.Event()
        for cmd in (8, 12, 29):
            self.add_fault(cmd, "delay", None, seconds=SLOW)

    def _record(self, rec):
        super()._record(rec)
        if rec["cmd"] == 8 and rec["entries"].get("cmd") == self.call:
            self.came.set()


@pytest.mark.parametrize("case", list(CASES))
def test_a_stop_during_a_set_up_on_a_slow_server_is_a_stop(tmp_path, case):
    words, call, word = CASES[case]
    root = tmp_path / "root"
    root.mkdir()
    a = make(root / "a", 4 * M, seed=1)
    b = make(root / "b", 4 * M, seed=2)
    with Slow(root, call) as srv:
        dev = "zqp://zq:secret@127.0.0.1:%d/" % srv.port
        args = [w.format(a=dev + "a", b=dev + "b") for w in words]
        p = subprocess.Popen([ZQDD, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=_env(None))
        try:
            came = srv.came.wait(BOUND)
            assert came and p.poll() is None, "the set-up call never came"
            # Inside the call's second of waiting.
            time.sleep(SLOW / 4)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=BOUND)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=BOUND)
    shown = err.decode(errors="replace")
    assert p.returncode == 8, shown
    assert not [line for line in lines(err) if "error" in line or "canceled" in line], shown
    # The stop's report: nothing was done yet, and nothing is claimed.
    if word is not None:
        m = bytes_line(err)
        assert (m["bytes"], m["word"]) == ("0", word), shown
    else:
        assert "0 bytes (0) " in shown or "Check 0 (0) Sync 0 (0) Bytes" in shown, shown
    assert b"diff_same" not in out and b"MD5" not in out, out
    # The server's files are as they were.
    assert (root / "a").read_bytes() == a
    assert (root / "b").read_bytes() == b

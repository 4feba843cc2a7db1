"""Ctrl-C on a pipeline sends SIGINT to every process of it at once: the
writer ends, and the copy reads the end of its input with the stop signal
already at hand. That stop is a stop, whatever moment it comes at: status
8 and the stop's own report, never status 0, and the output abandoned as
every stopped image is (an older E01 set kept byte for byte, a zqz image
that says it is unfinished). GNU dd, beside it, always ends by the signal.

Two ways, each run many times over: SIGINT to the process group of
`yes | head -c N | zqdd ...` at many moments of the copy, and SIGINT to the
command followed at once by the end of the pipe it reads. ZQ_STOP_RUNS
sets the runs of each loop (40 by default)."""
import concurrent.futures
import os
import random
import signal
import subprocess
import time

import pytest

from dd_e2e import ZQDD, _env, blocks_signal, bytes_line, lines, sigint_reaches_runs
from ewf_e2e import blob, exported

sigint_reaches_runs()

RUNS = int(os.environ.get("ZQ_STOP_RUNS", "40"))
# Runs side by side: each has a folder of its own.
WORKERS = 4
# More than any run copies before its signal comes.
N = 1 << 30
CHUNK = 64 * 1024
M = 1 << 20
# A bound that only tells a hang.
BOUND = 120
KINDS = ["file", "E01", "zqz"]


def _wait_blocked(p):
    deadline = time.monotonic() + BOUND
    while not blocks_signal(p.pid, signal.SIGINT) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    assert p.poll() is None, "the run ended before its signal"


def _pipeline(cmd, err_path, moment, wait_blocked):
    """`yes | head -c N | cmd` in a process group of its own; SIGINT to the
    group moment seconds into the copy. The status of cmd."""
    yes = subprocess.Popen(["yes"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, process_group=0)
    procs = [yes]
    try:
        head = subprocess.Popen(["head", "-c", str(N)], stdin=yes.stdout, stdout=subprocess.PIPE,
                                process_group=yes.pid)
        procs.append(head)
        yes.stdout.close()
        with open(err_path, "wb") as err:
            run = subprocess.Popen(cmd, stdin=head.stdout, stdout=subprocess.DEVNULL, stderr=err, env=_env(None),
                                   process_group=yes.pid)
        procs.append(run)
        head.stdout.close()
        if wait_blocked:
            _wait_blocked(run)
        time.sleep(moment)
        assert run.poll() is None, "the run ended before its signal"
        os.killpg(yes.pid, signal.SIGINT)
        return run.wait(timeout=BOUND)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=BOUND)


def _fed(cmd, err_path, chunks, seed, wait_blocked):
    """cmd reading a pipe that this process writes `chunks` blocks into,
    then SIGINT to cmd and at once the end of the pipe. The status of cmd
    and the bytes fed."""
    data = random.Random(seed).randbytes(chunks * CHUNK)
    with open(err_path, "wb") as err:
        run = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, env=_env(None))
    try:
        if wait_blocked:
            _wait_blocked(run)
        run.stdin.write(data)
        run.stdin.flush()
        run.send_signal(signal.SIGINT)
        run.stdin.close()
        return run.wait(timeout=BOUND), data
    finally:
        if run.poll() is None:
            run.kill()
        run.wait(timeout=BOUND)


def _names(d):
    return {p.name: p.read_bytes() for p in d.iterdir()}


class Worker:
    """One folder of runs onto one kind of output: an older E01 set that
    each run would replace, a new zqz image or a plain file each time."""

    def __init__(self, base, kind, n):
        self.kind = kind
        self.dir = base / ("w%d" % n)
        self.dir.mkdir()
        self.work = base / ("work%d" % n)
        self.work.mkdir()
        self.n = n
        if kind == "E01":
            self.out = self.dir / "x.E01"
            self.old = blob(self.work / "old.raw", M, 10 + n)
            r = subprocess.run([ZQDD, f"if={self.work / 'old.raw'}", f"of={self.out}"], capture_output=True,
                               env=_env(None), timeout=BOUND)
            assert r.returncode == 0, r.stderr.decode(errors="replace")
            self.before = _names(self.dir)
        else:
            self.out = self.dir / ("o.zqz" if kind == "zqz" else "o.bin")

    def cmd(self):
        return [ZQDD, "bs=64k", f"of={self.out}"]

    def fresh(self):
        if self.kind != "E01":
            for p in self.dir.iterdir():
                p.unlink()

    def check(self, status, err_path, read_back):
        """The outcome of one stopped run; None when it holds, else what went wrong."""
        err = err_path.read_bytes()
        shown = err.decode(errors="replace")
        if status != 8:
            return "status %s\n%s" % (status, shown)
        if any("error" in line for line in lines(err)):
            return "an error line\n" + shown
        done = int(bytes_line(err)["bytes"])
        # Stopped before its output was opened, the run made none.
        if self.kind != "E01" and not self.out.exists():
            return None if done == 0 else "no output, and the report says %d bytes\n%s" % (done, shown)
        if self.kind == "file":
            if os.path.getsize(self.out) != done:
                return "the file holds %d bytes, the report says %d" % (os.path.getsize(self.out), done)
        elif self.kind == "E01":
            if _names(self.dir) != self.before:
                return "the older set changed: %s\n%s" % (sorted(_names(self.dir)), shown)
        elif read_back:
            r = subprocess.run([ZQDD, f"if={self.out}", "of=/dev/null"], capture_output=True, env=_env(None),
                               timeout=BOUND)
            said = r.stderr.decode(errors="replace")
            if r.returncode != 3 or "is an unfinished image" not in said:
                return "the stopped image reads back as whole (status %d)\n%s" % (r.returncode, said)
        return None


def _loop(tmp_path, kind, one):
    """RUNS runs of one(worker, i, err_path) -> status, WORKERS at a time;
    every failed run is listed."""
    workers = [Worker(tmp_path, kind, n) for n in range(WORKERS)]

    def serve(w):
        out = []
        for i in range(w.n, RUNS, WORKERS):
            w.fresh()
            err_path = w.work / ("err%d" % i)
            status = one(w, i, err_path)
            # The zqdd reader tells an unfinished zqz image: every other run.
            wrong = w.check(status, err_path, read_back=i % 2 == 0)
            if wrong:
                out.append("run %d: %s" % (i, wrong))
        return out

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        failed = [f for found in pool.map(serve, workers) for f in found]
    assert not failed, "%d of %d runs were no stop:\n%s" % (len(failed), RUNS, "\n".join(failed[:5]))
    if kind == "E01":
        # Still an image that ewfverify takes, with the older data.
        assert exported(workers[0].work, workers[0].out) == workers[0].old


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_on_a_pipeline_is_a_stop_at_any_moment(tmp_path, kind):
    """SIGINT to the group 0 to 175 ms into the copy."""
    _loop(tmp_path, kind, lambda w, i, err: _pipeline(w.cmd(), err, (i % 8) * 0.025, True))


@pytest.mark.parametrize("kind", KINDS)
def test_a_stop_followed_at_once_by_the_pipe_end_is_a_stop(tmp_path, kind):
    """1 to 16 blocks fed, then SIGINT and the end of the pipe."""
    _loop(tmp_path, kind, lambda w, i, err: _fed(w.cmd(), err, 1 + i % 16, i, True)[0])


@pytest.mark.parametrize("way", ["pipeline", "pipe_end"])
def test_gnu_dd_ends_by_the_signal(tmp_path, way):
    """What the command is measured against: dd never ends 0 either."""
    out = tmp_path / "o.bin"
    statuses = []
    for i in range(10):
        cmd = ["dd", "bs=64k", f"of={out}"]
        err = tmp_path / "err"
        if way == "pipeline":
            statuses.append(_pipeline(cmd, err, (i % 8) * 0.025, False))
        else:
            statuses.append(_fed(cmd, err, 1 + i % 16, i, False)[0])
    assert statuses == [-signal.SIGINT] * 10, statuses

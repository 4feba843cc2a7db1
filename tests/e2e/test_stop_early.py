"""A stop (Ctrl-C, SIGTERM) sent in the first milliseconds of a run is never
lost, whatever the program is doing then (starting, reading its words and
settings, opening the devices): the run ends at once with status 8, or the
signal's default action ends the process before the program has set up its
handling, as GNU dd's does. A finite copy stopped that way never reports
success. A stop signal that the parent left ignored (a shell's background
job, nohup) stays ignored for the whole run, as GNU dd keeps it."""
import re
import signal
import subprocess
import threading
import time

import pytest

from dd_e2e import BYTES_LINE, ZQDD, _env, blocks_signal, data, lines
from dd_e2e import sparse as sparse_file

# Long enough that no run ends by itself within the sweep: a lost stop runs
# the file to its end (seconds, status 0) and /dev/zero without end.
SIZE = 1 << 30
# A kept stop ends the run in milliseconds.
BOUND = 3.0
# From the start, and from the moment the process blocks the signal (where
# the release build's few milliseconds of start-up lie, densely).
FROM_EXEC_MS = list(range(0, 21))
FROM_BLOCKED_MS = [x / 10 for x in range(0, 40)] + list(range(4, 21, 2))


def _stopped_at(args, sig, moment_ms, after_blocked):
    """Sends sig moment_ms after the start (after_blocked: after the moment
    the process blocks it, which a sanitizer build reaches tens of
    milliseconds later than a release build); (status, seconds from the
    signal to the end or None past the bound, standard error)."""
    p = subprocess.Popen([ZQDD, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=_env(None))
    try:
        if after_blocked:
            deadline = time.monotonic() + 30
            while not blocks_signal(p.pid, sig) and p.poll() is None and time.monotonic() < deadline:
                pass
        time.sleep(moment_ms / 1000)
        p.send_signal(sig)
        sent = time.monotonic()
        try:
            _, err = p.communicate(timeout=BOUND)
            return p.returncode, time.monotonic() - sent, err.decode(errors="replace")
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate(timeout=30)
            return p.returncode, None, err.decode(errors="replace")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=30)


@pytest.fixture(scope="module")
def sparse(tmp_path_factory):
    return sparse_file(tmp_path_factory.mktemp("stop") / "in", SIZE)


@pytest.mark.parametrize("after_blocked", [False, True], ids=["from_exec", "from_blocked"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("source", ["zero", "file"])
def test_a_stop_in_the_first_milliseconds_ends_the_run(sparse, sig, source, after_blocked):
    src = "/dev/zero" if source == "zero" else str(sparse)
    for moment in FROM_BLOCKED_MS if after_blocked else FROM_EXEC_MS:
        status, took, err = _stopped_at([f"if={src}", "of=/dev/null", "bs=4k"], sig, moment, after_blocked)
        where = "stop at %s ms: status %s\n%s" % (moment, status, err)
        assert took is not None, "still running %s s after the " % BOUND + where
        assert status in (8, -sig), where
        if status == 8:
            # Stopped by request: the report says where it stood, no error.
            assert "records in" in err and "error" not in err, where


PROGRESS = re.compile(rb"\r\d+ bytes \(")


def _wait_for(cond, bound=60):
    deadline = time.monotonic() + bound
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.02)
    return cond()


# (signals ignored from the start, the stop signal sent at the end or None)
INHERITED_IGNORE_CASES = [
    (["SIGINT"], None),
    (["SIGQUIT"], None),
    (["SIGHUP"], None),
    # The others still stop the run.
    (["SIGINT", "SIGQUIT", "SIGHUP"], "SIGTERM"),
    ([], "SIGINT"),
]


@pytest.mark.parametrize("ignored,stop", INHERITED_IGNORE_CASES,
                         ids=["+".join(c[0]) + "-" + str(c[1]) for c in INHERITED_IGNORE_CASES])
def test_a_signal_ignored_from_the_start_stays_ignored(tmp_path, ignored, stop):
    ignored = [getattr(signal, n) for n in ignored]
    out, errp = tmp_path / "out", tmp_path / "err"
    chunk = data(64 * 1024, seed=7)

    def inherit_ignores():
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)

    errf = open(errp, "wb")
    # A source fed by the test: the run lasts until the test says so.
    p = subprocess.Popen([ZQDD, f"of={out}", "bs=64k"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=errf, env=_env(None), preexec_fn=inherit_ignores)
    fed, enough = [0], threading.Event()

    def feed():
        try:
            for _ in range(3000):  # 60 s at most
                if enough.is_set() or p.poll() is not None:
                    break
                p.stdin.write(chunk)
                p.stdin.flush()
                fed[0] += 1
                time.sleep(0.02)
            p.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    def send_ignored():
        for sig in ignored:
            p.send_signal(sig)

    t = threading.Thread(target=feed)
    try:
        send_ignored()  # right after the start
        assert _wait_for(lambda: blocks_signal(p.pid, signal.SIGUSR1) or p.poll() is not None, 30)
        send_ignored()  # once the signal thread takes signals
        t.start()
        assert _wait_for(lambda: PROGRESS.search(errp.read_bytes()) or p.poll() is not None)
        send_ignored()  # after the first progress line
        mark = fed[0]
        assert _wait_for(lambda: fed[0] >= mark + 10 or p.poll() is not None)
        send_ignored()  # mid-run
        assert _wait_for(lambda: fed[0] >= mark + 20 or p.poll() is not None)
        if stop is not None:
            p.send_signal(getattr(signal, stop))
            # The input stays open until the run ends: its end would let a
            # busy machine finish the run before it takes the stop.
            p.wait(timeout=60)
        enough.set()
        p.wait(timeout=60)
    finally:
        enough.set()
        if p.poll() is None:
            p.kill()
            p.wait(timeout=30)
        if t.ident is not None:
            t.join(timeout=60)
        errf.close()
    err = errp.read_bytes()
    assert p.returncode == (0 if stop is None else 8), err.decode(errors="replace")
    got = out.read_bytes()
    if stop is None:
        assert fed[0] >= 21 and got == chunk * fed[0]
    else:
        assert 0 < len(got) <= len(chunk) * fed[0] and got == (chunk * fed[0])[:len(got)]
    assert [int(m["bytes"]) for m in map(BYTES_LINE.match, lines(err)) if m] == [len(got)], err

"""A stop (Ctrl-C, SIGTERM) sent in the first milliseconds of a run is never
lost, whatever the program is doing then (starting, reading its words and
settings, opening the devices): the run ends at once with status 8, or the
signal's default action ends the process before the program has set up its
handling, as GNU dd's does. A finite copy stopped that way never reports
success."""
import signal
import subprocess
import time

import pytest

from dd_e2e import ZQDD, _env

# Long enough that no run ends by itself within the sweep: a lost stop runs
# the file to its end (seconds, status 0) and /dev/zero without end.
SIZE = 1 << 30
# A kept stop ends the run in milliseconds.
BOUND = 3.0
# From the start, and from the moment the process blocks the signal (where
# the release build's few milliseconds of start-up lie, densely).
FROM_EXEC_MS = list(range(0, 21))
FROM_BLOCKED_MS = [x / 10 for x in range(0, 40)] + list(range(4, 21, 2))


def _blocks(pid, sig):
    """True once the process holds sig blocked: its signal thread takes it
    from then on, and the program's own handling decides."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return (int(line.split()[1], 16) >> (sig - 1)) & 1 == 1
    except OSError:
        pass
    return False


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
            while not _blocks(p.pid, sig) and p.poll() is None and time.monotonic() < deadline:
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
    path = tmp_path_factory.mktemp("stop") / "in"
    with open(path, "wb") as f:
        f.truncate(SIZE)
    return path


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

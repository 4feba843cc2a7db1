"""The cool-down's rest between two zqsd devices: every 30 seconds of rest
each remote device's size is asked of its server (the stand-in's journal,
stamped as it receives, shows the query and the silence around it), and a
query that fails ends the pass as a read error does: the run reopens both
devices and resumes, and the copy comes out whole (cmp).

Every kind of run rests: copies, diffs and syncs alike. A stop while a
server holds its answer to the rest's query ends the run as stopped.

The shortest rest the word gives is a minute, after a minute of work: each
test takes about a minute and a half."""
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import ZQDD, _env, make  # noqa: E402

K = 1024
BLOCKS = 66  # more than the minute of work reads at one block a second
DEV_INFO = 19  # the command that answers a size query
WRITES = (13, 30)


class Stamped(StandIn):
    """The stand-in with the time each request came in."""

    def _record(self, rec):
        rec["t"] = time.monotonic()
        super()._record(rec)


def wait_for(what, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        time.sleep(0.1)
    return None


def first(srv, cmds, since=0):
    with srv.lock:
        return next((j for j in srv.journal[since:] if j["cmd"] in cmds), None)


def url(srv, name):
    return "zqp://zq:secret@127.0.0.1:%d/%s" % (srv.port, name)


def test_rest_asks_each_server_the_size_and_a_failed_query_reopens(tmp_path):
    src_root, dst_root = tmp_path / "a", tmp_path / "b"
    src_root.mkdir()
    dst_root.mkdir()
    make(src_root / "disk", BLOCKS * 64 * K + 1234, seed=21)
    with Stamped(src_root, protocol=2) as a, Stamped(dst_root, protocol=2) as b:
        a.add_fault(29, "delay", count=None, seconds=1)  # one block a second
        p = subprocess.Popen([ZQDD, f"if={url(a, 'disk')}", f"of={url(b, 'copy')}", "bs=64k", "cool_down=1-1",
                              "retry_delay_seconds=1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=_env(None))
        try:
            # Once the output is written, the next size query it is asked
            # is the rest's; the server refuses it.
            assert wait_for(lambda: first(b, WRITES), 60), "no write"
            b.add_fault(DEV_INFO, "errno", count=1, errno=-250, text="stand-in refused size")
            with a.lock:
                before_rest = len(a.journal)
            # The minute of work, then 30 seconds of rest (wide bounds: a
            # busy machine reads fewer blocks, never more).
            alive = wait_for(lambda: first(a, (DEV_INFO,), before_rest), 150)
            assert alive, "no size query during the rest"
            with a.lock:
                a.faults.clear()  # the rest of the input at full speed
            out, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    err = err.decode(errors="replace")
    assert p.returncode == 0, err
    assert (dst_root / "copy").read_bytes() == (src_root / "disk").read_bytes()

    # The input's server: reads until the rest, then nothing but the query,
    # 30 seconds (one per second of the countdown) after the last read.
    ja = a.journal
    at = ja.index(alive)
    last_read = max(i for i in range(at) if ja[i]["cmd"] == 29)
    assert [j["cmd"] for j in ja[last_read + 1:at]] == []
    assert 29 <= alive["t"] - ja[last_read]["t"] < 45, alive["t"] - ja[last_read]["t"]
    assert alive["conn"] == ja[last_read]["conn"]  # on the connection it keeps alive

    # The output's server: the refused query on the same connection as the
    # writes, then a new connection that takes the rest of the copy.
    jb = b.journal
    refused = next(j for j in jb if j["cmd"] == DEV_INFO and j["t"] >= alive["t"] - 1)
    assert refused["conn"] == first(b, WRITES)["conn"]
    assert abs(refused["t"] - alive["t"]) < 5
    later = [j for j in jb if j["t"] > refused["t"]]
    assert any(j["cmd"] in WRITES and j["conn"] != refused["conn"] for j in later)
    assert re.search(r"^size \[zqp://[^\]]*/copy\] errno=-?\d+ error: stand-in refused size$", err, re.M), err
    assert "secret" not in err


# (mode words, the input server's commands that a step of the mode waits on)
REST_CASES = {
    "copy": ([], (12, 29)),
    "diff-byte": (["diff_mode=byte"], (8, 12, 29)),
    "diff-bs": (["diff_mode=bs"], (8, 12, 29)),
    "diff-bin": (["diff_mode=bin"], (12, 29)),
    "sync": (["sync_mode=1"], (8, 12, 29)),
}
HOLD = 120  # the held answer: longer than any bound here
STOP_BOUND = 20


def test_every_mode_rests_and_a_stop_during_the_query_ends_it(tmp_path):
    """The runs go side by side, each from its own server, which answers
    each of their steps after a second: after the minute of work each run
    rests (the countdown, and silence on its server); the query of the
    rest is held by the server, and a stop then ends the run with status 8
    at once, without an error."""
    disk = tmp_path / "disk"
    make(disk, 96 * 64 * K, seed=22)  # more steps than the minute of work takes
    runs = {}
    try:
        for name, (words, step_cmds) in REST_CASES.items():
            root = tmp_path / name
            root.mkdir()
            (root / "disk").write_bytes(disk.read_bytes())
            out = tmp_path / (name + ".out")
            if words:
                out.write_bytes(disk.read_bytes())  # compared or synced: equal
            srv = Stamped(root, protocol=2).__enter__()
            for cmd in step_cmds:
                srv.add_fault(cmd, "delay", count=None, seconds=1)
            err_path = tmp_path / (name + ".err")
            errf = open(err_path, "wb")
            p = subprocess.Popen([ZQDD, f"if={url(srv, 'disk')}", f"of={out}", *words, "bs=64k", "bs_count=1",
                                  "cool_down=1-1"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=errf, env=_env(None))
            runs[name] = {"srv": srv, "p": p, "err": err_path, "errf": errf, "steps": step_cmds}
        # The minute of work, then the countdown (wide bounds: a busy machine
        # does fewer steps, never more).
        for name, r in runs.items():
            assert wait_for(lambda: b"SLEEP" in r["err"].read_bytes() or r["p"].poll() is not None, 150)
            assert r["p"].poll() is None and b"SLEEP" in r["err"].read_bytes(), \
                "%s: no rest\n%s" % (name, r["err"].read_bytes().decode(errors="replace"))
            r["resting"] = time.monotonic()
            with r["srv"].lock:
                r["since"] = len(r["srv"].journal)
            r["srv"].add_fault(DEV_INFO, "delay", count=1, seconds=HOLD)
        # 30 seconds into the rest the query comes and waits for its answer.
        for name, r in runs.items():
            r["query"] = wait_for(lambda: first(r["srv"], (DEV_INFO,), r["since"]), 60)
            assert r["query"], "%s: no size query during the rest" % name
            r["p"].send_signal(signal.SIGINT)
            r["sent"] = time.monotonic()
        for name, r in runs.items():
            r["p"].wait(timeout=STOP_BOUND + 10)
            r["took"] = time.monotonic() - r["sent"]
    finally:
        for r in runs.values():
            if r["p"].poll() is None:
                r["p"].kill()
                r["p"].wait()
            r["errf"].close()
            r["srv"].__exit__(None, None, None)
    for name, r in runs.items():
        err = r["err"].read_bytes().decode(errors="replace")
        assert r["p"].returncode == 8, "%s: status %s\n%s" % (name, r["p"].returncode, err)
        assert r["took"] < STOP_BOUND, (name, r["took"])
        assert "error" not in err.replace("timeout error may occur", ""), (name, err)
        assert "secret" not in err
        # From the countdown to the query the server heard nothing of the
        # steps: the run rested, about 30 seconds (the countdown shows the
        # first second of the rest).
        journal = r["srv"].journal
        quiet = [j for j in journal if r["resting"] <= j["t"] < r["query"]["t"]]
        assert not [j for j in quiet if j["cmd"] in r["steps"]], (name, quiet)
        assert 20 <= r["query"]["t"] - r["resting"] < 45, (name, r["query"]["t"] - r["resting"])

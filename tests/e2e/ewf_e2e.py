"""Shared pieces of the EWF end-to-end tests: running a tool, a random
source file, the media of an image as the ewf tools read it, and runs
writing a set while another account swaps folders under its name."""
import random
import subprocess
import sys
from pathlib import Path

from dd_e2e import fault_env, text, zq


def run(*cmd, timeout=300):
    return subprocess.run(list(map(str, cmd)), capture_output=True, timeout=timeout)


def blob(path, size, seed):
    """size random bytes (from seed) written to path, and returned."""
    b = random.Random(seed).randbytes(size)
    path.write_bytes(b)
    return b


def exported(work, image):
    """The media of an EWF image as ewfverify accepts and ewfexport writes
    it (through a file in work, removed after)."""
    v = run("ewfverify", "-q", image)
    assert v.returncode == 0, text(run("ewfverify", image))
    out = work / ("exp%d" % len(list(work.glob("exp*"))))
    x = run("ewfexport", "-u", "-q", "-f", "raw", "-t", out, image)
    assert x.returncode == 0, text(x)
    raw = out.parent / (out.name + ".raw")
    data = raw.read_bytes()
    raw.unlink()
    return data


def raced_runs(runs, racer, other_user, d, start, src):
    """runs writes of src to d/x.E01 while other_user runs racer (given d,
    start and a stop file), with each new run folder's name held 2 ms after
    it is made, as a slow disk or a busy machine would. Each run either
    writes a set ewfverify passes or refuses naming the set. Returns the
    outcomes and the racer's count of swaps (at least one)."""
    stop = Path(other_user.shared) / "stop"
    proc = subprocess.Popen(["runuser", "-u", other_user.name, "--", sys.executable, "-c", racer, str(d), start,
                             str(stop)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    env = fault_env("", mkdir_match=".x.E01.zqdd-", mkdir_delay_us=2000)
    outcomes = {"written": 0, "refused": 0}
    try:
        for i in range(runs):
            r = zq(f"if={src}", f"of={d / 'x.E01'}", env=env)
            if r.returncode == 0:
                assert run("ewfverify", "-q", d / "x.E01").returncode == 0, "run %d: %s" % (i, text(r))
                outcomes["written"] += 1
            else:
                assert f"[{d / 'x.E01'}] is not written" in text(r), text(r)
                outcomes["refused"] += 1
    finally:
        stop.write_bytes(b"")
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert int(out) > 0, "the racer never swapped a folder"
    return outcomes, int(out)

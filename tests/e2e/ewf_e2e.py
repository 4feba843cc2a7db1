"""Shared pieces of the EWF end-to-end tests: running a tool, a random
source file, and the media of an image as the ewf tools read it."""
import random
import subprocess

from dd_e2e import text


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

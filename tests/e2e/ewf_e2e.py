"""Shared pieces of the EWF end-to-end tests: running a tool, a random
source file, the media of an image as the ewf tools read it, runs writing a
set while another account swaps folders under its name, and the accounts a
run may be made as."""
import atexit
import os
import random
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from accounts import as_user
from dd_e2e import PRELOAD, ZQDD, fault_env, text, zq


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


def raced_runs(runs, racer, other_user, d, start, src, wrap=None, racer_is_root=False, odds=0.5, hold_us=2000):
    """runs writes of src to d/x.E01 (as wrap makes them, see as_runner)
    while other_user (or root) runs racer (given d, start, a stop file and
    the odds of a swap), with each new run folder's name held hold_us after
    it is made, as a slow disk or a busy machine would. Each run either
    writes a set ewfverify passes or refuses naming the set. Returns the
    outcomes (with the last refusal's text under "said") and the racer's
    count of swaps (at least one)."""
    stop = Path(other_user.shared) / "stop"
    cmd = [sys.executable, "-c", racer, str(d), start, str(stop), str(odds)]
    proc = subprocess.Popen(cmd if racer_is_root else ["runuser", "-u", other_user.name, "--", *cmd],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    env = fault_env("", mkdir_match=".x.E01.zqdd-", mkdir_delay_us=hold_us)
    # A run made as another account marks the shim's file too.
    os.chmod(env["ZQ_FAULT_MARK"], 0o666)
    outcomes = {"written": 0, "refused": 0}
    try:
        for i in range(runs):
            r = zq(f"if={src}", f"of={d / 'x.E01'}", env=env, wrap=wrap)
            if r.returncode == 0:
                assert run("ewfverify", "-q", d / "x.E01").returncode == 0, "run %d: %s" % (i, text(r))
                outcomes["written"] += 1
            else:
                assert f"[{d / 'x.E01'}] is not written" in text(r), text(r)
                outcomes["refused"] += 1
                outcomes["said"] = r.stderr.decode(errors="replace")
    finally:
        stop.write_bytes(b"")
        out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert int(out) > 0, "the racer never swapped a folder"
    return outcomes, int(out)


_COPIES = {}


def reachable(other_user, path):
    """path where other_user can read it; else a copy of it in a folder
    every account can read, made once: a build tree in a folder of root's
    alone (as under /root) is out of another account's reach."""
    path = str(path)
    if not os.path.isabs(path) or as_user(other_user.name, "test -r " + shlex.quote(path),
                                          check=False).returncode == 0:
        return path
    if path not in _COPIES:
        d = tempfile.mkdtemp(prefix="zq-prog-", dir="/tmp")
        atexit.register(shutil.rmtree, d, True)
        os.chmod(d, 0o755)
        copy = os.path.join(d, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        _COPIES[path] = copy
    return _COPIES[path]


def as_runner(kind, other_user=None, umask=0o022):
    """How a run is made as kind: "root" as it is; "no-setuid" and
    "no-setpcap" as root without that capability in its bounding set (so
    without it after the exec); "userns" as root of a new user namespace;
    "member" as other_user with its groups. Each execs the command under
    umask, so that a signal to the process reaches zqdd. The wrap for zq's
    wrap=, or None; skipped where the system refuses the kind."""
    if kind == "root":
        return None
    if kind == "member":
        pre = ["setpriv", f"--reuid={other_user.uid}", f"--regid={other_user.gid}", "--init-groups", "--"]
    else:
        pre = {"no-setuid": ["setpriv", "--bounding-set", "-setuid", "--"],
               "no-setpcap": ["setpriv", "--bounding-set", "-setpcap", "--"],
               "userns": ["unshare", "-U", "-r", "--"]}[kind]
    probe = subprocess.run(pre + ["true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        pytest.skip("%s runs are refused here: %s" % (kind, probe.stderr.decode(errors="replace")))
    if kind != "member":
        shell = ["sh", "-c", 'umask %03o; exec "$0" "$@"' % umask]
        return lambda argv: pre + shell + list(argv)
    # The program and the fault shim where the account can reach them; the
    # shim the caller's environment names is swapped for its copy.
    exe, shim = reachable(other_user, ZQDD), reachable(other_user, PRELOAD)
    script = ('umask %03o; if [ -n "$LD_PRELOAD" ] && [ "$LD_PRELOAD" = "$1" ]; then LD_PRELOAD=$2; '
              'export LD_PRELOAD; fi; shift 2; exec "$0" "$@"' % umask)
    return lambda argv: pre + ["sh", "-c", script, exe if str(argv[0]) == ZQDD else str(argv[0]), PRELOAD,
                               shim, *map(str, argv[1:])]


def folder(root, kind, other_user, mode=0o2775):
    """A directory kind in root that the other account can fill: "theirs"
    (its own, 0755, which root writes into as an examiner's), or "group"
    (root's, the account's group, setgid with mode)."""
    d = Path(root) / kind
    d.mkdir()
    if kind == "theirs":
        os.chown(d, other_user.uid, other_user.gid)
        os.chmod(d, 0o755)
    else:
        os.chown(d, 0, other_user.gid)
        os.chmod(d, mode)
    return d

"""Shared pieces of the end-to-end tests: running zqdd and GNU dd (optionally
through the failing-disk shim), test inputs and the report lines."""
import atexit
import contextlib
import os
import random
import re
import signal
import socket
import subprocess
import tempfile
import time

import pytest

ZQDD = os.environ.get("ZQDD", "zqdd")
ZQZ_REF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "libzqz", "zqz_ref.py")
PRELOAD = os.environ.get("ZQ_FAULT_PRELOAD", "")

# The bytes line of the final report: bytes, size text, the mode's word,
# the bad-bytes text, the duration and the speed.
BYTES_LINE = re.compile(
    r"^(?P<bytes>\d+) bytes \((?P<size>[0-9.]+[A-Z]*)\) (?P<word>copied|clear|hash|bcount), "
    r"(?P<bad>bad_bytes: (?P<bad_n>\d+) \([0-9.]+[A-Z]*\), )?\[(?P<dur>[^\]]*)\], (?P<speed>\S+)$")
RECORDS = re.compile(r"^(\d+)\+(\d+) records (in|out)$")


_MARKS = []
atexit.register(lambda: [os.remove(m) for m in _MARKS if os.path.exists(m)])


def fault_env(target, **settings):
    """The environment that loads the shim and makes `target` misbehave;
    settings are the shim's keys without the ZQ_FAULT_ prefix. A run with it
    (zq, gnu_dd) fails unless the shim was armed and a fault fired;
    fire="optional" drops the second check for a run whose fault may not be
    reached."""
    assert PRELOAD and os.path.exists(PRELOAD), "ZQ_FAULT_PRELOAD not set (run under ctest)"
    env = {"LD_PRELOAD": PRELOAD, "ZQ_FAULT_FILE": str(target)}
    for k, v in settings.items():
        env["ZQ_FAULT_" + k.upper()] = str(v)
    fd, mark = tempfile.mkstemp(prefix="zq_fault_mark_")
    os.close(fd)
    _MARKS.append(mark)
    env["ZQ_FAULT_MARK"] = mark
    # The sanitizer runtime wants to be first among the loaded libraries; the
    # shim only wraps a few calls and forwards them to it.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def _env(extra):
    # A run sees no debug console, fault shim or data cipher unless the test
    # asks for one.
    e = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_CRYPT_")}
    e.pop("ZQ_SH_DBG", None)
    e.pop("LD_PRELOAD", None)
    if extra:
        e.update(extra)
    # None unsets a variable of the caller's environment.
    return {k: v for k, v in e.items() if v is not None}


def _in_dir(cwd):
    """The run's working directory: a path, or an open directory descriptor
    (a folder whose path is longer than the system takes is entered by its
    descriptor)."""
    if isinstance(cwd, int):
        return {"preexec_fn": lambda: os.fchdir(cwd), "pass_fds": (cwd,)}
    return {"cwd": cwd}


def zq(*args, env=None, input=None, timeout=120, stdin=None, text=False, exe=None, wrap=None, cwd=None):
    """Runs zqdd (or exe, a test build of it); stdout and stderr as bytes
    (as str with text=True). wrap(argv) gives the command line that runs it
    (in a namespace, say); cwd is as _in_dir takes it."""
    if input is None and stdin is None:
        stdin = subprocess.DEVNULL
    argv = [exe or ZQDD, *map(str, args)]
    return _with_faults(env, lambda: subprocess.run(wrap(argv) if wrap else argv, capture_output=True,
                                                    timeout=timeout, input=input, stdin=stdin, env=_env(env),
                                                    text=text, **_in_dir(cwd)))


def gnu_dd(*args, env=None, input=None, timeout=120, cwd=None):
    return _with_faults(env, lambda: subprocess.run(["dd", *map(str, args)], capture_output=True, timeout=timeout,
                                                    input=input,
                                                    stdin=None if input is not None else subprocess.DEVNULL,
                                                    env=_env(env), **_in_dir(cwd)))


def _with_faults(env, run):
    """run(), checking with the shim's mark that the faults of a fault_env
    could fire (the shim read its settings) and did."""
    mark = (env or {}).get("ZQ_FAULT_MARK")
    if mark:
        open(mark, "w").close()
    r = run()
    if mark:
        marks = open(mark).read().split()
        assert "armed" in marks, f"the fault shim was not armed: {r.args}\n{r.stderr}"
        assert "fired" in marks or env.get("ZQ_FAULT_FIRE") == "optional", \
            f"no fault of the shim fired: {r.args}\n{r.stderr}"
    return r


def zqz_ref(*args):
    """Runs the independent zqz reader and writer (tests/lib/libzqz/zqz_ref.py);
    what it printed."""
    r = subprocess.run(["/usr/bin/python3", ZQZ_REF, *map(str, args)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    return r.stdout


def stand_ins(folder, scripts):
    """Writes each script of the {name: text} table as an executable file
    of that name in folder (made here): stand-ins that go first on a PATH."""
    folder.mkdir()
    for name, body in scripts.items():
        (folder / name).write_text(body)
        (folder / name).chmod(0o755)
    return folder


def same(a, b):
    """cmp's verdict: the two files hold the same bytes."""
    return subprocess.run(["cmp", str(a), str(b)], capture_output=True).returncode == 0


def data(size, seed=1):
    return random.Random(seed).randbytes(size)


def make(path, size, seed=1):
    b = data(size, seed)
    with open(path, "wb") as f:
        f.write(b)
    return b


def sparse(path, size):
    """A file of size zero bytes that takes no room (a hole)."""
    with open(path, "wb") as f:
        f.truncate(size)
    return path


@contextlib.contextmanager
def loop_device(backing, sector=512):
    """A loop device over the file backing with the given logical sector
    size, detached at the end; the test skips where none can be made (no
    root, no loop support)."""
    r = subprocess.run(["losetup", "-f", "--show", "-b", str(sector), str(backing)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot create a loop device here: " + r.stderr.strip())
    dev = r.stdout.strip()
    try:
        yield dev
    finally:
        subprocess.run(["losetup", "-d", dev], check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(stderr):
    # Progress lines are rewritten in place with "\r": keep what follows the last one.
    return [l.rsplit("\r", 1)[-1] for l in stderr.decode(errors="replace").split("\n")]


def records(stderr):
    """The two records lines (zqdd's or dd's) as one text."""
    return "\n".join(l for l in lines(stderr) if RECORDS.match(l))


def bytes_line(stderr):
    m = [BYTES_LINE.match(l) for l in lines(stderr)]
    m = [x for x in m if x]
    assert len(m) == 1, stderr.decode(errors="replace")
    return m[0]


def sigint_reaches_runs():
    """A suite started in the background of a script (`cmd &`, nohup) runs
    with SIGINT ignored, and the programs it starts keep it ignored, as dd
    does: a test that stops a run with SIGINT gives this process a handler
    instead, which a started program does not inherit."""
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def blocks_signal(pid, sig):
    """True once the process holds sig blocked: its signal thread takes it
    from then on, and the program's own handling decides (before, the
    signal's default action ends it, as it ends GNU dd)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return (int(line.split()[1], 16) >> (sig - 1)) & 1 == 1
    except OSError:
        pass
    return False


def text(r):
    return "rc=%d\nstdout=%r\nstderr=%s" % (r.returncode, r.stdout[:300], r.stderr.decode(errors="replace"))


# One system call as `strace -f -y` writes it: pid, name, first argument's
# descriptor and the path strace shows for it.
_STRACE_CALL = re.compile(r"^\d+\s+(?P<name>\w+)\((?P<fd>\d+)<(?P<path>[^>]*)>")


def traced_calls(trace, *args, env=None, timeout=180):
    """Runs zqdd under strace (all threads) and returns its result and the
    calls made on descriptors, in order, as (name, path) pairs."""
    e = {"ASAN_OPTIONS": "detect_leaks=0"}  # LeakSanitizer cannot run under ptrace
    e.update(env or {})
    r = subprocess.run(["strace", "-f", "-y", "-qq", "-o", str(trace), ZQDD, *map(str, args)],
                       capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL, env=_env(e))
    calls = []
    with open(trace, errors="replace") as f:
        for line in f:
            m = _STRACE_CALL.match(line)
            if m:
                calls.append((m["name"], m["path"]))
    return r, calls


def holds_open(pid, path, bound=600):
    """Whether the process opened path, polled at most bound times (a bound
    that only catches a hang)."""
    for _ in range(bound):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == str(path):
                        return True
                except OSError:
                    pass
        except OSError:
            return False
        time.sleep(0.1)
    return False


def udp_socket():
    """A UDP receiver on the loopback, at a port of the system's choosing."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def datagrams(sock):
    """Every datagram that arrived, until the socket stays quiet (bounded)."""
    sock.settimeout(1.0)
    got = []
    for _ in range(100000):
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            break
    return got


def run_reading_fifo(args, fifo, look, feed, env=None):
    """Runs args, whose input is the FIFO fifo (made here), and once the run
    has it open (its words read by then) calls look(pid), then feeds it the
    bytes feed. (whether the run opened it, what look gave, the finished
    run)."""
    os.mkfifo(fifo)
    # Opened both ways, the test's end never waits for the run.
    keep = os.open(fifo, os.O_RDWR)
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                         env=env)
    seen = None
    try:
        opened = holds_open(p.pid, fifo)
        if opened:
            seen = look(p.pid)
        os.write(keep, feed)
    finally:
        os.close(keep)
        try:
            out, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate(timeout=30)
    return opened, seen, subprocess.CompletedProcess(args, p.returncode, out, err)

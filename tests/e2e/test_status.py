"""Exit statuses from real cases, the set-up and report lines, and stopping
a run with a signal."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import BYTES_LINE, ZQDD, _env, data, fault_env, lines, make, read, records, text, zq  # noqa: E402

K = 1024
M = 1024 * 1024

SIZE_TEXT = r"[0-9.]+[A-Z]*"
DURATION = r"[^\]]*"
SPEED = r"[0-9.]+[KMGTP]?B/S"


# The exit status of each kind of outcome, from real cases: (id, input size,
# words ({src}, {dir}), fault shim settings on the input, status, text that
# stderr must hold (a regex when it starts with "re:"), text it must not).
STATUS_CASES = [
    ("0-copy", 5 * M, ["if={src}", "of={dir}/out", "bs=2M"], None, 0, None, None),
    ("1-file-not-found", 4 * K, ["if={dir}/nothing", "of={dir}/out"], None, 1,
     "open [{dir}/nothing] error: File not found.\n", None),
    ("1-path-not-found", 4 * K, ["if={src}/below", "of={dir}/out"], None, 1,
     "open [{src}/below] error: Path not found.\n", None),
    ("1-input-larger-than-a-fixed-output", 2 * M, ["if={src}", "of=dev://umem_disk?size=%d" % M, "bs=64k"], None, 1,
     "do not fit", "records out"),  # refused before anything was written
    ("2-access-denied", 4 * K, ["if={src}", "of={dir}/out"], {"open_errno": "EACCES"}, 2,
     "open [{src}] error: Access denied.\n", None),
    ("3-read-error", M, ["if={src}", "of={dir}/out", "bs=64k"], {"read": "100-101", "read_errno": "ETIMEDOUT"}, 3,
     r"re:read \[[^\]]*\] offset=0 bs=65536 errno=-40 error: ", None),
    ("7-skip-at-the-end", M, ["if={src}", "of={dir}/out", "bs=64k", "skip=16"], None, 7, "error", None),
    ("7-skip-beyond-the-end", M, ["if={src}", "of={dir}/out", "bs=64k", "skip=17"], None, 7, "error", None),
    ("7-skip-far-beyond-the-end", M, ["if={src}", "of={dir}/out", "bs=64k", "skip=20"], None, 7, None, None),
    ("7-skip-bytes-at-the-end", M, ["if={src}", "of={dir}/out", "bs=64k", "skip=1048576", "iflag=skip_bytes"], None,
     7, "error", None),
]


@pytest.mark.parametrize("size,words,shim,status,want,absent", [c[1:] for c in STATUS_CASES],
                         ids=[c[0] for c in STATUS_CASES])
def test_exit_status(tmp_path, size, words, shim, status, want, absent):
    src = tmp_path / "in"
    make(src, size)
    fill = {"src": str(src), "dir": str(tmp_path)}
    args = [w.format(**fill) for w in words]
    env = fault_env(args[0][3:], log=tmp_path / "log", **shim) if shim else None
    r = zq(*args, env=env)
    assert r.returncode == status, text(r)
    if want is not None and want.startswith("re:"):
        assert re.search(want[3:].format(**fill).encode(), r.stderr), text(r)
    elif want is not None:
        assert want.format(**fill).encode() in r.stderr, text(r)
    if absent is not None:
        assert absent.encode() not in r.stderr, text(r)
    if status == 0:
        assert read(tmp_path / "out") == read(src)


def test_pipe_input_larger_than_a_fixed_output_is_an_error(tmp_path):
    r = zq("of=dev://umem_disk?size=1000", "bs=64k", input=data(M))
    assert r.returncode == 1, text(r)
    assert b"does not fit" in r.stderr
    # A stream that exactly fills the device is a complete copy.
    r = zq("of=dev://umem_disk?size=4M", "bs=1M", input=data(4 * M))
    assert r.returncode == 0, text(r)


def test_status_8_stop_on_sigterm_with_a_final_report(tmp_path):
    out = tmp_path / "out"
    chunk = data(64 * K, seed=9)
    env = dict(os.environ)
    env.pop("ZQ_SH_DBG", None)
    errf = open(tmp_path / "err", "wb")
    # The source stays open until the run ends: its end must not pass for the stop.
    p = subprocess.Popen([ZQDD, f"of={out}", "bs=64k"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=errf, env=env)
    fed = [0]

    def feed():
        # A slow source: a chunk every 20 ms for at most 60 s.
        try:
            for _ in range(3000):
                if p.poll() is not None:
                    return
                p.stdin.write(chunk)
                p.stdin.flush()
                fed[0] += 1
                time.sleep(0.02)
        except (BrokenPipeError, ValueError):
            pass

    progress = re.compile(rb"\r\d+ bytes \(" + SIZE_TEXT.encode() + rb"\), " + SPEED.encode())
    t = threading.Thread(target=feed)
    t.start()
    try:
        # Wait (bounded) until the copy is under way, ask for an interim
        # report, and stop the run once the report is out and the run has
        # shown its progress (it goes on until stopped).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not out.exists() or out.stat().st_size < 40 * 64 * K):
            time.sleep(0.05)
        p.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (
                any(BYTES_LINE.match(l) for l in lines(read(tmp_path / "err"))) and
                progress.search(read(tmp_path / "err"))):
            time.sleep(0.05)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
        t.join()
        errf.close()
        p.stdin.close()
    err = read(tmp_path / "err")
    assert p.returncode == 8, err.decode(errors="replace")
    got = read(out)
    assert len(got) > 0 and len(got) % (64 * K) == 0
    assert got == chunk * (len(got) // len(chunk))
    ls = [l for l in lines(err) if BYTES_LINE.match(l)]
    assert len(ls) == 2, err  # the interim report and the final one
    assert int(BYTES_LINE.match(ls[-1])["bytes"]) == len(got)
    # The run lasted more than a second: progress lines were shown.
    assert progress.search(err), err


def test_setup_and_report_lines_byte_for_byte(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 5 * M)
    r = zq(f"if={src}", f"of={out}", "bs=1M")
    assert r.returncode == 0, text(r)
    ls = lines(r.stderr)
    assert re.fullmatch(r"in_file=\[%s\] dtype=\[\w+\]" % re.escape(str(src)), ls[0]), ls
    assert re.fullmatch(r"out_file=\[%s\] dtype=\[\w+\]" % re.escape(str(out)), ls[1]), ls
    assert ls[2:4] == ["block_size=[1048576]", "is_contiue=[0]"]
    assert re.fullmatch(r"in type=\[[^\]]*\] size: 5242880 \(5\.0M\) offset: 0 sector_size: \d+ \[[^\]]*\]",
                        ls[4]), ls
    assert re.fullmatch(r"out type=\[[^\]]*\] size: 0 \(%s\) offset: 0 sector_size: \d+ \[[^\]]*\]" % SIZE_TEXT,
                        ls[5]), ls
    assert ls[6:8] == ["5+0 records in", "5+0 records out"]
    assert re.fullmatch(r"5242880 bytes \(5\.0M\) copied, \[%s\], %s" % (DURATION, SPEED), ls[8]), ls
    assert ls[9:] == [""]


@pytest.mark.parametrize("words,first", [
    (["hash_mode=md5"], "in type=["),
    (["bcount_mode=u8"], "in type=["),
])
def test_setup_lines_of_input_only_modes(tmp_path, words, first):
    src = tmp_path / "in"
    make(src, M)
    r = zq(f"if={src}", *words)
    assert r.returncode == 0, text(r)
    ls = lines(r.stderr)
    assert sum(l.startswith("in type=[") for l in ls) == 1
    assert not any(l.startswith("out type=[") for l in ls)


def test_clear_setup_lines(tmp_path):
    out = tmp_path / "out"
    make(out, M)
    r = zq(f"of={out}", "clear_mode=ff", "bs=64k")
    assert r.returncode == 0, text(r)
    ls = lines(r.stderr)
    assert ls[1:3] == ["clear_chr=[FF]", "clear_bs_count=[1]"]
    assert re.fullmatch(r"out type=\[[^\]]*\] size: 1048576 \(1\.0M\) offset: 0 sector_size: \d+ \[[^\]]*\]",
                        ls[4]), ls


def test_status_none_and_noxfer(tmp_path):
    src = tmp_path / "in"
    make(src, M)
    r = zq(f"if={src}", f"of={tmp_path}/a", "status=none")
    assert r.returncode == 0 and b"records" not in r.stderr and b"bytes (" not in r.stderr
    r = zq(f"if={src}", f"of={tmp_path}/b", "status=noxfer")
    assert r.returncode == 0
    assert records(r.stderr) == "0+1 records in\n0+1 records out"


def test_passwords_stay_out_of_every_log_line(tmp_path):
    r = zq("if=zqp://bob:s3cret@127.0.0.1:1/x?alg=aes&key=" + "ab" * 32, f"of={tmp_path}/o", "level=verb",
           env={"ZQ_SH_DBG": "1"})
    assert r.returncode != 0
    assert b"cmd=[" in r.stderr
    assert b"s3cret" not in r.stderr and b"ab" * 32 not in r.stderr


@pytest.mark.parametrize("where, shim, status, words", [
    # Images open through their own driver and name the error as files do
    # (the status table above has the plain files).
    ("nothing.zqz", None, 1, "File not found."),
    ("file/below.zqz", None, 1, "Path not found."),
    ("file.zqz", "EACCES", 2, "Access denied."),
])
def test_image_open_errors_in_the_systems_words(tmp_path, where, shim, status, words):
    make(tmp_path / "file", 4 * K)
    make(tmp_path / "file.zqz", 4 * K)
    name = tmp_path / where
    env = fault_env(name, open_errno=shim) if shim else None
    r = zq(f"if={name}", f"of={tmp_path}/out", env=env)
    assert r.returncode == status, text(r)
    assert ("open [%s] error: %s\n" % (name, words)).encode() in r.stderr, text(r)


def _stop_while_waiting(tmp_path, args, stdin, stdout, started):
    """Starts zqdd, waits (bounded) until `started()` says it waits for its
    other end, stops it and gives its status and report lines."""
    errf = open(tmp_path / "err", "wb")
    env = dict(os.environ)
    env.pop("ZQ_SH_DBG", None)
    p = subprocess.Popen([ZQDD, *args], stdin=stdin, stdout=stdout, stderr=errf, env=env)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not started():
            time.sleep(0.05)
        assert started(), read(tmp_path / "err")
        time.sleep(0.3)  # the worker is now inside its wait
        assert p.poll() is None
        p.send_signal(signal.SIGTERM)
        # Nothing the run waits for comes: only the stop can end it. The bound
        # is generous; a wait that ignores the stop lasts as long as the other end.
        status = p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        errf.close()
    return status, lines(read(tmp_path / "err"))


class _FifoWriter:
    """The writer end of a named FIFO, opened by its first write (that open
    waits for the reader) and kept open until close."""

    def __init__(self, path):
        self.path, self.f = path, None

    def write(self, b):
        self.f = open(self.path, "wb")
        self.f.write(b)

    def flush(self):
        self.f.flush()

    def close(self):
        if self.f is None:
            # A reader of our own releases a writer still waiting to open.
            os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
        elif not self.f.closed:
            try:
                self.f.close()
            except BrokenPipeError:
                pass


@pytest.mark.parametrize("kind", ["pipe", "socket", "fifo"])
def test_stop_while_a_read_waits_for_more_input(tmp_path, kind):
    out = tmp_path / "out"
    chunk = data(M, seed=5)
    args, rd = ["of=%s" % out, "bs=64k"], subprocess.DEVNULL
    if kind == "fifo":
        # A named FIFO whose writer stays open: opening it for writing waits
        # for the reader, so the feeding thread opens it.
        fifo = tmp_path / "p"
        os.mkfifo(fifo)
        args.append("if=%s" % fifo)
        feed = keep = _FifoWriter(fifo)
    elif kind == "pipe":
        rd, wr = os.pipe()
        feed, keep = os.fdopen(wr, "wb"), os.fdopen(rd, "rb")
    else:
        a, b = socket.socketpair()
        feed, keep = a.makefile("wb"), b
        rd = b.fileno()
    got = lambda: out.exists() and out.stat().st_size == len(chunk)
    def send():
        try:
            feed.write(chunk)
            feed.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the run ended early: the test fails on what it copied

    t = threading.Thread(target=send)
    try:
        t.start()
        # The source stays open, with nothing more to say.
        status, ls = _stop_while_waiting(tmp_path, args, rd, subprocess.DEVNULL, got)
    finally:
        t.join(timeout=30)
        keep.close()
        feed.close()
        if kind == "socket":
            a.close()
    assert status == 8, ls
    assert read(out) == chunk
    assert [int(m["bytes"]) for m in map(BYTES_LINE.match, ls) if m] == [len(chunk)], ls


def test_stop_while_a_write_waits_for_its_reader(tmp_path):
    src = tmp_path / "in"
    make(src, 8 * M)
    rd, wr = os.pipe()
    # Nobody reads: once the pipe is full every write waits.
    try:
        full = lambda: b"out type=" in read(tmp_path / "err")
        status, ls = _stop_while_waiting(tmp_path, ["if=%s" % src, "bs=32k"], subprocess.DEVNULL, wr, full)
        pending = os.read(rd, 64 * K)
    finally:
        os.close(rd)
        os.close(wr)
    assert status == 8, ls
    # What the run reports as written is what reached the pipe, from the start of the input.
    done = [int(m["bytes"]) for m in map(BYTES_LINE.match, ls) if m]
    assert len(done) == 1 and 0 < done[0] < 8 * M, ls
    assert pending == read(src)[:len(pending)]


def _holds(path):
    """True when some process of ours has path open."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) == str(path) for fd in fds):
                return True
        except OSError:
            pass
    return False


@pytest.mark.parametrize("end", ["if", "of"])
def test_stop_while_opening_a_fifo_that_nobody_opens(tmp_path, end):
    fifo = tmp_path / "p"
    os.mkfifo(fifo)
    # Nobody ever comes to the other end: only the stop can end the wait.
    other = "of=%s/out" % tmp_path if end == "if" else "if=/dev/zero"
    # A reader waits holding the FIFO open; a writer tries to open it in turns.
    if end == "if":
        started = lambda: _holds(fifo)
    else:
        started = lambda: b"is_contiue=" in read(tmp_path / "err")
    status, ls = _stop_while_waiting(tmp_path, ["%s=%s" % (end, fifo), other], subprocess.DEVNULL,
                                     subprocess.DEVNULL, started)
    assert status == 8, ls
    assert not any("error" in l for l in ls), ls
    # Stopped before the output was opened: it is not created.
    if end == "if":
        assert not (tmp_path / "out").exists()


def test_stop_while_the_output_blocks_still_reports(tmp_path):
    # The output is a pipe nobody reads: the first write waits for room that
    # never comes. A stop then ends the run with 8 and the report, as GNU dd
    # reports where it stood when interrupted.
    src = tmp_path / "in"
    make(src, 8 * M)
    errf = open(tmp_path / "err", "wb")
    rfd, wfd = os.pipe()
    try:
        p = subprocess.Popen([ZQDD, f"if={src}", "bs=1M"], stdin=subprocess.DEVNULL, stdout=wfd, stderr=errf)
        os.close(wfd)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and b"out type=" not in read(tmp_path / "err"):
            time.sleep(0.05)
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
        os.close(rfd)
        errf.close()
    err = read(tmp_path / "err")
    assert p.returncode == 8, err.decode(errors="replace")
    assert re.search(rb"^\d+\+\d+ records in\n\d+\+\d+ records out\n", err, re.M), err
    assert any(BYTES_LINE.match(l) for l in lines(err)), err


@pytest.mark.parametrize("lost,status", [(True, 2), (False, 3)], ids=["server-lost", "read-refused"])
def test_a_server_lost_mid_copy_ends_with_2(tmp_path, lost, status):
    """A copy from a zqsd server that goes away once the copy is under way:
    the read fails, the reopen cannot reach the server, and the run ends
    with the status of an input that cannot be opened (2). A server that
    stays but keeps refusing the read ends it as a read error (3)."""
    root = tmp_path / "root"
    root.mkdir()
    src = make(root / "disk", 2 * M, seed=12)
    out = tmp_path / "out"
    srv = StandIn(root, protocol=2).__enter__()
    try:
        srv.add_fault(29, "delay", count=None, seconds=0.2)
        p = subprocess.Popen([ZQDD, "if=zqp://zq:secret@127.0.0.1:%d/disk" % srv.port, f"of={out}", "bs=64k",
                              "retry_open=1", "retry_delay_seconds=1"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=_env(None))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and (not out.exists() or out.stat().st_size < 4 * 64 * K):
            time.sleep(0.05)
        if lost:
            srv.__exit__(None, None, None)
        else:
            with srv.lock:
                srv.faults.clear()
            srv.add_fault(29, "errno", count=None, errno=-40, text="stand-in read refused")
        _, err = p.communicate(timeout=120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        srv.__exit__(None, None, None)
    shown = err.decode(errors="replace")
    assert p.returncode == status, shown
    # What was copied before is the source's.
    got = read(out)
    assert 0 < len(got) < len(src) and got == src[:len(got)], shown
    if lost:
        assert re.search(r"^open \[zqp://zq@127\.0\.0\.1:\d+/disk\] error: ", shown, re.M), shown
    else:
        assert "stand-in read refused" in shown, shown

"""The benchmarks' C++ zqsd stand-in (tests/support/zqsd_fast): zqdd reads
and writes through it checked with cmp and hashlib, its login and replies
checked with the python codec and login reference of tests/support, and
requests that lie about their entries or their frame."""
import hashlib
import os
import select
import socket
import struct
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import zqsd_login_ref as lref  # noqa: E402
import zqsd_wire as w  # noqa: E402

from dd_e2e import make, zq  # noqa: E402

M = 1024 * 1024
SERVER = os.environ.get("ZQ_SD_FAST")
pytestmark = pytest.mark.skipif(not SERVER, reason="ZQ_SD_FAST (the built stand-in) not set")


class Fast:
    """The stand-in over `root`, ended by closing its standard input."""

    def __init__(self, root):
        self.proc = subprocess.Popen([SERVER, "--root", str(root), "--port", "0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = None
        for _ in range(100):
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            line = self.proc.stdout.readline().decode() if ready else ""
            if line.startswith("port "):
                self.port = int(line.split()[1])
                break
        assert self.port, "the stand-in did not start"

    def url(self, name, user="zq:secret"):
        return "zqp://%s@127.0.0.1:%d/%s?pack=none" % (user, self.port, name)

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0
        self.proc.stdout.close()


@pytest.fixture
def root(tmp_path):
    d = tmp_path / "root"
    d.mkdir()
    return d


@pytest.fixture
def srv(root):
    s = Fast(root)
    yield s
    s.stop()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_read_and_write_of_an_odd_size_match_cmp_and_sha256(tmp_path, root, srv):
    size = 5 * M + 12345  # not a multiple of bs: the last block is short
    make(root / "in", size, seed=7)
    r = zq("if=" + srv.url("in"), "of=%s" % (tmp_path / "got"), "bs=1M")
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", root / "in", tmp_path / "got"]).returncode == 0
    r = zq("if=%s" % (tmp_path / "got"), "of=" + srv.url("out"), "bs=1M")
    assert r.returncode == 0, r.stderr
    assert os.path.getsize(root / "out") == size
    assert sha256(root / "out") == sha256(root / "in")


@pytest.mark.parametrize("user,name,want", [
    ("zq:wrong", "in", b"Wrong user or password"),
    ("nobody:secret", "in", b"Wrong user or password"),
    ("zq:secret", "../outside", b"path outside the served root"),
    ("zq:secret", "link/passwd", b"path outside the served root"),
])
def test_wrong_logins_and_paths_out_of_the_root_are_refused(tmp_path, root, srv, user, name, want):
    make(root / "in", 1000)
    make(tmp_path / "outside", 1000)
    os.symlink("/etc", root / "link")
    r = zq("if=" + srv.url(name, user), "of=%s" % (tmp_path / "got"), "retry_open=0")
    assert r.returncode != 0
    assert want in r.stderr


class Client:
    """A client over the python codec and login reference."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)

    def send(self, cmd, msg):
        self.sock.sendall(w.frame(1, cmd, msg))

    def call(self, cmd, *entries):
        self.send(cmd, w.message(*entries))
        return self.reply(cmd)

    def reply(self, cmd):
        got = w.read_frame(self.sock)
        assert got is not None, "no reply to %d" % cmd
        proto, rcmd, msg = got
        assert (proto, rcmd) == (2, cmd)
        return w.parse_message(msg)

    def login(self):
        assert self.call(1, w.s("user", ":"), w.s("passwd", ""))["errno"] == 1  # the probe: challenge wanted
        v = self.call(90, w.s("user", "zq"), w.i32("ver", 1))
        assert v["errno"] == 0 and len(v["cert"]) == 256
        v = self.call(91, w.s("lkey", lref.login_key("zq", "secret", v["cert"])))
        assert v["errno"] == 0, v

    def open(self, path):
        v = self.call(10, w.s("path", path), w.i64("mode", 1))
        assert v["errno"] == 0, v
        return v["fd"]


def test_replies_parse_with_the_python_codec(root, srv):
    body = make(root / "in", 70001, seed=3)
    c = Client(srv.port)
    assert c.call(10, w.s("path", "in"), w.i64("mode", 1))["errno"] == -38  # not logged in
    c.login()
    fd = c.open("/in")
    assert fd > 1 << 32
    v = c.call(19, w.i64("fd", fd))
    assert (v["type"], v["len"], v["sector_bytes"]) == (2, 70001, 512)
    for off, n in ((0, 4096), (70000, 4096), (70001, 10), (5, 0)):
        v = c.call(29, w.i64("fd", fd), w.i32("len", n), w.i64("offset", off))
        assert (v["errno"], v["len"], v["data"]) == (0, len(body[off:off + n]), body[off:off + n])
    v = c.call(12, w.i64("fd", fd), w.i32("len", 3))
    assert v["data"] == body[:3]
    assert c.call(15, w.i64("fd", fd), w.i64("offset", 0), w.i64("mode", 2))["offset"] == 70001
    assert c.call(20, w.i64("fd", 0), w.i32("cmd", 10001), w.b("data", b"lz4\0"))["errno"] == -37
    assert c.call(11, w.i64("fd", fd))["errno"] == 0
    assert c.call(29, w.i64("fd", fd), w.i32("len", 1), w.i64("offset", 0))["errno_str"] == "invalid fd"


def named(etype, name, value):
    """A named entry of any type and value."""
    return w.attr(etype, w.name_area(name) + value, named=True)


# Requests that lie: each is answered with errno -2 and the connection goes on.
@pytest.mark.parametrize("entries,text", [
    ([named(w.INT32, b"len", b"\0\0\1")], "malformed request"),       # an int32 of 3 bytes
    ([named(w.STRING, b"path", b"abc")], "malformed request"),        # a string without its NUL
    ([w.attr(w.INT64, struct.pack(">H", 2), named=True)], "malformed request"),  # a name past the entry
    ([named(9, b"fd", b"\0" * 8)], "malformed request"),              # no such type
    ([w.s("fd", "3"), w.i32("len", 1), w.i64("offset", 0)], "not a number: fd"),
    ([w.i32("len", 1), w.i64("offset", 0)], "missing fd"),
    ([w.i64("fd", 0), w.i32("len", 1 << 30), w.i64("offset", 0)], "invalid fd"),
])
def test_lying_entries_get_an_error_reply(root, srv, entries, text):
    make(root / "in", 100)
    c = Client(srv.port)
    c.login()
    fd = c.open("in")
    c.send(29, w.message(*entries))
    v = c.reply(29)
    assert (v["errno"], v["errno_str"]) == (-2, text)
    v = c.call(29, w.i64("fd", fd), w.i32("len", 1 << 30), w.i64("offset", 0))
    assert v["errno"] == -2  # a length beyond any frame
    assert c.call(29, w.i64("fd", fd), w.i32("len", 10), w.i64("offset", 0))["len"] == 10


@pytest.mark.parametrize("frame", [
    b"ZX\1\x1d" + struct.pack(">I", (2 << 24) | 4),  # bad magic
    b"ZQ\1\x1d" + struct.pack(">I", (2 << 24) | 2),  # a length below the head word
    b"ZQ\1\x1d" + struct.pack(">I", (2 << 24) | 64) + b"\0" * 8,  # ends before its length
])
def test_lying_frames_end_the_connection_and_the_server_goes_on(tmp_path, root, srv, frame):
    make(root / "in", 100)
    c = Client(srv.port)
    c.login()
    c.sock.sendall(frame)
    c.sock.shutdown(socket.SHUT_WR)
    assert c.sock.recv(16) == b""
    r = zq("if=" + srv.url("in"), "of=%s" % (tmp_path / "got"))
    assert r.returncode == 0, r.stderr

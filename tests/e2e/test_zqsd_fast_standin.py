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
import time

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
        # A loaded machine may take seconds to start it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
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
        assert self.proc.wait(60) == 0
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

    def open(self, path, mode=1):
        v = self.call(10, w.s("path", path), w.i64("mode", mode))
        assert v["errno"] == 0, v
        return v["fd"]

    def pread(self, fd, n, off):
        v = self.call(29, w.i64("fd", fd), w.i32("len", n), w.i64("offset", off))
        assert v["errno"] == 0, v
        return v["data"]

    def read(self, fd, n):
        v = self.call(12, w.i64("fd", fd), w.i32("len", n))
        assert v["errno"] == 0, v
        return v["data"]

    def write(self, fd, data, off=None):
        """cmd 30 at off, or cmd 13 at the file position; the count written."""
        if off is None:
            v = self.call(13, w.i64("fd", fd), w.i32("flags", 0), w.i32("len", len(data)), w.b("data", data))
        else:
            v = self.call(30, w.i64("fd", fd), w.i32("flags", 0), w.i32("len", len(data)), w.i64("offset", off),
                          w.b("data", data))
        assert v["errno"] == 0, v
        return v["len"]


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


# The next block is read ahead while a reply goes out: the blocks read must
# be the file's whatever the sizes, the block length and the kind of read.
@pytest.mark.parametrize("size,bs", [
    (5 * M + 12345, "1M"),
    (3 * M + 17, "65537"),
    (2 * M, "2M"),            # a multiple of bs: the read ahead past the end finds nothing
    (1, "4096"),
    (700001, "1000003"),      # one short block
])
def test_sequential_reads_of_odd_sizes_match_cmp_and_sha256(tmp_path, root, srv, size, bs):
    make(root / "in", size, seed=size % 251)
    r = zq("if=" + srv.url("in"), "of=%s" % (tmp_path / "got"), "bs=" + bs)
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", root / "in", tmp_path / "got"]).returncode == 0
    assert sha256(tmp_path / "got") == sha256(root / "in")


# (offset, len) of each request in turn, None for a read at the file position:
# runs that the read ahead serves and changes of length, offset and kind
# that it must not.
@pytest.mark.parametrize("steps", [
    [(0, 4096), (4096, 4096), (8192, 4096), (12288, 1000), (13288, 4096), (0, 4096), (4096, 4096)],
    [(100, 7), (107, 7), (114, 8), (122, 7), (50000, 7), (50007, 7)],
    [(None, 4096), (None, 4096), (4096, 4096), (None, 4096), (None, 3000), (None, 4096)],
    [(0, 65536), (65536, 65536), (131072, 65536), (65536, 65536), (131072, 0), (131072, 65536)],
    [(190000, 5000), (195000, 5000), (200000, 5000), (205000, 5000)],  # across the end, then past it
])
def test_reads_whose_offset_or_length_change_get_the_file_bytes(root, srv, steps):
    body = make(root / "in", 200001, seed=9)
    c = Client(srv.port)
    c.login()
    fd = c.open("in")
    pos = 0
    for off, n in steps:
        if off is None:
            assert c.read(fd, n) == body[pos:pos + n]
            pos = min(pos + n, len(body))
        else:
            assert c.pread(fd, n, off) == body[off:off + n]


def change_pwrite(c, fd, path, at, new):
    wfd = c.open(path, 2)
    assert c.write(wfd, new, at) == len(new)


def change_write_at_position(c, fd, path, at, new):
    wfd = c.open(path, 2)
    assert c.call(15, w.i64("fd", wfd), w.i64("offset", at), w.i64("mode", 0))["offset"] == at
    assert c.write(wfd, new) == len(new)


def change_truncate(c, fd, path, at, new):
    wfd = c.open(path, 2)
    assert c.call(16, w.i64("fd", wfd), w.i64("len", at))["errno"] == 0


def change_open_truncating(c, fd, path, at, new):
    c.open(path, 0x2 | 0x20)


# A second session changes the block that the first one has read ahead:
# the first must see the change, however it was made.
@pytest.mark.parametrize("change,positional", [
    (change_pwrite, True), (change_pwrite, False),
    (change_write_at_position, True), (change_write_at_position, False),
    (change_truncate, True), (change_truncate, False),
    (change_open_truncating, True), (change_open_truncating, False),
])
@pytest.mark.parametrize("bs", [4096, 300000])  # the change's write small or taken in pieces
def test_a_change_from_another_session_is_seen_by_the_next_read(root, srv, change, positional, bs):
    size = 6 * bs + 11
    body = bytearray(make(root / "in", size, seed=4))
    reader, writer = Client(srv.port), Client(srv.port)
    reader.login()
    writer.login()
    fd = reader.open("in")

    def block(k):
        return reader.pread(fd, bs, k * bs) if positional else reader.read(fd, bs)

    assert block(0) == body[:bs]
    assert block(1) == body[bs:2 * bs]  # the third block is read ahead by now
    new = bytes((i * 7 + 3) % 256 for i in range(bs // 2 + 1))
    change(writer, fd, "in", 2 * bs + 5, new)
    if change is change_truncate:
        del body[2 * bs + 5:]
    elif change is change_open_truncating:
        del body[:]
    else:
        body[2 * bs + 5:2 * bs + 5 + len(new)] = new
    assert block(2) == bytes(body[2 * bs:3 * bs])
    assert block(3) == bytes(body[3 * bs:4 * bs])


def test_a_file_closed_and_reopened_in_the_session_reads_afresh(root, srv):
    make(root / "a", 20000, seed=1)
    body_b = make(root / "b", 20000, seed=2)
    c = Client(srv.port)
    c.login()
    fd = c.open("a")
    c.pread(fd, 4096, 0)  # the second block of "a" read ahead
    assert c.call(11, w.i64("fd", fd))["errno"] == 0
    fd = c.open("b")
    assert c.pread(fd, 4096, 4096) == body_b[4096:8192]
    assert c.read(fd, 4096) == body_b[:4096]


# A large write's block is written piece by piece as it arrives (pieces of
# 256 KiB): block sizes around a piece and past a zqdd block.
@pytest.mark.parametrize("bs", [1, 262143, 262144, 262145, 2 * M + 3])
def test_writes_in_pieces_match_cmp_and_sha256(tmp_path, root, srv, bs):
    size = 3 * bs + 5 if bs > 1 else 7
    make(tmp_path / "in", size, seed=bs % 253)
    r = zq("if=%s" % (tmp_path / "in"), "of=" + srv.url("out"), "bs=%d" % bs)
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", tmp_path / "in", root / "out"]).returncode == 0
    assert sha256(root / "out") == sha256(tmp_path / "in")
    c = Client(srv.port)  # both kinds of write, over a file with bytes after the block
    c.login()
    fd = c.open("out", 4)
    block = bytes((i * 13 + 1) % 256 for i in range(bs))
    assert c.write(fd, block, bs + 1) == bs
    assert c.call(15, w.i64("fd", fd), w.i64("offset", 2), w.i64("mode", 0))["offset"] == 2
    assert c.write(fd, block) == bs
    afd = c.open("out", 0x2 | 0x10)  # appending: no splice into such a file
    assert c.write(afd, block) == bs
    want = bytearray(open(tmp_path / "in", "rb").read())
    want[bs + 1:2 * bs + 1] = block
    want[2:bs + 2] = block
    want += block
    assert hashlib.sha256(open(root / "out", "rb").read()).hexdigest() == hashlib.sha256(want).hexdigest()


# A write that fails gets the same error whether its block is taken whole
# or in pieces, and the session goes on.
@pytest.mark.parametrize("n", [3, 300001])
@pytest.mark.parametrize("positional", [True, False])
def test_a_failing_write_gets_the_error_of_the_write(root, srv, n, positional):
    body = make(root / "in", 1000)
    c = Client(srv.port)
    c.login()
    fd = c.open("in")  # read only
    entries = [w.i64("fd", fd), w.i32("flags", 0), w.i32("len", n)] + ([w.i64("offset", 0)] if positional else [])
    v = c.call(30 if positional else 13, *entries, w.b("data", b"z" * n))
    assert v["errno"] < 0 and v["errno_str"] == "Bad file descriptor", v
    assert c.pread(fd, 10, 0) == body[:10]
    assert open(root / "in", "rb").read() == body


def write_head(fd=None, n=1000):
    return [w.i64("fd", fd), w.i32("flags", 0), w.i32("len", n), w.i64("offset", 0)]


def data_claiming(claim, value):
    """A data entry whose head claims a value of `claim` bytes over `value`."""
    raw = 4 + 8 + claim
    return struct.pack(">I", w.EXTENDED | (w.BINARY << 24) | raw) + w.name_area(b"data") + value


# Write requests larger than the first part the server parses, that lie
# about their data: each gets the error reply, nothing is written, and the
# session goes on.
@pytest.mark.parametrize("entries,text", [
    (lambda fd: write_head(fd) + [data_claiming(2000, b"x" * 1000)], "data of 0 bytes for len=1000"),
    (lambda fd: write_head(fd) + [data_claiming(500, b"x" * 1000)], "data of 500 bytes for len=1000"),
    (lambda fd: write_head(fd, 999) + [w.b("data", b"x" * 1000)], "data of 1000 bytes for len=999"),
    (lambda fd: write_head(fd, -1) + [w.b("data", b"x" * 1000)], "data of 1000 bytes for len=-1"),
    (lambda fd: write_head(fd)[:2] + [w.b("data", b"x" * 1000)], "missing len"),
    (lambda fd: write_head(fd + 1) + [w.b("data", b"x" * 1000)], "invalid fd"),
    (lambda fd: write_head(fd) + [w.b("data", b"x" * 1000), named(w.INT32, b"len", b"\0\0\1")],
     "malformed request"),
    (lambda fd: [w.attr(w.INT64, b"\0", named=True)] + write_head(fd) + [w.b("data", b"x" * 1000)],
     "malformed request"),  # an entry too short for its name length
], ids=["data-past-the-frame", "bytes-after-the-data", "len-short", "len-negative", "no-len", "bad-fd",
        "bad-entry-after-the-data", "bad-entry-first"])
def test_lying_write_frames_get_an_error_reply(tmp_path, root, srv, entries, text):
    make(root / "in", 100)
    c = Client(srv.port)
    c.login()
    fd = c.open("out", 0x2 | 0x8)
    v = c.call(30, *entries(fd))
    assert (v["errno"], v["errno_str"]) == (-2, text)
    assert os.path.getsize(root / "out") == 0
    assert c.write(fd, b"abc", 0) == 3
    r = zq("if=" + srv.url("in"), "of=%s" % (tmp_path / "got"))
    assert r.returncode == 0, r.stderr


def test_a_write_whose_data_is_not_last_is_written_whole(root, srv):
    c = Client(srv.port)
    c.login()
    fd = c.open("out", 0x2 | 0x8)
    block = bytes(range(256)) * 5
    v = c.call(30, w.i64("fd", fd), w.b("data", block), w.i32("len", len(block)), w.i64("offset", 3))
    assert (v["errno"], v["len"]) == (0, len(block))
    assert open(root / "out", "rb").read() == b"\0" * 3 + block


def test_a_write_cut_short_ends_its_connection_and_the_server_goes_on(tmp_path, root, srv):
    make(root / "in", 100)
    c = Client(srv.port)
    c.login()
    fd = c.open("out", 0x2 | 0x8)
    whole = w.frame(1, 30, w.message(*write_head(fd, 600000), w.b("data", b"y" * 600000)))
    c.sock.sendall(whole[:400000])
    c.sock.shutdown(socket.SHUT_WR)
    assert c.sock.recv(16) == b""
    r = zq("if=" + srv.url("in"), "of=%s" % (tmp_path / "got"))
    assert r.returncode == 0, r.stderr

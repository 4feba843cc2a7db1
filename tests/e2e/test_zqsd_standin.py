"""The stand-in zqsd server of tests/support, checked byte for byte against
frames written by hand from the protocol's layout, and its file commands
and jobs against python's own file and hash tools."""
import hashlib
import os
import socket
import struct
import sys

import lz4.block
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import zqsd_wire as w  # noqa: E402
from zqsd_standin import StandIn, pwd_form  # noqa: E402

# Probe login (command 1, user ":" and an empty password), by hand:
PROBE = bytes.fromhex(
    "5a510101" "02000028"
    "8400000e" "0004" "75736572" "0000" "3a00" "0000"
    "84000011" "0006" "706173737764" "0000" "0000" "00" "000000")
# Its answer from a plain-login server: errno 1 and the refusal text.
PROBE_REPLY = bytes.fromhex(
    "5a510101" "0200003c"
    "86000010" "0005" "6572726e6f" "00" "00000001"
    "84000027" "0009" "6572726e6f5f737472" "00") + b"Wrong user or password\0" + b"\0"


class Client:
    """A plain client over the python codec, one request and one reply."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)

    def raw(self, data):
        self.sock.sendall(data)
        return w.read_frame(self.sock)

    def call(self, cmd, *entries):
        got = self.raw(w.frame(1, cmd, w.message(*entries)))
        assert got is not None, "no reply to %d" % cmd
        proto, rcmd, msg = got
        assert rcmd == cmd
        return proto, w.parse_message(msg)

    def ok(self, cmd, *entries):
        _, v = self.call(cmd, *entries)
        assert v["errno"] == 0, v
        return v

    def close(self):
        self.sock.close()


@pytest.fixture
def root(tmp_path):
    d = tmp_path / "root"
    d.mkdir()
    return d


def login(c):
    return c.ok(1, w.s("user", "zq"), w.s("passwd", pwd_form("secret")))


def test_probe_login_bytes_match_the_hand_written_frames(root):
    with StandIn(root) as srv:
        c = Client(srv.port)
        c.sock.sendall(PROBE)
        got = w.recv_exact(c.sock, len(PROBE_REPLY))
        c.close()
    assert got.hex() == PROBE_REPLY.hex()
    assert srv.journal[0]["entries"] == {"user": ":", "passwd": ""}


def test_plain_login_protocol_byte_and_info(root):
    with StandIn(root, protocol=1, version="1.6.4", plat="windows") as srv:
        c = Client(srv.port)
        proto, v = c.call(1, w.s("user", "zq"), w.s("passwd", "wrong"))
        assert (proto, v["errno"], v["errno_str"]) == (1, 1, "Wrong user or password")
        proto, v = c.call(4, w.s("param", ""))
        assert v["errno"] != 0  # not logged in
        assert login(c)["os_type"] == 1
        info = c.ok(4, w.s("param", ""))["info"]
        c.close()
    assert "ver=[1.6.4]\n" in info and "plat=[windows]\n" in info


def test_challenge_login(root):
    with StandIn(root, protocol=2, users={"u": "pw"}) as srv:
        c = Client(srv.port)
        proto, v = c.call(1, w.s("user", ":"), w.s("passwd", ""))
        assert (proto, v["errno"]) == (2, 1)
        v = c.ok(90, w.s("user", "u"), w.i32("ver", 1))
        cert = v["cert"]
        assert len(cert) == 256 and int(cert, 16) >= 0
        key = hashlib.sha1(b"ZQSDK" + b"u" + pwd_form("pw").encode() + cert.encode()).hexdigest()
        _, bad = c.call(91, w.s("lkey", "0" * 40))
        assert bad["errno"] == 1
        c.ok(90, w.s("user", "u"), w.i32("ver", 1))
        _, v = c.call(91, w.s("lkey", key))
        assert v["errno"] == 1  # the key of an old cert
        cert = c.ok(90, w.s("user", "u"), w.i32("ver", 1))["cert"]
        key = hashlib.sha1(b"ZQSDK" + b"u" + pwd_form("pw").encode() + cert.encode()).hexdigest()
        c.ok(91, w.s("lkey", key))
        c.ok(4, w.s("param", ""))
        c.close()


def test_file_commands_with_the_lz4_packer(root):
    data = os.urandom(100000) + b"\0" * 50000
    (root / "disk.img").write_bytes(data)
    with StandIn(root) as srv:
        c = Client(srv.port)
        login(c)
        c.ok(20, w.i64("fd", 0), w.i32("cmd", 10001), w.i32("len", 4), w.b("data", b"lz4\0"))
        fd = c.ok(10, w.s("path", "/disk.img"), w.i64("mode", 0x4))["fd"]
        assert fd > 0xFFFFFFFF
        info = c.ok(19, w.i64("fd", fd))
        assert (info["len"], info["sector_bytes"]) == (len(data), 512)
        v = c.ok(29, w.i64("fd", fd), w.i32("len", 60000), w.i64("offset", 90000))
        got = lz4.block.decompress(v["data"], uncompressed_size=v["len"])
        assert got == data[90000:150000]
        new = b"\x07" * 70000
        packed = lz4.block.compress(new, store_size=False)
        assert c.ok(30, w.i64("fd", fd), w.i32("flags", 0), w.i32("len", len(new)), w.i64("offset", 5),
                    w.b("data", packed))["len"] == len(new)
        assert c.ok(15, w.i64("fd", fd), w.i64("offset", -4096), w.i64("mode", 2))["offset"] == len(data) - 4096
        c.ok(16, w.i64("fd", fd), w.i64("len", 120000))
        c.ok(14, w.i64("fd", fd))
        c.ok(11, w.i64("fd", fd))
        _, v = c.call(10, w.s("path", "/../../etc/passwd"), w.i64("mode", 0x1))
        assert v["errno"] == -38
        c.raw(w.frame(1, 2, w.message()))  # exit: no reply
        c.close()
    want = bytearray(data[:120000])
    want[5:70005] = new
    assert (root / "disk.img").read_bytes() == bytes(want)
    assert [j["cmd"] for j in srv.journal] == [1, 20, 10, 19, 29, 30, 15, 16, 14, 11, 10, 2]


def test_server_jobs_match_python(root):
    data = os.urandom(300000)
    (root / "d").write_bytes(data)
    with StandIn(root) as srv:
        c = Client(srv.port)
        login(c)
        fd = c.ok(10, w.s("path", "d"), w.i64("mode", 0x4))["fd"]

        def ctl(code, arg, olen=1 << 20):
            return c.ok(8, w.i64("fd", fd), w.i32("cmd", code), w.b("data", arg), w.i32("olen", olen))["data"]

        ctl(10103, b"%x\t%u\t%u\t%u\t\0" % (fd, 0x1 | 0x4 | 0x10, 65536, 0))
        ctl(10104, b"0\t200000\0")
        ctl(10104, b"200000\t100000\0")
        assert ctl(10105, b"1\0") == hashlib.md5(data).digest()
        assert ctl(10105, b"16\0") == hashlib.sha256(data).digest()
        plist = ctl(10113, b"").rstrip(b"\0").decode()
        blocks = [data[200000 + i:min(300000, 200000 + i + 65536)] for i in range(0, 100000, 65536)]
        assert plist == "pmd5 " + "|".join(hashlib.md5(x).hexdigest() for x in blocks)

        ctl(10106, b"%x\t0\t%u\t0\t\0" % (fd, 65536))
        counts = ctl(10107, b"1000\t250000\0").rstrip(b"\0").decode().split(",")
        assert [int(x, 16) for x in counts] == [data[1000:251000].count(v) for v in range(256)]

        ctl(10109, b"%x\t%u\t%u\0" % (fd, 0xAB, 4096))
        assert ctl(10108, b"10\t10000\0").rstrip(b"\0") == b"10000"
        req = struct.pack("<QIIII", 5, 0, 8, 20000, 4)
        rep = ctl(10114, req)
        c.close()
    now = (root / "d").read_bytes()
    assert now[10:10010] == b"\xab" * 10000 and now[10010:] == data[10010:]
    assert rep == struct.pack("<I", 8) + now[5:13] + struct.pack("<I", 4) + now[20005:20009]


def body_cut_short(sock):
    head = w.recv_exact(sock, 8)
    need = w.pad4(struct.unpack(">I", head[4:])[0] & 0xFFFFFF) - 4
    return len(w.recv_exact(sock, need)) < need  # and the server closed


@pytest.mark.parametrize("kind,arg,check", [
    ("magic", {}, lambda s: s.recv(2) == b"ZX"),
    ("wrong_cmd", {}, lambda s: w.recv_exact(s, 4)[3] == 5),
    ("bad_len", {"raw": 2}, lambda s: struct.unpack(">I", w.recv_exact(s, 8)[4:])[0] & 0xFFFFFF == 2),
    ("short_body", {}, lambda s: body_cut_short(s)),
    ("close", {}, lambda s: s.recv(1) == b""),
    ("missing_slot", {}, lambda s: "info" not in w.parse_message(w.read_frame(s)[2])),
    ("errno", {"errno": 5, "text": "bad\x1b[31m"}, lambda s: w.parse_message(w.read_frame(s)[2])["errno"] == 5),
])
def test_faults(root, kind, arg, check):
    with StandIn(root) as srv:
        srv.add_fault(4, kind, **arg)
        c = Client(srv.port)
        login(c)
        c.sock.sendall(w.frame(1, 4, w.message(w.s("param", ""))))
        assert check(c.sock)
        c.close()

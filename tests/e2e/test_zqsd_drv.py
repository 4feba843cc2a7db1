"""zqp and zqps devices through the zqdd command against the stand-in zqsd
server of tests/support: copies checked with cmp, server-side jobs with
sha256sum and the server's journal, TLS through stunnel4, SOCKS5 through
microsocks, and the faults the stand-in plays."""
import base64
import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import bytes_line, make, read, text, zq  # noqa: E402
from dd_e2e import same as cmp_equal, zqz_ref as ref  # noqa: E402

K = 1024
M = 1024 * 1024
RETRY = ["retry_open=3", "retry_delay_seconds=0"]


def url(srv, name, query="", scheme="zqp", host="127.0.0.1", port=None):
    return "%s://zq:secret@%s:%d/%s%s" % (scheme, host, port or srv.port, name, "?" + query if query else "")


def sha256sum(path):
    return subprocess.run(["sha256sum", str(path)], capture_output=True, text=True, check=True).stdout.split()[0]


def writes(srv):
    return [j for j in srv.journal if j["cmd"] in (13, 30)]


def srv_calls(srv):
    return [j["entries"].get("cmd") for j in srv.journal if j["cmd"] == 8]


@pytest.fixture
def root(tmp_path):
    d = tmp_path / "root"
    d.mkdir()
    return d


# Server versions and platforms: positional commands from 1.6.4, a seek and
# plain reads and writes before; windows servers get their per-file
# time-outs before the first read and write.
@pytest.mark.parametrize("version,plat,reads,writes_", [
    ("1.8.5", "linux", {29}, {30}),
    ("1.6.3", "linux", {12}, {13}),
    ("1.8.5", "windows", {29}, {30}),
])
def test_file_to_zqp_and_back_is_cmp_equal(tmp_path, root, version, plat, reads, writes_):
    src, back = tmp_path / "src", tmp_path / "back"
    make(src, 5 * M + 4321, seed=3)
    with StandIn(root, protocol=2, version=version, plat=plat) as srv:
        r = zq(f"if={src}", f"of={url(srv, 'disk.img')}", "bs=1M")
        assert r.returncode == 0, text(r)
        assert int(bytes_line(r.stderr)["bytes"]) == 5 * M + 4321
        assert cmp_equal(src, root / "disk.img")
        r = zq(f"if={url(srv, 'disk.img')}", f"of={back}", "bs=1M")
        assert r.returncode == 0, text(r)
        cmds = srv.commands()
    assert cmp_equal(src, back)
    data_cmds = {c for c in cmds if c in (12, 13, 29, 30)}
    assert data_cmds == reads | writes_
    if version == "1.6.3":
        assert 15 in cmds  # the seek that places the plain commands
    ioctls = [j["entries"].get("cmd") for j in srv.journal if j["cmd"] == 20]
    if plat == "windows":
        first_read, first_write = cmds.index(29), cmds.index(30)
        assert 10105 in ioctls and 10100 in ioctls
        timeouts = [i for i, j in enumerate(srv.journal) if j["cmd"] == 20 and j["entries"].get("cmd") in
                    (10100, 10105)]
        assert min(timeouts) < first_write and max(timeouts) < first_read
    else:
        assert 10100 not in ioctls and 10105 not in ioctls


def test_a_missing_remote_file_names_the_servers_error(tmp_path, root):
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={url(srv, 'nothing')}", f"of={tmp_path}/out", "retry_delay_seconds=0")
    assert r.returncode != 0
    assert b"No such file or directory" in r.stderr, text(r)
    assert b"secret" not in r.stderr


ESCAPES = "\x1b]0;pwned\x07\x1b[2J\r\nFAKE: 0 bytes copied\n"


def test_server_texts_reach_the_terminal_without_their_escapes(tmp_path, root):
    """A server's device information text and error texts with terminal
    escapes and line breaks: zqdd shows them without any control character,
    so they neither retitle nor clear the terminal nor forge a line."""
    make(root / "disk.img", 4096, seed=5)
    with StandIn(root, protocol=2, dev_info=ESCAPES) as srv:
        r = zq(f"if={url(srv, 'disk.img')}", f"of={tmp_path}/out", "bs=4k")
        assert r.returncode == 0, text(r)
        srv.add_fault(10, "errno", errno=-102, text="gone" + ESCAPES)
        bad = zq(f"if={url(srv, 'disk.img')}", f"of={tmp_path}/out2", "retry_delay_seconds=0")
    assert bad.returncode != 0
    for res in (r, bad):
        shown = res.stdout + res.stderr
        assert not any(c < 0x20 and c not in (0x0a,) or c == 0x7f for c in shown), text(res)
        assert not any(line.startswith(b"FAKE") for line in shown.splitlines()), text(res)
    assert b"]0;pwned[2JFAKE: 0 bytes copied" in r.stderr, text(r)
    assert b"gone]0;pwned" in bad.stderr, text(bad)


def packed_records(img):
    """The records' packed bytes as they lie in the image."""
    sys.path.insert(0, os.path.join(HERE, "..", "lib", "libzqz"))
    import zqz_ref
    return zqz_ref.packed_of(img)


@pytest.mark.parametrize("transport", ["on", "off"])
def test_zqz_image_to_zqp_with_and_without_pack_transport(tmp_path, root, transport):
    src, img = tmp_path / "src", tmp_path / "in.zqz"
    # Text with random stretches: some blocks pack well, some do not.
    rnd = os.urandom(256 * K)
    words = b"copy engine zqz the of and to in is for with read write data disk packed block".split()
    pick = random.Random(4)
    body = b" ".join(pick.choice(words) for _ in range(60000))[:256 * K]
    with open(src, "wb") as f:
        for i in range(6):
            f.write(body if i % 2 == 0 else rnd)
        f.write(body[:777])
    # Packed by another lz4 setting than zqdd's own: repacked blocks differ.
    ref("encode", src, img, "le", 64 * K, 0, 1, "none", 60)
    extra = [] if transport == "on" else ["disable_pack_transport=1"]
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={img}", f"of={url(srv, 'out')}", "bs=64k", *extra)
        assert r.returncode == 0, text(r)
        sent = [bytes.fromhex(j["entries"]["data"]) for j in writes(srv)]
    assert cmp_equal(src, root / "out")
    records = packed_records(img)
    if transport == "on":
        assert sent == records, "packed blocks passed through unchanged"
    else:
        assert sent != records


def make_certs(d):
    def ossl(*a):
        subprocess.run(["openssl", *a], check=True, capture_output=True)
    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=zq test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.crt")
    with open(f"{d}/srv.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=zq srv",
         "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr")
    ossl("x509", "-req", "-days", "2", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.crt", "-CAkey", f"{d}/ca.key",
         "-CAcreateserial", "-out", f"{d}/srv.crt", "-extfile", f"{d}/srv.ext")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Daemon:
    def __init__(self, argv, port, log):
        self.port = port
        self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        assert wait_port(port, self.proc), "%s did not start" % argv[0]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


def test_zqps_through_stunnel(tmp_path, root):
    d = tmp_path / "tls"
    d.mkdir()
    make_certs(d)
    src, back = tmp_path / "src", tmp_path / "back"
    make(src, 3 * M + 99, seed=5)
    env = {"ZQ_CA_FILE": f"{d}/ca.crt"}
    # The plain login: allowed over zqps, where the certificate is checked.
    with StandIn(root, protocol=1) as srv:
        port = free_port()
        with open(d / "st.conf", "w") as f:
            f.write(f"foreground = yes\npid =\nsyslog = no\ndebug = 3\noutput = {d}/stunnel.log\n[zq]\n"
                    f"accept = 127.0.0.1:{port}\ncert = {d}/srv.crt\nkey = {d}/srv.key\n"
                    f"connect = 127.0.0.1:{srv.port}\n")
        with open(d / "out.log", "w") as log:
            st = Daemon(["stunnel4", str(d / "st.conf")], port, log)
        try:
            dev = url(srv, "disk", scheme="zqps", host="localhost", port=port)
            r = zq(f"if={src}", f"of={dev}", "bs=1M", env=env)
            assert r.returncode == 0, text(r)
            r = zq(f"if={dev}", f"of={back}", "bs=256k", env=env)
            assert r.returncode == 0, text(r)
            # A CA that did not sign the server's certificate: refused.
            r = zq(f"if={dev}", f"of={tmp_path}/x", env={"ZQ_CA_FILE": f"{d}/srv.crt"})
            assert r.returncode != 0
            # zqp to the TLS port is no login: the plain form is never sent in clear.
            plain = url(srv, "disk")
            r = zq(f"if={plain}", f"of={tmp_path}/y", "retry_delay_seconds=0")
            assert r.returncode != 0 and b"refused without zqps" in r.stderr, text(r)
        finally:
            st.stop()
    assert cmp_equal(src, root / "disk") and cmp_equal(src, back)


def test_through_a_socks5_proxy(tmp_path, root):
    src, back = tmp_path / "src", tmp_path / "back"
    make(src, 2 * M + 5, seed=6)
    port = free_port()
    with StandIn(root, protocol=2) as srv, open(tmp_path / "ms.log", "w") as log:
        proxy = Daemon(["microsocks", "-i", "127.0.0.1", "-p", str(port)], port, log)
        try:
            env = {"http_proxy": f"socks5://127.0.0.1:{port}"}
            r = zq(f"if={src}", f"of={url(srv, 'disk')}", "bs=1M", env=env)
            assert r.returncode == 0, text(r)
            r = zq(f"if={url(srv, 'disk')}", f"of={back}", "bs=1M", env=env)
            assert r.returncode == 0, text(r)
            # The proxy is in the way: with it gone, no connection.
            proxy.stop()
            r = zq(f"if={url(srv, 'disk')}", f"of={tmp_path}/z", "retry_delay_seconds=0", env=env)
            assert r.returncode != 0
        finally:
            proxy.stop()
    assert cmp_equal(src, root / "disk") and cmp_equal(src, back)


def digests(stdout):
    out = {}
    for line in stdout.decode().splitlines():
        if ": " in line and not line.startswith("http"):
            k, v = line.split(": ", 1)
            out[k.lower()] = v
    return out


@pytest.mark.parametrize("local", [False, True])
def test_hash_mode_on_a_zqp_device(root, local):
    make(root / "disk", 3 * M + 12345, seed=7)
    extra = ["conv=cal_force_local"] if local else []
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={url(srv, 'disk')}", "hash_mode=sha256,md5", "bs=1M", *extra)
        calls = srv_calls(srv)
        reads = [j for j in srv.journal if j["cmd"] in (12, 29)]
    assert r.returncode == 0, text(r)
    got = digests(r.stdout)
    assert got["sha256"] == sha256sum(root / "disk")
    assert got["md5"] == hashlib.md5(read(root / "disk")).hexdigest()
    if local:
        assert 10103 not in calls and reads, "the client read and hashed the bytes"
    else:
        assert 10103 in calls and 10104 in calls and not reads, "the server hashed next to the data"


def test_a_device_with_a_cipher_hashes_locally(root):
    key = "ab" * 32
    make(root / "disk", 1 * M, seed=8)
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={url(srv, 'disk', 'alg=aes&key=' + key)}", "hash_mode=sha256", "bs=256k")
        calls = srv_calls(srv)
    assert r.returncode == 0, text(r)
    assert 10103 not in calls


def test_diff_and_sync_between_a_file_and_a_zqp_device(tmp_path, root):
    a = bytearray(os.urandom(2 * M + 777))
    b = bytearray(a)
    for off in (5, 70000, M + 3, len(b) - 1):
        b[off] ^= 0x5A
    (tmp_path / "a").write_bytes(a)
    (root / "b").write_bytes(b)
    with StandIn(root, protocol=2) as srv:
        dev = url(srv, "b")
        p = zq(f"if={tmp_path}/a", f"of={dev}", "diff_mode=byte", "bs=64K", "bs_count=4", text=True)
        assert p.returncode == 5, p.stderr
        c = subprocess.run(["cmp", "-l", str(tmp_path / "a"), str(root / "b")], capture_output=True, text=True)
        want = ["0x%x:\t %02x %02x" % (int(o) - 1, int(x, 8), int(y, 8)) for o, x, y in
                (ln.split() for ln in c.stdout.splitlines())]
        for w in want:
            assert w in p.stdout
        p = zq(f"if={tmp_path}/a", f"of={dev}", "sync_mode=1", "bs=64K", "bs_count=4", text=True)
        assert p.returncode == 0, p.stderr
        p = zq(f"if={tmp_path}/a", f"of={dev}", "diff_mode=byte", "bs=64K", "bs_count=4", text=True)
        assert p.returncode == 0, p.stderr
    assert cmp_equal(tmp_path / "a", root / "b")


def test_clear_on_a_zqp_device(root):
    make(root / "disk", 3 * M + 517, seed=9)
    with StandIn(root, protocol=2) as srv:
        r = zq(f"of={url(srv, 'disk')}", "clear_mode=ab", "bs=64k")
        calls = srv_calls(srv)
    assert r.returncode == 0, text(r)
    assert read(root / "disk") == b"\xab" * (3 * M + 517)
    assert 10109 in calls and 10108 in calls, "the server filled"


# A reply that never comes, comes too late or is cut off by a server that
# hangs up: the session fails, the run reopens its devices and goes on where
# it was.
@pytest.mark.parametrize("cmd,kind,way", [
    (30, "drop", "write"),
    (30, "delay", "write"),
    (29, "drop", "read"),
    (29, "delay", "read"),
    (29, "close", "read"),
    (30, "close", "write"),
])
def test_a_lost_reply_is_retried_and_the_copy_completes(tmp_path, root, cmd, kind, way):
    src, back = tmp_path / "src", tmp_path / "back"
    make(src, 4 * M + 3, seed=10)
    with StandIn(root, protocol=2) as srv:
        srv.add_fault(cmd, kind, 1, after=4, seconds=3)
        if way == "write":
            r = zq(f"if={src}", f"of={url(srv, 'disk', 'read_timeout=1')}", "bs=64k", *RETRY)
            out = root / "disk"
        else:
            shutil.copy(src, root / "disk")
            r = zq(f"if={url(srv, 'disk', 'read_timeout=1')}", f"of={back}", "bs=64k", *RETRY)
            out = back
        conns = {j["conn"] for j in srv.journal}
    assert r.returncode == 0, text(r)
    assert len(conns) >= 2, "reconnected"
    assert cmp_equal(src, out)


@pytest.mark.parametrize("pack", ["none", "lz4"])
def test_a_reply_with_more_data_than_asked_is_refused(tmp_path, root, pack):
    make(root / "disk", 1 * M, seed=11)
    with StandIn(root, protocol=2) as srv:
        srv.add_fault(29, "oversize", None, size=256 * K)
        r = zq(f"if={url(srv, 'disk', 'pack=' + pack)}", f"of={tmp_path}/out", "bs=4k", "retry_delay_seconds=0")
    assert r.returncode == 3, text(r)
    # Status 7, the unpack data error, in the client's own words.
    assert b"error: unkown error=7" in r.stderr, text(r)


# ibs != obs: the writes gather pieces of several reads. A failed gathered
# write is not written twice: the next pass reads its bytes again.
def test_a_failed_gathered_write_is_rewound_and_retried(tmp_path, root):
    src = tmp_path / "src"
    make(src, 3 * M + 1000, seed=12)
    with StandIn(root, protocol=2) as srv:
        srv.add_fault(30, "errno", 1, after=6, errno=-250, text="stand-in write fault")
        r = zq(f"if={src}", f"of={url(srv, 'disk')}", "ibs=64k", "obs=192k", *RETRY)
    assert r.returncode == 0, text(r)
    assert b"stand-in write fault" in r.stderr
    assert cmp_equal(src, root / "disk")


def test_writes_that_keep_failing_end_with_status_4(tmp_path, root):
    src = tmp_path / "src"
    make(src, 2 * M, seed=13)
    with StandIn(root, protocol=2) as srv:
        srv.add_fault(30, "errno", None, after=6, errno=-250, text="stand-in write fault")
        r = zq(f"if={src}", f"of={url(srv, 'disk')}", "ibs=64k", "obs=192k", *RETRY)
        conns = {j["conn"] for j in srv.journal}
    assert r.returncode == 4, text(r)
    assert b"stand-in write fault" in r.stderr
    assert len(conns) >= 3, "retried before giving up"
    # What reached the server is the source's beginning.
    got = read(root / "disk")
    assert got and read(src)[:len(got)] == got


# A server that reports a size no device has is refused at the open with
# the driver's own message; a large but possible size keeps count= (the
# block counts near 2^63 do not overflow).
@pytest.mark.parametrize("told,status,want", [
    (-1, 2, b"the server reports size -1, which no device has"),
    (2**63 - 1, 2, b"the server reports size 9223372036854775807, which no device has"),
    (2**62, 2, b"which no device has"),
    (2**62 - 1, None, b"2+0 records in"),
])
def test_sizes_no_device_has_are_refused(tmp_path, root, told, status, want):
    make(root / "disk", 4 * M, seed=8)
    with StandIn(root, protocol=2) as srv:
        srv.told_size = told
        r = zq(f"if={url(srv, 'disk')}", f"of={tmp_path / 'out'}", "bs=1M", "count=2", "retry_delay_seconds=0")
    assert want in r.stderr, text(r)
    assert b"runtime error" not in r.stderr and b"Success." not in r.stderr, text(r)
    if status is not None:
        assert r.returncode == status, text(r)
    else:
        assert read(tmp_path / "out") == read(root / "disk")[:2 * M]

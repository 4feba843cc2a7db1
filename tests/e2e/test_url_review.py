"""URL inputs and their secrets as a careful user and a lying server see
them: errors no retry can mend end the run at once, passwords that hold
'/', '?', '@' or ':' are never shown (standard output and error, a log
file, a UDP syslog listener), no Referer carries a query or user
information to a redirect's target, a file that changes on the server never
gives a copy of two versions (also from a server that drops the validator),
query items that only other drivers read go to the server as typed while
those the system reads stay checked, a stop ends a stalled or trickling
transfer as a stop (not an error), and a server's control bytes never reach
the terminal. Servers are python's
http.server (bound to 127.0.0.1, logging every request's headers), sshd and
the zqsd stand-in."""
import base64
import email.utils
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import net_peers
from dd_e2e import ZQDD, data, make, read, text, zq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

SIZE = 200000
A = data(SIZE, seed=41)
B = data(SIZE, seed=42)
DATE_A = email.utils.formatdate(1700000000, usegmt=True)
DATE_B = email.utils.formatdate(1700000100, usegmt=True)
ESCAPES = "\x1b]0;PWNED\x07\x1b[2J\xc2\x9b2J"


class Handler(http.server.BaseHTTPRequestHandler):
    """Serves one file that may change after some GETs, honours Range and
    If-Range unless told to lie, and records every request."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def version(self):
        s = self.server
        changed = s.change_after is not None and s.gets > s.change_after
        if changed and s.bare_change:
            return B, None, None
        body, tag, date = (B, '"v2"', DATE_B) if changed else (s.first, '"v1"', DATE_A)
        return body, (tag if s.etags else None), date

    def validators(self, tag, date):
        if tag:
            self.send_header("ETag", tag)
        if date:
            self.send_header("Last-Modified", date)
        for name, value in self.server.extra_headers:
            self.send_header(name, value)

    def do_HEAD(self):
        self.server.requests.append(("HEAD", self.path, dict(self.headers)))
        body, tag, date = self.version()
        if self.server.redirect:
            return self.moved()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.validators(tag, date)
        self.end_headers()

    def moved(self):
        self.send_response(302)
        self.send_header("Location", self.server.redirect)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def authorized(self):
        want = self.server.basic
        if not want:
            return True
        if self.headers.get("Authorization") == "Basic " + base64.b64encode(want.encode()).decode():
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="t"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def do_GET(self):
        s = self.server
        s.requests.append(("GET", self.path, dict(self.headers)))
        if s.redirect:
            return self.moved()
        if not self.authorized():
            return
        s.gets += 1
        if s.lie == "fail_second" and s.gets == 2:
            self.send_response(503)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body, tag, date = self.version()
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        if_range = self.headers.get("If-Range")
        # A version without validators cannot be held against If-Range: such
        # a server sends whatever it has.
        honoured = if_range is None or if_range in (tag, date) or s.lie == "ignore_if_range" or s.bare_change
        if not m or not honoured:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.validators(tag, date)
            self.end_headers()
            self.wfile.write(body)
            return
        first, last = int(m[1]), min(int(m[2]), len(body) - 1)
        total = 2 * len(body) if s.lie == "total" else len(body)
        self.send_response(206)
        if s.lie == "two_ranges":
            self.send_header("Content-Range", "bytes 0-%d/%d" % (last - first, total))
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, total))
        self.send_header("Content-Length", str(last - first + 1))
        self.validators(tag, date)
        self.end_headers()
        if s.lie == "stall":
            self.wfile.write(body[first:first + 100])
            self.wfile.flush()
            s.stalled.set()
            # Longer than any read time-out a test sets: only the client's
            # own stop may end the transfer.
            s.release.wait(120)
            return
        if s.lie == "slow":
            # A trickle of 100 bytes at a time: the transfer is still running
            # when a test stops the client, however busy the machine.
            try:
                for at in range(first, last + 1, 100):
                    self.wfile.write(body[at:min(at + 100, last + 1)])
                    self.wfile.flush()
                    s.stalled.set()
                    if s.release.wait(0.05):
                        return
            except OSError:
                pass  # the client went away
            return
        self.wfile.write(body[first:last + 1])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, change_after=None, lie=None, etags=True, redirect=None, basic=None, extra_headers=(),
                 bare_change=False, first=A):
        super().__init__(("127.0.0.1", 0), Handler)
        self.first = first  # the file's first version
        self.change_after, self.lie, self.etags = change_after, lie, etags
        # The changed version is served without ETag and Last-Modified.
        self.bare_change = bare_change
        self.redirect, self.basic, self.extra_headers = redirect, basic, list(extra_headers)
        self.gets = 0
        self.requests = []
        self.stalled, self.release = threading.Event(), threading.Event()

    @property
    def port(self):
        return self.server_address[1]

    def headers_seen(self):
        return "\n".join("%s %s %r" % r for r in self.requests)


def serving(**kw):
    srv = Server(**kw)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()

    def stop():
        srv.release.set()
        srv.shutdown()
        srv.server_close()
        t.join(timeout=10)
    return srv, stop


@pytest.fixture
def server():
    made = []

    def start(**kw):
        srv, stop = serving(**kw)
        made.append(stop)
        return srv
    yield start
    for stop in made:
        stop()


# -- items that no retry can mend ----------------------------------------

@pytest.fixture(scope="module")
def ssh(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("ssh"))
    os.chmod(root, 0o755)
    www = os.path.join(root, "www")
    os.makedirs(www)
    make(os.path.join(www, "f.bin"), 3 * 1024 * 1024 + 5)
    os.chmod(www, 0o755)
    os.chmod(os.path.join(www, "f.bin"), 0o644)
    home = os.path.join(root, "home")
    peers = net_peers.Peers(root)
    try:
        port = net_peers.sshd(peers, home, www)
        yield dict(port=port, home=home, www=www)
    finally:
        peers.stop()


def test_server_ignoring_ranges_is_read_as_one_stream(tmp_path):
    # python's own http.server ignores Range altogether: its answer, the
    # whole file, is read from its start across the reads.
    www = tmp_path / "www"
    www.mkdir()
    (www / "f.bin").write_bytes(A * 10)
    peers = net_peers.Peers(str(tmp_path))
    try:
        port = net_peers.http_server(peers, str(www))
        start = time.monotonic()
        r = zq(f"if=http://127.0.0.1:{port}/f.bin", f"of={tmp_path / 'out'}", "bs=1M")
        took = time.monotonic() - start
    finally:
        peers.stop()
    assert r.returncode == 0, text(r)
    assert took < 60, took
    assert read(tmp_path / "out") == A * 10


def test_scp_beyond_offset_0_ends_the_run_at_once(tmp_path, ssh):
    u = "scp://root@127.0.0.1:%d%s/f.bin" % (ssh["port"], ssh["www"])
    start = time.monotonic()
    r = zq("if=" + u, f"of={tmp_path / 'out'}", "bs=1M", env={"HOME": ssh["home"]})
    took = time.monotonic() - start
    assert r.returncode == 1, text(r)
    reads = [l for l in r.stderr.decode().splitlines() if l.startswith("read [")]
    assert len(reads) == 1 and "scp reads start at offset 0 only" in reads[0], text(r)
    assert took < 20, took
    assert read(os.path.join(ssh["www"], "f.bin")).startswith(read(tmp_path / "out"))


# -- passwords never shown -----------------------------------------------

class Syslog:
    """A UDP listener on 127.0.0.1 that keeps every datagram."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.got = []
        self.done = threading.Event()
        self.t = threading.Thread(target=self.loop, daemon=True)
        self.t.start()

    def loop(self):
        while not self.done.is_set():
            try:
                self.got.append(self.sock.recv(65536))
            except socket.timeout:
                pass

    def close(self):
        """Everything received. The runs have ended: a mark sent now comes
        after their datagrams, so the wait for it replaces a guess at how
        long they may take on a busy machine."""
        mark = b"end of the test's datagrams %d" % os.getpid()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            tx.sendto(mark, ("127.0.0.1", self.port))
        deadline = time.monotonic() + 30
        while mark not in self.got and time.monotonic() < deadline:
            time.sleep(0.02)
        self.done.set()
        self.t.join(timeout=30)
        self.sock.close()
        return b"".join(g for g in self.got if g != mark)


@pytest.fixture
def logged(tmp_path):
    """A copy of the command with a log file and syslog over UDP in its
    zqdd.ini; yields (run, everything-written)."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    log = tmp_path / "run.log"
    sl = Syslog()
    ini = d / "zqdd.ini"
    ini.write_text(f"[log]\nfile={log}\nsyslog=udp://127.0.0.1:{sl.port}\nlevel=verb\n")
    os.chmod(ini, 0o644)
    runs = []

    def run(*args, env=None):
        e = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_")}
        e.update(env or {})
        r = subprocess.run([str(d / "zqdd"), *args], capture_output=True, stdin=subprocess.DEVNULL, env=e,
                           timeout=120)
        runs.append(r)
        return r

    def written():
        body = log.read_bytes() if log.exists() else b""
        return b"".join(r.stdout + r.stderr for r in runs) + body + sl.close()
    yield run, written


def pieces(secret):
    """The secret, its halves around every separator it holds, and its
    URL-encoded and Base64 Basic forms."""
    out = {secret}
    for part in re.split(r"[/?@:#]", secret):
        if len(part) >= 4:
            out.add(part)
    return out


def test_http_password_with_at_and_colon_works_and_never_shows(tmp_path, server, logged):
    run, written = logged
    pw = "Pa@ss:w0rdZq"
    srv = server(basic="webuser:" + pw)
    out = tmp_path / "out"
    r = run(f"if=http://webuser:{pw}@127.0.0.1:{srv.port}/disk.img", f"of={out}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert read(out) == A
    assert f"in_file=[http://webuser@127.0.0.1:{srv.port}/disk.img]" in r.stderr.decode(), text(r)
    all_ = written()
    basic = base64.b64encode(("webuser:" + pw).encode())
    for s in pieces(pw) | {"Pa%40ss"}:
        assert s.encode() not in all_, s
    assert basic not in all_


def test_http_password_with_a_slash_is_refused_unshown(tmp_path, server, logged):
    run, written = logged
    srv = server()
    r = run(f"if=http://webuser:Pw0rd/Secr3tPart@127.0.0.1:{srv.port}/disk.img", f"of={tmp_path / 'out'}")
    assert r.returncode != 0, text(r)
    all_ = written()
    for s in ("Pw0rd", "Secr3tPart"):
        assert s.encode() not in all_, (s, all_[-3000:])
    # Nothing of it reached the server either.
    assert "Secr3tPart" not in srv.headers_seen()


def test_zqp_password_with_at_and_colon_logs_in_and_never_shows(tmp_path, logged):
    run, written = logged
    root = tmp_path / "root"
    root.mkdir()
    make(root / "disk.img", 64 * 1024, seed=3)
    pw = "Se@cr3tPart:Zz9"
    with StandIn(root, protocol=2, users={"alice": pw}) as srv:
        r = run(f"if=zqp://alice:{pw}@127.0.0.1:{srv.port}/disk.img", f"of={tmp_path / 'out'}", "bs=16k")
        logins = [j["entries"].get("user") for j in srv.journal if j["cmd"] == 90]
    assert r.returncode == 0, text(r)
    assert read(tmp_path / "out") == read(root / "disk.img")
    assert "alice" in logins, logins
    assert f"in_file=[zqp://alice@127.0.0.1:{srv.port}/disk.img]" in r.stderr.decode(), text(r)
    all_ = written()
    for s in pieces(pw) | {"Se@", "Zz9"}:
        assert s.encode() not in all_, s


# -- no Referer to a redirect's target -------------------------------------

@pytest.mark.parametrize("userinfo,query,sent", [
    ("", "", True),
    ("", "?token=T0kenV4lue", False),
    ("u:Pw4Ref@", "", False),
    ("u:Pw4Ref@", "?token=T0kenV4lue", False),
])
def test_referer_only_for_a_plain_url(tmp_path, server, userinfo, query, sent):
    target = server()
    first = server(redirect=f"http://localhost:{target.port}/disk.img")
    r = zq(f"if=http://{userinfo}127.0.0.1:{first.port}/disk.img{query}", f"of={tmp_path / 'out'}", "bs=64k")
    assert r.returncode == 0 and read(tmp_path / "out") == A, text(r)
    referers = [h.get("Referer") for _, _, h in target.requests]
    assert referers, target.headers_seen()
    if sent:
        assert all(x == f"http://127.0.0.1:{first.port}/disk.img" for x in referers), referers
    else:
        assert all(x is None for x in referers), referers
    seen = target.headers_seen()
    assert "T0kenV4lue" not in seen and "Pw4Ref" not in seen


# -- a file that changes on the server ---------------------------------------

def one_version_or_failure(r, out):
    got = read(out) if out.exists() else b""
    if r.returncode == 0:
        assert got in (A, B), text(r)
    else:
        assert A.startswith(got) or B.startswith(got), text(r)


@pytest.mark.parametrize("kw,words", [
    # The server honours If-Range: a whole new file comes back.
    (dict(change_after=1), "changed"),
    # Dates only: If-Range carries the Last-Modified text.
    (dict(change_after=1, etags=False), "changed"),
    # A server that ignores If-Range and serves the new version's range.
    (dict(change_after=1, lie="ignore_if_range"), "changed"),
    (dict(change_after=1, lie="ignore_if_range", etags=False), "changed"),
    # The open and the first range carry the validator, the new version's
    # ranges none.
    (dict(change_after=1, bare_change=True), "carries no ETag"),
    (dict(change_after=1, bare_change=True, etags=False), "carries no Last-Modified"),
    # Content-Range with another total, two Content-Range headers.
    (dict(lie="total"), "changed"),
    (dict(lie="two_ranges"), "malformed"),
])
def test_changed_file_never_gives_a_mix(tmp_path, server, kw, words):
    srv = server(**kw)
    out = tmp_path / "out"
    r = zq(f"if=http://127.0.0.1:{srv.port}/disk.img", f"of={out}", "bs=64k", "retry_open=1")
    assert r.returncode != 0, text(r)
    assert words in r.stderr.decode(), text(r)
    one_version_or_failure(r, out)
    gets = [h for m, _, h in srv.requests if m == "GET"]
    want = DATE_A if kw.get("etags") is False else '"v1"'
    assert gets and all(h.get("If-Range") == want for h in gets), srv.headers_seen()


@pytest.mark.parametrize("bare", [False, True], ids=["new-validator", "no-validator"])
def test_reopen_after_a_failure_finds_the_file_changed(tmp_path, server, bare):
    """A read fails once (HTTP 503) and the file changes before the retry's
    reopen: going on at the saved offset would append the new version. A
    reopen whose answer lacks the first validator proves nothing either."""
    srv = server(change_after=1, lie="fail_second", bare_change=bare)
    out = tmp_path / "out"
    r = zq(f"if=http://127.0.0.1:{srv.port}/disk.img", f"of={out}", "bs=64k", "retry_open=3",
           "retry_delay_seconds=1")
    assert r.returncode != 0, text(r)
    assert "since it was first opened" in r.stderr.decode(), text(r)
    assert [m for m, _, _ in srv.requests].count("HEAD") == 2, srv.headers_seen()
    one_version_or_failure(r, out)


def test_unchanged_file_is_copied_whole_with_if_range(tmp_path, server):
    srv = server()
    out = tmp_path / "out"
    r = zq(f"if=http://127.0.0.1:{srv.port}/disk.img", f"of={out}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert hashlib.sha256(read(out)).digest() == hashlib.sha256(A).digest()
    gets = [h for m, _, h in srv.requests if m == "GET"]
    assert len(gets) == 4 and all(h.get("If-Range") == '"v1"' for h in gets), srv.headers_seen()


# -- the query of an HTTP name is the server's -------------------------------

# Items that only other drivers read (a RAM disk's size, an image writer's
# size and level, a write cache without "wcache", a login, a libyal time-out),
# with values those drivers would refuse, an escape and an item without '='.
SERVER_ITEMS = ["size=large", "fsize=1.5G", "pack_level=99", "wcache_read=yes", "wcache_max_size=huge",
                "allow_plain_login=maybe", "read-timeout=soon", "note=a%20b%2Fc", "download"]


def test_items_other_drivers_read_reach_the_server_as_typed(tmp_path, server):
    srv = server()
    out, served = tmp_path / "out", tmp_path / "served"
    # The system's own keys in between are read here and never sent.
    query = "&".join(SERVER_ITEMS[:3] + ["read_timeout=30"] + SERVER_ITEMS[3:] + ["debug=0"])
    r = zq(f"if=http://127.0.0.1:{srv.port}/disk.img?{query}", f"of={out}", "bs=64k")
    assert r.returncode == 0, text(r)
    paths = [p for _, p, _ in srv.requests]
    assert len(paths) == 5 and set(paths) == {"/disk.img?" + "&".join(SERVER_ITEMS)}, srv.headers_seen()
    served.write_bytes(A)
    c = subprocess.run(["cmp", str(served), str(out)], capture_output=True, timeout=60)
    assert c.returncode == 0, c.stdout + c.stderr


@pytest.mark.parametrize("item,said", [
    # A mistyped cipher word: the key would go to the server.
    ("key=" + "5c" * 32, "query key [key] is given without alg"),
    # What the block layer and the URL driver read stays checked.
    ("vol_idx=one", "query key [vol_idx] has an unusable value"),
    ("connect_timeout=6s", "query key [connect_timeout] has an unusable value"),
], ids=["key-without-alg", "vol_idx", "connect_timeout"])
def test_items_the_system_reads_stay_checked_and_reach_no_server(tmp_path, server, item, said):
    srv = server()
    r = zq(f"if=http://127.0.0.1:{srv.port}/disk.img?size=large&{item}", f"of={tmp_path / 'out'}")
    assert r.returncode == 1, text(r)
    assert "if: " + said in r.stderr.decode(), text(r)
    assert b"5c5c5c5c" not in r.stdout + r.stderr
    assert srv.requests == [], srv.headers_seen()
    assert not (tmp_path / "out").exists()


# (query as typed, what the server must see): empty and repeated items go as
# typed; only the items of the system's own keys (and their '&') are left out.
TYPED_QUERIES = [
    ("a=1&V=&&T=%2", "a=1&V=&&T=%2"),
    ("&&a=1&&", "&&a=1&&"),
    ("x=1&x=1&&x=1", "x=1&x=1&&x=1"),
    ("&", "&"),
    ("V=&&read_timeout=30&&T=%2&debug=0&", "V=&&&T=%2&"),
    # Items without '=' are the server's; the keys after them are still read.
    ("download", "download"),
    ("a=1&b", "a=1&b"),
    ("a&&b=&c", "a&&b=&c"),
    ("dl&read_timeout=30&x", "dl&x"),
]


@pytest.mark.parametrize("via_proxy", [False, True], ids=["direct", "proxy"])
@pytest.mark.parametrize("typed,sent", TYPED_QUERIES, ids=[q for q, _ in TYPED_QUERIES])
def test_query_reaches_the_server_as_typed(tmp_path, server, typed, sent, via_proxy):
    srv = server()
    out, served = tmp_path / "out", tmp_path / "served"
    if via_proxy:
        # The stand-in is the proxy as well: it records the absolute URL it was
        # asked for. Nothing listens at the target's own port, so a request
        # that went around the proxy would fail the run.
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        holder.close()
        words = [f"if=http://127.0.0.1:{port}/disk.img?{typed}", f"proxy_url=http://127.0.0.1:{srv.port}"]
        want = f"http://127.0.0.1:{port}/disk.img"
    else:
        words = [f"if=http://127.0.0.1:{srv.port}/disk.img?{typed}"]
        want = "/disk.img"
    r = zq(*words, f"of={out}", "bs=64k")
    assert r.returncode == 0, text(r)
    want += "?" + sent
    paths = {p for m, p, _ in srv.requests if m == "GET"}
    assert paths == {want}, srv.headers_seen()
    served.write_bytes(A)
    c = subprocess.run(["cmp", str(served), str(out)], capture_output=True, timeout=60)
    assert c.returncode == 0, c.stdout + c.stderr


# -- a stop ends a stalled transfer -----------------------------------------

@pytest.mark.parametrize("lie", ["stall", "slow"])
def test_stop_ends_a_stalled_transfer_at_once(tmp_path, server, lie):
    srv = server(lie=lie)
    p = subprocess.Popen([ZQDD, f"if=http://127.0.0.1:{srv.port}/disk.img?read_timeout=60", f"of={tmp_path / 'out'}",
                          "bs=64k"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        assert srv.stalled.wait(30), "the server never saw the read"
        time.sleep(0.3)
        start = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        took = time.monotonic() - start
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    assert p.returncode == 8, err.decode(errors="replace")
    # A stop is no error: the run ends with its report, not a driver's error line.
    assert b"error=" not in err and b"records in" in err, err.decode(errors="replace")
    # A stop that waited for the transfer would take the 60 s read time-out;
    # a tenth of it still leaves a loaded machine seconds to spare.
    assert took < 6.0, took


# -- server bytes on the terminal -------------------------------------------

def visible_only(b):
    """No control byte but the line feed, and no C1 control in UTF-8."""
    return not any(c < 0x20 and c != 0x0a or c == 0x7f for c in b) and b"\xc2\x9b" not in b and \
        b"\x9b" not in b


def test_debug_lines_show_server_bytes_visibly(tmp_path, server):
    srv = server(extra_headers=[("X-Evil", ESCAPES), ("X-Line", "a\rFAKE: 0 bytes copied")])
    r = zq(f"if=http://127.0.0.1:{srv.port}/disk.img?debug=1", f"of={tmp_path / 'out'}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert visible_only(r.stdout + r.stderr), r.stderr[-2000:]
    assert b"< X-Evil: \\x1b]0;PWNED\\x07\\x1b[2J\\xc2\\x9b2J" in r.stderr, r.stderr[-2000:]
    assert b"< X-Line: a\\x0dFAKE" in r.stderr


def test_zqsd_texts_drop_c1_controls(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    make(root / "disk.img", 4096, seed=5)
    c1 = "\u009b2J\u0085x\u00e9"
    with StandIn(root, protocol=2, dev_info="info" + c1) as srv:
        u = f"zqp://zq:secret@127.0.0.1:{srv.port}/disk.img"
        r = zq(f"if={u}", f"of={tmp_path}/out", "bs=4k")
        srv.add_fault(10, "errno", errno=-102, text="gone" + c1)
        bad = zq(f"if={u}", f"of={tmp_path}/out2", "retry_delay_seconds=0")
    assert r.returncode == 0, text(r)
    assert bad.returncode != 0, text(bad)
    assert b"info2Jx\xc3\xa9" in r.stderr, text(r)
    assert b"gone2Jx\xc3\xa9" in bad.stderr, text(bad)
    for res in (r, bad):
        shown = res.stdout + res.stderr
        assert b"\xc2\x9b" not in shown and b"\xc2\x85" not in shown, text(res)

"""An HTTP server that ignores byte ranges answers every read with the whole
file (200): that answer is read as one stream from its start, the bytes
before the read's offset dropped, and the run gets the file's bytes where
they belong (cmp, dd, sha256sum), with one GET for a run that reads
forward. Against python's own http.server, and a server of the test's that
ignores Range and drops its first answer half-way (the run reads again
from the start and drops what it had), or serves another file than its
HEAD told (refused)."""
import email.utils
import hashlib
import http.server
import os
import re
import subprocess
import threading

import pytest

import net_peers
from dd_e2e import make, read, text, zq

K = 1024
M = 1024 * K
SIZE = 5 * M + 4097


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """python -m http.server over a folder with f.bin; (port, file, its log)."""
    root = str(tmp_path_factory.mktemp("plain"))
    www = os.path.join(root, "www")
    os.makedirs(www)
    make(os.path.join(www, "f.bin"), SIZE, seed=81)
    peers = net_peers.Peers(root)
    try:
        port = net_peers.http_server(peers, www)
        yield port, os.path.join(www, "f.bin"), os.path.join(root, "http_server.err")
    finally:
        peers.stop()


def gets_since(log, start):
    with open(log) as f:
        return [l for l in f.read()[start:].splitlines() if '"GET ' in l]


def gnu_dd_of(path, *words):
    r = subprocess.run(["dd", f"if={path}", *words], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


# Copies: (zqdd's words, dd's words for the same bytes)
COPIES = [(["bs=1M"], ["bs=1M"]), (["bs=4k"], ["bs=4k"]), (["bs=3M"], ["bs=3M"]), (["bs=16M"], ["bs=16M"]),
          (["bs=64k", "skip=7", "count=50"], ["bs=64k", "skip=7", "count=50"]),
          (["bs=1M", "count=2"], ["bs=1M", "count=2"]),
          (["bs=512k", "skip=9"], ["bs=512k", "skip=9"]),
          (["ibs=1M", "obs=4k", "skip=1"], ["ibs=1M", "obs=4k", "skip=1"])]


@pytest.mark.parametrize("words,dd_words", COPIES, ids=[" ".join(c[0]) for c in COPIES])
def test_a_server_ignoring_ranges_is_read_as_one_stream(plain, tmp_path, words, dd_words):
    port, path, log = plain
    start = os.path.getsize(log)
    out = tmp_path / "out"
    r = zq(f"if=http://127.0.0.1:{port}/f.bin", f"of={out}", *words)
    assert r.returncode == 0, text(r)
    assert read(out) == gnu_dd_of(path, *dd_words)
    gets = gets_since(log, start)
    assert len(gets) == 1 and '" 200 ' in gets[0], gets


def test_a_hash_of_a_server_ignoring_ranges_is_sha256sum(plain):
    port, path, _ = plain
    r = zq(f"if=http://127.0.0.1:{port}/f.bin", "hash_mode=sha256", "bs=1M")
    assert r.returncode == 0, text(r)
    assert hashlib.sha256(read(path)).hexdigest() in r.stdout.decode(), text(r)


@pytest.mark.parametrize("mode", ["diff_mode=byte", "diff_mode=bs"])
def test_a_diff_against_a_server_ignoring_ranges_finds_them_equal(plain, tmp_path, mode):
    port, path, _ = plain
    mine = tmp_path / "mine"
    mine.write_bytes(read(path))
    r = zq(f"if=http://127.0.0.1:{port}/f.bin", f"of={mine}", mode, "bs=1M")
    assert r.returncode == 0, text(r)


# ---- a server of the test's own that ignores Range ----

DATE = email.utils.formatdate(1700000000, usegmt=True)
OTHER_DATE = email.utils.formatdate(1700000500, usegmt=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, date, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.send_header("Last-Modified", date)
        self.end_headers()

    def do_HEAD(self):
        self.head(DATE, len(self.server.body))

    def do_GET(self):
        s = self.server
        s.gets.append(self.headers.get("Range"))
        first_get = len(s.gets) == 1
        body = s.body
        if s.fault == "other_file":
            body = body[:-1000]
        self.head(OTHER_DATE if s.fault == "newer" else DATE, len(body))
        if s.fault == "drop" and first_get:
            # Half of it, then the connection goes: the answer ends short.
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, body, fault):
        super().__init__(("127.0.0.1", 0), Handler)
        self.body, self.fault, self.gets = body, fault, []


@pytest.fixture
def server():
    made = []

    def start(body, fault=None):
        srv = Server(body, fault)
        t = threading.Thread(target=srv.serve_forever, daemon=True)
        t.start()
        made.append((srv, t))
        return srv
    yield start
    for srv, t in made:
        srv.shutdown()
        srv.server_close()
        t.join(timeout=10)


def test_an_answer_that_ends_short_is_read_again_from_the_start(server, tmp_path):
    body = make(tmp_path / "src", SIZE, seed=82)
    srv = server(body, "drop")
    out = tmp_path / "out"
    r = zq(f"if=http://127.0.0.1:{srv.server_address[1]}/f.bin", f"of={out}", "bs=1M", "retry_open=3",
           "retry_delay_seconds=0")
    assert r.returncode == 0, text(r)
    assert read(out) == body
    # The second answer starts at the file's start too: what the first gave
    # is dropped, and the copy goes on where it stood.
    assert len(srv.gets) == 2 and all(re.fullmatch(r"bytes=\d+-\d+", g) for g in srv.gets), srv.gets
    assert srv.gets[1] != "bytes=0-1048575", srv.gets


@pytest.mark.parametrize("fault,said", [
    ("newer", "the file changed on the server since it was opened"),
    ("other_file", "the file changed on the server since it was opened"),
])
def test_a_whole_answer_that_is_not_the_file_opened_is_refused(server, tmp_path, fault, said):
    body = make(tmp_path / "src", SIZE, seed=83)
    srv = server(body, fault)
    out = tmp_path / "out"
    r = zq(f"if=http://127.0.0.1:{srv.server_address[1]}/f.bin", f"of={out}", "bs=1M", "retry_open=0")
    assert r.returncode != 0, text(r)
    assert said in r.stderr.decode(errors="replace"), text(r)
    assert not out.exists() or out.stat().st_size == 0

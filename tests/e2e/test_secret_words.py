"""Secrets in the command's words: the logged command line (log file, syslog
over UDP, debug console) shows each word as the error lines do, and the
process's arguments, which every local user reads with ps, lose their
secrets once the words are read."""
import base64
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

import net_peers
from dd_e2e import ZQDD, data, text

HEX = "5eC7" * 16  # a cipher key: 64 hexadecimal digits


def env(debug_console=False):
    e = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_CRYPT_")}
    e.pop("ZQ_SH_DBG", None)
    if debug_console:
        e["ZQ_SH_DBG"] = "1"
    return e


@pytest.fixture
def served(tmp_path):
    """The input file, served over HTTP on loopback; the port."""
    (tmp_path / "in").write_bytes(data(64 * 1024))
    peers = net_peers.Peers(str(tmp_path))
    try:
        yield net_peers.http_server(peers, str(tmp_path))
    finally:
        peers.stop()


@pytest.fixture
def syslog_udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s
    s.close()


def received(sock):
    """Every datagram that arrived, until the socket stays quiet."""
    sock.settimeout(0.5)
    got = b""
    for _ in range(10000):
        try:
            got += sock.recv(65536) + b"\n"
        except socket.timeout:
            break
    return got


# Words, the secrets they carry, and what the logged command line shows.
LOGGED = [
    (["if=IN", "of=OUT", f"key={HEX}"], [HEX], " key "),
    (["if=IN", "of=OUT", "kee=Hunter2Kee"], ["Hunter2Kee"], " kee "),
    (["if=IN", f"of=OUT?alg=aes&key={HEX}&Hunter2Pass"], [HEX, "Hunter2Pass"], "?alg=_&key=_&_ "),
    (["if=http://webuser:S3cretPw@127.0.0.1:PORT/in", "of=OUT"], ["S3cretPw"],
     " if=http://webuser@127.0.0.1:PORT/in "),
    (["if=http://127.0.0.1:PORT/in?alg=aes&key=" + HEX, "of=OUT"], [HEX], "/in?alg=_&key=_ "),
    (["if=IN", "of=OUT", "proxy_url=http://pu:Pr0xyPw@127.0.0.1:9"], ["Pr0xyPw"], " proxy_url=http://pu@127.0.0.1:9/ "),
]


@pytest.mark.parametrize("words,secrets,shown", LOGGED, ids=[c[2].strip() for c in LOGGED])
def test_logged_command_line_hides_what_the_error_lines_hide(tmp_path, served, syslog_udp, words, secrets, shown):
    d = tmp_path / "bin"
    d.mkdir()
    prog = d / "zqdd"
    shutil.copy(ZQDD, prog)
    log = tmp_path / "run.log"
    ini = d / "zqdd.ini"
    ini.write_text(f"[log]\nfile={log}\nlevel=dbg\nsyslog=udp://127.0.0.1:{syslog_udp.getsockname()[1]}\n")
    os.chmod(ini, 0o644)
    args = [w.replace("IN", str(tmp_path / "in")).replace("OUT", str(tmp_path / "out"))
            .replace("PORT", str(served)) for w in words]
    r = subprocess.run([str(prog), "bs=4k", *args], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL, env=env(debug_console=True))
    body, net = log.read_bytes(), received(syslog_udp)
    want = shown.replace("PORT", str(served)).encode()
    for where, got in (("log file", body), ("syslog", net), ("debug console", r.stderr)):
        lines = [l for l in got.splitlines() if b"cmd=[" in l]
        assert len(lines) == 1, (where, got[-2000:])
        line = lines[0][:-1] + b" " if lines[0].endswith(b"]") else lines[0]
        assert want in line, (where, lines[0])
        for secret in secrets:
            assert secret.encode() not in got, (where, secret, text(r))
    assert secrets[0].encode() not in r.stdout


# Words, the values the process's arguments must not show while the run
# waits on its peer (the secret first), and the bytes the peer must still
# receive (the run keeps its own copies).
def basic(user, pw):
    return base64.b64encode(f"{user}:{pw}".encode())


ARGUED = [
    (["if=http://webuser:S3cretPw@127.0.0.1:PORT/x"], ["S3cretPw"],
     b"Authorization: Basic " + basic("webuser", "S3cretPw")),
    (["if=http://127.0.0.1:PORT/x?password=PwQuery1&vol_idx=0&username=qu"], ["PwQuery1", "=qu"],
     b"Authorization: Basic " + basic("qu", "PwQuery1")),
    # The sector cipher's key is the block layer's own: it is not sent.
    (["if=http://127.0.0.1:PORT/x?alg=aes&key=" + HEX], [HEX, "=aes"], None),
    (["if=http://127.0.0.1:PORT/x?cookie=sid=CookieVal9"], ["sid=CookieVal9"], b"sid=CookieVal9"),
    (["if=zqp://zuser:ZqpPw77@127.0.0.1:PORT/dev/x"], ["ZqpPw77"], None),
    (["if=http://127.0.0.1:9/x", "proxy_url=http://pu:Pr0xyPw@127.0.0.1:PORT"], ["Pr0xyPw"],
     b"Proxy-Authorization: Basic " + basic("pu", "Pr0xyPw")),
    # A URL's password inside the value of any other word.
    (["if=http://127.0.0.1:PORT/x", "bad_fill_str=ftp://bu:FillPw9@h/"], ["FillPw9"], None),
]


def request_of(conn):
    """What the run sent first (an HTTP request's head), within 30 s."""
    conn.settimeout(0.5)
    got = b""
    deadline = time.monotonic() + 30
    while b"\r\n\r\n" not in got and time.monotonic() < deadline:
        try:
            piece = conn.recv(65536)
        except socket.timeout:
            continue
        if not piece:
            break
        got += piece
    return got


@pytest.mark.parametrize("words,hidden,sent", ARGUED, ids=[c[1][0][:12] for c in ARGUED])
def test_arguments_lose_their_secrets_while_the_run_waits(tmp_path, words, hidden, sent):
    stall = socket.socket()
    stall.bind(("127.0.0.1", 0))
    stall.listen(4)
    stall.settimeout(30)
    args = [ZQDD, *[w.replace("PORT", str(stall.getsockname()[1])) for w in words], f"of={tmp_path / 'out'}"]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env())
    conn = None
    try:
        # The run connects only after its words are read.
        conn, _ = stall.accept()
        request = request_of(conn)
        with open(f"/proc/{p.pid}/cmdline", "rb") as f:
            shown = f.read()
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate(timeout=30)
        if conn:
            conn.close()
        stall.close()
    secret = hidden[0].encode()
    assert secret not in shown, shown
    # The same words, the same length: only the hidden bytes became '*'.
    want = b"\0".join(a.encode() for a in args) + b"\0"
    for h in hidden:
        value = h.lstrip("=").encode()
        want = want.replace(h.encode(), h.encode()[:len(h) - len(value)] + b"*" * len(value))
    assert shown == want, shown
    if sent is not None:
        assert sent in request, request
    assert secret not in out + err, text(subprocess.CompletedProcess(args, p.returncode, out, err))

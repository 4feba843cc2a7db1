"""Remote files as inputs: HTTP, HTTPS, FTP, FTPS, SCP and SFTP served by real
servers on 127.0.0.1 (nginx, vsftpd, sshd, python's http.server), compared
with cmp, sha256sum and the servers' own access logs."""
import hashlib
import http.server
import os
import re
import shutil
import subprocess
import threading

import pytest

import net_peers
from dd_e2e import data, make, read, text, zq

SECRET = "S3cretPassw0rd"
USER = "alice"
# Sizes that are and are not a multiple of the 1 MiB blocks the tests copy with.
FILES = {"odd.bin": 3 * 1024 * 1024 + 4097, "even.bin": 4 * 1024 * 1024}


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("peers"))
    os.chmod(root, 0o755)
    www = os.path.join(root, "www")
    os.makedirs(os.path.join(www, "private"))
    for i, (name, size) in enumerate(FILES.items()):
        make(os.path.join(www, name), size, seed=i + 7)
        shutil.copy(os.path.join(www, name), os.path.join(www, "private", name))
    for dirpath, dirs, files in os.walk(www):
        os.chmod(dirpath, 0o755)
        for f in files:
            os.chmod(os.path.join(dirpath, f), 0o644)
    htpasswd = os.path.join(root, "htpasswd")
    pw = subprocess.run(["openssl", "passwd", "-apr1", SECRET], capture_output=True, text=True, check=True)
    with open(htpasswd, "w") as f:
        f.write("%s:%s\n" % (USER, pw.stdout.strip()))
    home = os.path.join(root, "home")
    peers = net_peers.Peers(root)
    try:
        ca, cert, key = net_peers.make_ca(root, "good")
        other_ca, _, _ = net_peers.make_ca(root, "other")
        hp, sp, log = net_peers.nginx(peers, www, cert, key, htpasswd)
        ports = dict(http=hp, https=sp, ftp=net_peers.vsftpd(peers, www), ftps=net_peers.vsftpd(peers, www, cert, key),
                     ssh=net_peers.sshd(peers, home, www), plain=net_peers.http_server(peers, www))
        yield dict(root=root, www=www, home=home, ca=ca, other_ca=other_ca, log=log, ports=ports)
    finally:
        peers.stop()


def url(net, kind, name):
    p = net["ports"]
    if kind in ("scp", "sftp"):
        return "%s://root@127.0.0.1:%d%s/%s" % (kind, p["ssh"], net["www"], name)
    return "%s://127.0.0.1:%d/%s" % ("http" if kind == "plain" else kind, p[kind], name)


def env(net, **extra):
    e = {"HOME": net["home"], "ZQ_CA_FILE": net["ca"]}
    e.update(extra)
    return e


def access_lines(net, start):
    with open(net["log"]) as f:
        return f.read()[start:].splitlines()


def log_size(net):
    return os.path.getsize(net["log"])


@pytest.mark.parametrize("kind", ["http", "https", "ftp", "ftps", "sftp"])
@pytest.mark.parametrize("name", sorted(FILES))
def test_copy_equals_served_file(net, tmp_path, kind, name):
    out = tmp_path / "out"
    r = zq("if=" + url(net, kind, name), f"of={out}", "bs=1M", "retry_open=0", env=env(net))
    assert r.returncode == 0, text(r)
    assert subprocess.run(["cmp", str(out), os.path.join(net["www"], name)]).returncode == 0


def test_http_reads_are_byte_ranges_and_skip_starts_there(net, tmp_path):
    out = tmp_path / "out"
    start = log_size(net)
    r = zq("if=" + url(net, "http", "odd.bin"), f"of={out}", "bs=64k", "skip=10", "count=3", env=env(net))
    assert r.returncode == 0, text(r)
    whole = read(os.path.join(net["www"], "odd.bin"))
    assert read(out) == whole[10 * 65536:13 * 65536]
    gets = [l for l in access_lines(net, start) if l.startswith("GET ")]
    ranges = [re.search(r"range=\[bytes=(\d+)-(\d+)\]", l).groups() for l in gets]
    assert ranges == [(str(i * 65536), str((i + 1) * 65536 - 1)) for i in (10, 11, 12)], gets
    assert all(" 206 " in l for l in gets)


def test_hash_over_https_equals_sha256sum(net):
    r = zq("if=" + url(net, "https", "odd.bin"), "hash_mode=sha256", "bs=1M", env=env(net))
    assert r.returncode == 0, text(r)
    want = subprocess.run(["sha256sum", os.path.join(net["www"], "odd.bin")], capture_output=True,
                          text=True).stdout.split()[0]
    assert want in r.stdout.decode(), text(r)


def test_server_ignoring_range_never_shifts_data(net, tmp_path):
    # Its whole file is read as one stream, from its start.
    out = tmp_path / "out"
    r = zq("if=" + url(net, "plain", "odd.bin"), f"of={out}", "bs=1M", "retry_open=0", env=env(net))
    assert r.returncode == 0, text(r)
    assert read(out) == read(os.path.join(net["www"], "odd.bin"))


def test_server_ignoring_range_serves_a_file_within_one_block(net, tmp_path):
    out = tmp_path / "out"
    r = zq("if=" + url(net, "plain", "odd.bin"), f"of={out}", "bs=4M", env=env(net))
    assert r.returncode == 0, text(r)
    assert read(out) == read(os.path.join(net["www"], "odd.bin"))


def test_scp_reads_from_offset_0_only(net, tmp_path):
    whole = read(os.path.join(net["www"], "odd.bin"))
    out = tmp_path / "out"
    r = zq("if=" + url(net, "scp", "odd.bin"), f"of={out}", "bs=4M", env=env(net))
    assert r.returncode == 0, text(r)
    assert read(out) == whole
    r = zq("if=" + url(net, "scp", "odd.bin"), f"of={out}", "bs=1M", "retry_open=0", env=env(net))
    assert r.returncode != 0 and "offset 0 only" in r.stderr.decode(), text(r)
    assert whole.startswith(read(out))


@pytest.mark.parametrize("kind", ["https", "ftps"])
def test_certificate_of_another_ca_is_refused(net, tmp_path, kind):
    r = zq("if=" + url(net, kind, "odd.bin"), f"of={tmp_path / 'out'}", env=env(net, ZQ_CA_FILE=net["other_ca"]))
    assert r.returncode != 0, text(r)
    assert re.search(r"certificate|SSL", r.stderr.decode()), text(r)
    assert not (tmp_path / "out").exists() or read(tmp_path / "out") == b""


@pytest.mark.parametrize("kind", ["scp", "sftp"])
def test_unknown_or_changed_host_key_is_refused(net, tmp_path, kind):
    home = tmp_path / "home"
    shutil.copytree(net["home"], home)
    kh = home / ".ssh" / "known_hosts"
    subprocess.run(["ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", str(tmp_path / "k")], check=True)
    port = net["ports"]["ssh"]
    kt, kb = (tmp_path / "k.pub").read_text().split()[:2]
    kh.write_text("[127.0.0.1]:%d %s %s\n" % (port, kt, kb))
    r = zq("if=" + url(net, kind, "odd.bin"), f"of={tmp_path / 'out'}", env=env(net, HOME=str(home)))
    assert r.returncode != 0, text(r)
    kh.unlink()
    r = zq("if=" + url(net, kind, "odd.bin"), f"of={tmp_path / 'out'}", env=env(net, HOME=str(home)))
    assert r.returncode != 0 and "known_hosts" in r.stderr.decode(), text(r)


def leaks(r):
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    import base64
    basic = base64.b64encode(("%s:%s" % (USER, SECRET)).encode()).decode()
    return [s for s in (SECRET, basic, "cookie_v4lue") if s in out]


@pytest.mark.parametrize("creds", ["in_url", "in_query"])
def test_credentials_work_and_never_show(net, tmp_path, creds):
    out = tmp_path / "out"
    base = "https://127.0.0.1:%d/private/odd.bin" % net["ports"]["https"]
    if creds == "in_url":
        u = base.replace("https://", "https://%s:%s@" % (USER, SECRET))
    else:
        # The query's password overrides the one in the URL.
        u = base.replace("https://", "https://%s:wrong@" % USER) + "?password=" + SECRET
    u += ("&" if "?" in u else "?") + "cookie=sid%3Dcookie_v4lue&debug=1&x=1"
    start = log_size(net)
    r = zq("if=" + u, f"of={out}", "bs=1M", env=env(net, ZQ_LOG_LEVEL="verb"))
    assert r.returncode == 0, text(r)
    assert read(out) == read(os.path.join(net["www"], "odd.bin"))
    assert leaks(r) == [], text(r)
    # The libcurl verbose output was there, masked.
    assert "Authorization: ***" in r.stderr.decode(), text(r)
    # Only the server's own query item reached the server.
    gets = [l for l in access_lines(net, start) if l.startswith("GET ")]
    assert gets and all(" args=[x=1] " in l for l in gets), gets


def test_ftp_password_never_shows(net, tmp_path):
    u = "ftp://anonymous:%s@127.0.0.1:%d/odd.bin?debug=1" % (SECRET, net["ports"]["ftp"])
    r = zq("if=" + u, f"of={tmp_path / 'out'}", "bs=1M", env=env(net, ZQ_LOG_LEVEL="verb"))
    assert r.returncode == 0, text(r)
    assert "PASS ***" in r.stderr.decode(), text(r)
    assert leaks(r) == [], text(r)


def test_wrong_password_fails_the_open(net, tmp_path):
    u = "https://%s:nope@127.0.0.1:%d/private/odd.bin" % (USER, net["ports"]["https"])
    r = zq("if=" + u, f"of={tmp_path / 'out'}", env=env(net))
    assert r.returncode != 0 and "401" in r.stderr.decode(), text(r)


def test_redirects_never_lower_protection(net, tmp_path):
    out = tmp_path / "out"
    small = read(os.path.join(net["www"], "odd.bin"))
    # http -> https is followed
    r = zq("if=http://127.0.0.1:%d/moved" % net["ports"]["http"], f"of={out}", "bs=4M", env=env(net))
    assert r.returncode == 0 and read(out) == small, text(r)
    # https -> http and http -> ftp are not
    for u in ("https://127.0.0.1:%d/to_http" % net["ports"]["https"],
              "http://127.0.0.1:%d/moved_ftp" % net["ports"]["http"]):
        r = zq("if=" + u, f"of={out}", env=env(net))
        assert r.returncode != 0, text(r)


def test_missing_file_fails_with_the_servers_answer(net, tmp_path):
    r = zq("if=" + url(net, "http", "nope.bin"), f"of={tmp_path / 'out'}", env=env(net))
    assert r.returncode != 0 and "404" in r.stderr.decode(), text(r)


def test_url_as_output_is_refused(net, tmp_path):
    src = tmp_path / "src"
    make(src, 4096)
    r = zq(f"if={src}", "of=" + url(net, "http", "odd.bin"), env=env(net))
    assert r.returncode != 0, text(r)
    assert hashlib.sha256(read(os.path.join(net["www"], "odd.bin"))).digest() == \
        hashlib.sha256(read(os.path.join(net["www"], "private", "odd.bin"))).digest()


def test_writes_through_a_cache_over_a_url_land_in_the_cache(net, tmp_path):
    served = os.path.join(net["www"], "odd.bin")
    before = read(served)
    patch = tmp_path / "patch"
    patch.write_bytes(data(2 * 65536, seed=17))
    cache = tmp_path / "p" / "p.cache"
    start = log_size(net)
    r = zq(f"if={patch}", "of=" + url(net, "http", "odd.bin") + f"?wcache={cache}&Hunter2Pass", "conv=notrunc",
           "seek=1", "bs=64k", env=env(net))
    assert r.returncode == 0, text(r)
    # The server is only read, and only with the query as typed: no key the
    # copy adds for image writers reaches it.
    lines = access_lines(net, start)
    assert lines and all(l.split()[0] in ("HEAD", "GET") and "args=[Hunter2Pass]" in l for l in lines), lines
    back = tmp_path / "back"
    r = zq(f"if={tmp_path / 'p' / 'p.zqi'}", f"of={back}", "bs=1M", env=env(net))
    assert r.returncode == 0, text(r)
    assert read(back) == before[:65536] + read(patch) + before[3 * 65536:]
    assert read(served) == before


class Redirector(http.server.BaseHTTPRequestHandler):
    """A second server: every request is answered with a redirect to
    `target`; the Cookie headers it was sent are kept in `cookies`."""
    target = ""
    cookies = []

    def answer(self):
        type(self).cookies.append(self.headers.get("Cookie"))
        self.send_response(302)
        self.send_header("Location", self.target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD = answer

    def log_message(self, *args):
        pass


@pytest.fixture
def redirector():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirector)
    Redirector.cookies = []
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        yield srv
    finally:
        srv.shutdown()
        srv.server_close()
        t.join(timeout=10)


def cookies_by_host(net, start):
    lines = [l for l in access_lines(net, start) if l.startswith(("GET ", "HEAD "))]
    return [re.search(r"host=\[([^]]*)\] cookie=\[([^]]*)\]", l).groups() for l in lines]


def test_cookie_goes_to_the_first_host_only(net, tmp_path, redirector):
    out = tmp_path / "out"
    whole = read(os.path.join(net["www"], "odd.bin"))
    cookie = "?cookie=sid%3Dcookie_v4lue%3B%20theme%3Ddark"
    # Straight to nginx: every request carries the cookie.
    start = log_size(net)
    r = zq("if=" + url(net, "http", "odd.bin") + cookie, f"of={out}", "bs=1M", env=env(net))
    assert r.returncode == 0 and read(out) == whole, text(r)
    seen = cookies_by_host(net, start)
    assert seen and all(c in ("sid=cookie_v4lue; theme=dark", "theme=dark; sid=cookie_v4lue") for _, c in seen), seen
    # 127.0.0.1 sends the copy on to localhost, which never sees the cookie.
    Redirector.target = "http://localhost:%d/odd.bin" % net["ports"]["http"]
    start = log_size(net)
    u = "http://127.0.0.1:%d/odd.bin%s" % (redirector.server_address[1], cookie)
    r = zq("if=" + u, f"of={out}", "bs=1M", env=env(net))
    assert r.returncode == 0 and read(out) == whole, text(r)
    assert Redirector.cookies and all("sid=cookie_v4lue" in (c or "") for c in Redirector.cookies), Redirector.cookies
    seen = cookies_by_host(net, start)
    assert seen and all(h == "localhost" and c == "-" for h, c in seen), seen
    assert leaks(r) == [], text(r)


def test_cookie_that_is_not_name_value_items_is_refused(net, tmp_path):
    u = url(net, "http", "odd.bin") + "?cookie=sid%3Dcookie_v4lue%0D%0AX-Evil%3A%201"
    start = log_size(net)
    r = zq("if=" + u, f"of={tmp_path / 'out'}", "retry_open=0", env=env(net))
    assert r.returncode != 0 and "cookie is not a list of name=value items" in r.stderr.decode(), text(r)
    assert leaks(r) == [] and access_lines(net, start) == [], text(r)


def test_debug_lines_hide_secret_query_items(net, tmp_path):
    u = url(net, "http", "odd.bin") + "?token=T0kenV4lue&x=1&debug=1"
    r = zq("if=" + u, f"of={tmp_path / 'out'}", "bs=1M", env=env(net))
    err = r.stderr.decode()
    assert r.returncode == 0 and "T0kenV4lue" not in err + r.stdout.decode(), text(r)
    # x is the server's: no reader here vouches for its value.
    assert re.search(r"> (HEAD|GET) /odd\.bin\?token=_&x=_ HTTP/1\.1", err), text(r)


@pytest.mark.parametrize("name,secrets", [
    ("http://[h?password=Secr3tPw]/odd.bin", ["Secr3tPw"]),
    ("zqp://u:pw@[h?key=00112233aabbccdd&alg=aes]/f", ["00112233aabbccdd"]),
])
def test_bracketed_host_holding_a_query_is_refused_unshown(net, tmp_path, name, secrets):
    r = zq("if=" + name, f"of={tmp_path / 'out'}", "retry_open=0", env=env(net))
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    assert r.returncode != 0 and not [s for s in secrets if s in out], text(r)


def test_open_error_shows_no_empty_query(net, tmp_path):
    r = zq("if=http://127.0.0.1:1/x?", f"of={tmp_path / 'out'}", "retry_open=0", env=env(net))
    assert r.returncode != 0 and "open [http://127.0.0.1:1/x] error" in r.stderr.decode(), text(r)


class SizeLiar(http.server.BaseHTTPRequestHandler):
    """Announces a length no file has and serves zeros."""
    size = 0

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(self.size))
        self.end_headers()

    def do_GET(self):
        self.send_response(206)
        self.send_header("Content-Length", "4096")
        self.end_headers()
        self.wfile.write(bytes(4096))

    def log_message(self, *args):
        pass


@pytest.mark.parametrize("size", [2**63 - 1, 2**62])
def test_size_no_file_has_is_refused(tmp_path, size):
    SizeLiar.size = size
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SizeLiar)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        out = tmp_path / "out"
        r = zq(f"if=http://127.0.0.1:{srv.server_address[1]}/f", f"of={out}", "bs=4k", "count=2")
    finally:
        srv.shutdown()
        srv.server_close()
        t.join(timeout=10)
    assert b"runtime error" not in r.stderr, text(r)
    assert r.returncode != 0 and b"which no file has" in r.stderr, text(r)
    assert not out.exists() or read(out) == b""

"""Remote inputs read through real proxies on 127.0.0.1: tinyproxy (HTTP, with
and without Basic credentials), danted (SOCKS4 and SOCKS5) and microsocks
(SOCKS5 with and without a password). The copy is compared with cmp and the
proxy's own log shows that the transfer went through it."""
import base64
import os
import re
import subprocess

import pytest

import net_peers
from dd_e2e import make, read, text, zq

SIZE = 3 * 1024 * 1024 + 4097
USER = "carol"
PWD = "Pr0xyPw.9z"
BAD = "Wr0ngPw.7q"


@pytest.fixture(scope="module")
def net(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("proxy_peers"))
    os.chmod(root, 0o755)
    www = os.path.join(root, "www")
    os.makedirs(www)
    os.chmod(www, 0o755)
    make(os.path.join(www, "odd.bin"), SIZE, seed=23)
    os.chmod(os.path.join(www, "odd.bin"), 0o644)
    peers = net_peers.Peers(root)
    try:
        ca, cert, key = net_peers.make_ca(root, "proxy")
        hp, sp, access = net_peers.nginx(peers, www, cert, key)
        proxies = dict(
            tiny=net_peers.tinyproxy(peers),
            tiny_auth=net_peers.tinyproxy(peers, "tinyproxy_auth", USER, PWD),
            dante=net_peers.danted(peers),
            micro=net_peers.microsocks(peers),
            micro_auth=net_peers.microsocks(peers, "microsocks_auth", USER, PWD))
        yield dict(root=root, www=www, ca=ca, access=access, proxies=proxies,
                   ports=dict(http=hp, https=sp, ftp=net_peers.vsftpd(peers, www)))
    finally:
        peers.stop()


def target(net, kind):
    return "%s://127.0.0.1:%d/odd.bin" % (kind, net["ports"][kind])


def proxy_url(net, name, proto, user=None, pwd=None):
    port = net["proxies"][name][0]
    cred = "%s:%s@" % (user, pwd) if user else ""
    return "%s://%s127.0.0.1:%d" % (proto, cred, port)


def b64(text_):
    """The query form of a proxy URL: URL-safe Base64 with ',' padding."""
    return base64.urlsafe_b64encode(text_.encode()).decode().replace("=", ",")


class Log:
    """What a log file gained since the mark."""

    def __init__(self, path):
        self.path, self.start = path, os.path.getsize(path) if os.path.exists(path) else 0

    def new(self):
        if not os.path.exists(self.path):
            return ""
        with open(self.path, errors="replace") as f:
            f.seek(self.start)
            return f.read()


def through(net, name):
    return Log(net["proxies"][name][1])


def went_to(log_text, port):
    # tinyproxy and microsocks write host:port, danted host.port.
    return re.search(r"127\.0\.0\.1[:.]%d\b" % port, log_text) is not None


# Proxy variables of the machine the tests run on never decide where a
# transfer goes: a test sets the ones it means.
PROXY_VARS = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy",
              "NO_PROXY", "ZQ_PROXY_FILE", "ZQ_ENV_CONF_DIR")


def run_through(net, u, out, *args, **env_extra):
    e = dict.fromkeys(PROXY_VARS)
    e.update(ZQ_CA_FILE=net["ca"], HOME=net["root"], **env_extra)
    return zq("if=" + u, f"of={out}", "bs=1M", "retry_open=0", *args, env=e)


def same_as_served(net, out):
    return subprocess.run(["cmp", str(out), os.path.join(net["www"], "odd.bin")]).returncode == 0


def secret_forms(pwd, user=USER):
    """The password as it could leak: plain, in a Basic header and in hex
    (the proxy file's form)."""
    return [pwd, base64.b64encode(("%s:%s" % (user, pwd)).encode()).decode(), pwd.encode().hex()]


def leaks(r, forms, coded=()):
    """Which secret forms (and Base64 proxy URLs) zqdd's output shows."""
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    return [s for s in list(forms) + list(coded) if s in out]


# (target kind, proxy, protocol word, with credentials)
CASES = [
    ("http", "tiny", "http", False),
    ("https", "tiny", "http", False),
    ("http", "tiny_auth", "http", True),
    ("https", "tiny_auth", "http", True),
    ("http", "dante", "socks4", False),
    ("https", "dante", "socks4", False),
    ("http", "dante", "socks5", False),
    ("https", "dante", "socks5", False),
    ("https", "micro", "socks5", False),
    ("http", "micro_auth", "socks5", True),
    ("https", "micro_auth", "socks5", True),
    ("ftp", "micro_auth", "socks5", True),
]


@pytest.mark.parametrize("kind,proxy,proto,creds", CASES, ids=["-".join(map(str, c)) for c in CASES])
def test_copy_through_proxy_equals_served_file(net, tmp_path, kind, proxy, proto, creds):
    out = tmp_path / "out"
    pu = proxy_url(net, proxy, proto, USER if creds else None, PWD if creds else None)
    u = target(net, kind) + "?proxy_url=" + b64(pu) + "&debug=1"
    log, access = through(net, proxy), Log(net["access"])
    r = run_through(net, u, out, ZQ_LOG_LEVEL="verb")
    assert r.returncode == 0, text(r)
    assert same_as_served(net, out)
    assert went_to(log.new(), net["ports"][kind]), log.new()
    assert leaks(r, secret_forms(PWD), [b64(pu)]) == [], text(r)
    if kind != "ftp":
        # The server saw byte ranges and none of the system's own keys.
        gets = [l for l in access.new().splitlines() if l.startswith("GET ")]
        assert gets and all(" args=[-] " in l and " 206 " in l for l in gets), gets


# (query typed on the name, what the server must see): an item without '='
# is the server's, and the proxy named after it is still the one used.
BARE = [("download", "download"), ("a=1&b", "a=1&b"), ("a&&b=2&c", "a&&b=2&c")]


@pytest.mark.parametrize("how", ["proxy_url-word", "proxy-word", "proxy_url-key"])
@pytest.mark.parametrize("kind", ["http", "https"])
@pytest.mark.parametrize("typed,sent", BARE, ids=[b[0] for b in BARE])
def test_a_proxy_named_after_an_item_without_a_value_is_used(net, tmp_path, typed, sent, kind, how):
    out = tmp_path / "out"
    pu = proxy_url(net, "tiny_auth", "http", USER, PWD)
    pfile = tmp_path / "zq_proxy.ini"
    write_proxy_file(pfile, "web", "http", net["proxies"]["tiny_auth"][0], USER, PWD)
    u = target(net, kind) + "?" + typed
    words = {"proxy_url-word": ["proxy_url=" + pu], "proxy-word": ["proxy=web"], "proxy_url-key": []}[how]
    if how == "proxy_url-key":
        u += "&proxy_url=" + b64(pu)
    log, access = through(net, "tiny_auth"), Log(net["access"])
    r = run_through(net, u, out, *words, ZQ_PROXY_FILE=str(pfile))
    assert r.returncode == 0, text(r)
    assert same_as_served(net, out)
    assert went_to(log.new(), net["ports"][kind]), log.new()
    gets = [l for l in access.new().splitlines() if l.startswith("GET ")]
    assert gets and all(" args=[%s] " % sent in l for l in gets), gets
    assert leaks(r, secret_forms(PWD), [b64(pu)]) == [], text(r)


def write_proxy_file(path, name, proto, port, user="", pwd=""):
    # The proxy file keeps the password as lower-case hex.
    with open(path, "a") as f:
        f.write("[%s]\nproto=%s\nip=127.0.0.1\nport=%d\nuser=%s\npwd=%s\n" % (name, proto, port, user,
                                                                            pwd.encode().hex()))


def test_named_proxy_from_the_proxy_file(net, tmp_path):
    out = tmp_path / "out"
    pfile = tmp_path / "zq_proxy.ini"
    write_proxy_file(pfile, "socks", "socks5", net["proxies"]["micro_auth"][0], USER, PWD)
    write_proxy_file(pfile, "web", "http", net["proxies"]["tiny_auth"][0], USER, PWD)
    for name, proxy in (("socks", "micro_auth"), ("web", "tiny_auth")):
        for kind in ("http", "https"):
            log = through(net, proxy)
            r = run_through(net, target(net, kind) + "?proxy=%s&debug=1" % name, out, ZQ_PROXY_FILE=str(pfile),
                            ZQ_LOG_LEVEL="verb")
            assert r.returncode == 0, text(r)
            assert same_as_served(net, out)
            assert went_to(log.new(), net["ports"][kind]), (name, kind)
            assert leaks(r, secret_forms(PWD)) == [], text(r)
    # The same file found through the configuration directory, and the name
    # given as the command's own option.
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "zq_client.ini").write_text("")
    os.replace(pfile, conf / "zq_proxy.ini")
    log = through(net, "micro_auth")
    r = run_through(net, target(net, "https"), out, "proxy=socks", ZQ_ENV_CONF_DIR=str(conf))
    assert r.returncode == 0, text(r)
    assert same_as_served(net, out)
    assert went_to(log.new(), net["ports"]["https"])
    r = run_through(net, target(net, "https") + "?proxy=nope", out, ZQ_ENV_CONF_DIR=str(conf))
    assert r.returncode != 0 and "proxy name [nope] does not exist" in r.stderr.decode(), text(r)
    r = run_through(net, target(net, "https") + "?proxy=socks", out)
    assert r.returncode != 0 and "the proxy [socks] is named, but no proxy file is set: name one with the " \
        "environment variable ZQ_PROXY_FILE" in r.stderr.decode(), text(r)


def test_proxy_url_option_and_http_proxy_variable(net, tmp_path):
    out = tmp_path / "out"
    pu = proxy_url(net, "tiny_auth", "http", USER, PWD)
    log = through(net, "tiny_auth")
    r = run_through(net, target(net, "https"), out, "proxy_url=" + pu)
    assert r.returncode == 0, text(r)
    assert same_as_served(net, out)
    assert went_to(log.new(), net["ports"]["https"])
    assert leaks(r, secret_forms(PWD), [b64(pu)]) == [], text(r)
    for proxy, proto in (("micro_auth", "socks5"), ("tiny_auth", "http")):
        log = through(net, proxy)
        r = run_through(net, target(net, "http") + "?debug=1", out,
                        http_proxy=proxy_url(net, proxy, proto, USER, PWD), ZQ_LOG_LEVEL="verb")
        assert r.returncode == 0, text(r)
        assert same_as_served(net, out)
        assert went_to(log.new(), net["ports"]["http"]), proxy
        assert leaks(r, secret_forms(PWD)) == [], text(r)


def test_no_proxy_variable_does_not_bypass_the_chosen_proxy(net, tmp_path):
    out = tmp_path / "out"
    access = Log(net["access"])
    log = through(net, "tiny")
    u = target(net, "https") + "?proxy_url=" + b64(proxy_url(net, "tiny", "http"))
    r = run_through(net, u, out, no_proxy="127.0.0.1,localhost", NO_PROXY="127.0.0.1,localhost")
    assert r.returncode == 0, text(r)
    assert same_as_served(net, out)
    assert went_to(log.new(), net["ports"]["https"]), log.new()
    assert access.new()


# (target kind, proxy, protocol word, user, password, what the error says)
REFUSALS = [
    ("http", "tiny_auth", "http", USER, BAD, r"40[17].*through http proxy 127\.0\.0\.1:\d+"),
    ("https", "tiny_auth", "http", USER, BAD, r"proxy user or password refused"),
    ("https", "tiny_auth", "http", None, None, r"proxy user or password refused"),
    ("https", "micro_auth", "socks5", USER, BAD, r"rejected by the SOCKS5 server.*through socks5 proxy"),
    ("http", "micro_auth", "socks5", None, None, r"authentication.*through socks5 proxy"),
]


@pytest.mark.parametrize("kind,proxy,proto,user,pwd,want", REFUSALS,
                         ids=["%s-%s-%s" % (c[0], c[1], "badpwd" if c[4] else "nocreds") for c in REFUSALS])
def test_wrong_proxy_credentials_fail_clearly_and_never_show(net, tmp_path, kind, proxy, proto, user, pwd, want):
    out = tmp_path / "out"
    pu = proxy_url(net, proxy, proto, user, pwd)
    u = target(net, kind) + "?proxy_url=" + b64(pu) + "&debug=1"
    access = Log(net["access"])
    r = run_through(net, u, out, ZQ_LOG_LEVEL="verb")
    assert r.returncode != 0, text(r)
    assert re.search(want, r.stderr.decode()), text(r)
    assert leaks(r, secret_forms(BAD) if pwd else [], [b64(pu)]) == [], text(r)
    # Nothing reached the server past the proxy.
    assert not [l for l in access.new().splitlines() if l.startswith("GET ")]
    assert not out.exists() or read(out) == b""


def test_ipv6_proxy_address_is_bracketed(net, tmp_path):
    # Nothing listens there: the point is that libcurl takes the address.
    port = net_peers.free_port()
    r = run_through(net, target(net, "http"), tmp_path / "out", "proxy_url=http://[::1]:%d" % port)
    err = r.stderr.decode()
    assert r.returncode != 0 and "through http proxy [::1]:%d" % port in err, text(r)
    assert "proxy syntax" not in err and re.search(r"connect to ::1 port %d" % port, err), text(r)


@pytest.mark.parametrize("proxy,proto", [("micro", "socks5"), ("dante", "socks4")])
def test_socks_proxy_resolves_target_names(net, tmp_path, proxy, proto):
    # A name that no resolver knows: asked locally it fails with "Could not
    # resolve host" before the proxy is asked; handed on, the proxy refuses.
    name = "zq-target.invalid"
    u = "http://%s:%d/odd.bin?proxy_url=%s" % (name, net["ports"]["http"], b64(proxy_url(net, proxy, proto)))
    r = run_through(net, u, tmp_path / "out")
    err = r.stderr.decode()
    line = re.search(r"open \[.*\] error: (.*)", err)
    assert r.returncode != 0 and line and "through %s proxy" % proto in line.group(1), text(r)
    assert "resolve" not in line.group(1).lower() and "SOCKS" in line.group(1), text(r)

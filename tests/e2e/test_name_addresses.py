"""zqdd connecting by name to a host whose first address refuses. In a
private mount namespace /etc/hosts lists ::1 before 127.0.0.1 for localhost
(as Debian's does) and for a name of the test's own; every peer listens on
127.0.0.1 only and [::1] on its port refuses. zqp to the stand-in zqsd,
zqps through stunnel4, and zqp through a SOCKS5 (microsocks) and an HTTP
(tinyproxy) proxy named by such a name: each tries ::1, is refused, and
connects to 127.0.0.1 within the one connect time-out."""
import functools
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

import hosts_ns  # noqa: E402
import net_peers  # noqa: E402
from dd_e2e import make, text, zq  # noqa: E402

M = 1024 * 1024
HOSTS = ("::1 localhost ip6-localhost ip6-loopback\n127.0.0.1 localhost\n"
         "::1 zq-two.test\n127.0.0.1 zq-two.test\n")


@pytest.fixture
def hosts(tmp_path):
    if not hosts_ns.available(tmp_path):
        pytest.skip("no private mount namespace here (needs root)")
    f = tmp_path / "hosts"
    f.write_text(HOSTS)
    return f


@pytest.fixture
def peers(tmp_path):
    p = net_peers.Peers(str(tmp_path))
    yield p
    p.stop()


def cmp_equal(a, b):
    return subprocess.run(["cmp", str(a), str(b)], capture_output=True).returncode == 0


def in_ns(hosts_file):
    return functools.partial(hosts_ns.wrap, hosts_file)


def url(host, port, name="disk", scheme="zqp"):
    return "%s://zq:secret@%s:%d/%s" % (scheme, host, port, name)


@pytest.mark.parametrize("name", ["localhost", "zq-two.test"])
def test_zqp_to_a_name_whose_first_address_refuses(tmp_path, hosts, name):
    # What the test is about: the resolver gives ::1 first.
    assert hosts_ns.addresses(hosts, name) == ["::1", "127.0.0.1"]
    root, src, back = tmp_path / "root", tmp_path / "src", tmp_path / "back"
    root.mkdir()
    make(src, 2 * M + 17, seed=7)
    with StandIn(root, protocol=2) as srv, hosts_ns.RefusedOnV6(srv.port):
        r = zq(f"if={src}", f"of={url(name, srv.port)}", "bs=1M", wrap=in_ns(hosts))
        assert r.returncode == 0, text(r)
        r = zq(f"if={url(name, srv.port)}", f"of={back}", "bs=256k", wrap=in_ns(hosts))
        assert r.returncode == 0, text(r)
    assert cmp_equal(src, root / "disk") and cmp_equal(src, back)


def test_zqps_through_stunnel_to_localhost(tmp_path, hosts, peers):
    root, src, back = tmp_path / "root", tmp_path / "src", tmp_path / "back"
    root.mkdir()
    make(src, M + 5, seed=8)
    ca, cert, key = net_peers.make_ca(str(tmp_path), "st")
    env = {"ZQ_CA_FILE": ca}
    # The plain login: allowed over zqps, where the certificate is checked.
    with StandIn(root, protocol=1) as srv:
        port = net_peers.free_port()
        conf = tmp_path / "st.conf"
        conf.write_text(f"foreground = yes\npid =\nsyslog = no\n[zq]\naccept = 127.0.0.1:{port}\n"
                        f"cert = {cert}\nkey = {key}\nconnect = 127.0.0.1:{srv.port}\n")
        peers.start(["stunnel4", str(conf)], [port], "stunnel")
        with hosts_ns.RefusedOnV6(port):
            dev = url("localhost", port, scheme="zqps")
            r = zq(f"if={src}", f"of={dev}", "bs=1M", env=env, wrap=in_ns(hosts))
            assert r.returncode == 0, text(r)
            r = zq(f"if={dev}", f"of={back}", "bs=256k", env=env, wrap=in_ns(hosts))
            assert r.returncode == 0, text(r)
    assert cmp_equal(src, root / "disk") and cmp_equal(src, back)


@pytest.mark.parametrize("kind", ["socks5", "http"])
def test_zqp_through_a_proxy_named_by_a_name_whose_first_address_refuses(tmp_path, hosts, peers, kind):
    root, src, back = tmp_path / "root", tmp_path / "src", tmp_path / "back"
    root.mkdir()
    make(src, M + 3, seed=9)
    port, log = net_peers.microsocks(peers) if kind == "socks5" else net_peers.tinyproxy(peers)
    env = {"http_proxy": f"{kind}://zq-two.test:{port}"}
    with StandIn(root, protocol=2) as srv, hosts_ns.RefusedOnV6(port):
        # The target as an address: the proxy resolves names itself.
        r = zq(f"if={src}", f"of={url('127.0.0.1', srv.port)}", "bs=1M", env=env, wrap=in_ns(hosts))
        assert r.returncode == 0, text(r)
        r = zq(f"if={url('127.0.0.1', srv.port)}", f"of={back}", "bs=1M", env=env, wrap=in_ns(hosts))
        assert r.returncode == 0, text(r)
    assert cmp_equal(src, root / "disk") and cmp_equal(src, back)
    # The copies went through the proxy.
    with open(log, errors="replace") as f:
        assert "127.0.0.1:%d" % srv.port in f.read()


def test_a_name_none_of_whose_addresses_connects_fails_with_the_refusal(tmp_path, hosts):
    port = net_peers.free_port()
    with hosts_ns.RefusedOnV6(port):
        r = zq(f"if={url('zq-two.test', port)}", f"of={tmp_path}/x", "retry_open=0", wrap=in_ns(hosts))
    assert r.returncode != 0
    assert b"connection refused" in r.stderr, text(r)

"""A proxy variable that a script cleared (set, but empty) means no proxy,
as curl takes it: the transfer goes straight to the server, whose own log
shows it."""
import os

import pytest

import net_peers
from dd_e2e import make, read, text, zq
from test_url_proxy import PROXY_VARS

SIZE = 2 * 1024 * 1024 + 333


@pytest.fixture(scope="module")
def web(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("empty_proxy"))
    os.chmod(root, 0o755)
    www = os.path.join(root, "www")
    os.makedirs(www)
    os.chmod(www, 0o755)
    blob = make(os.path.join(www, "f.bin"), SIZE, seed=31)
    os.chmod(os.path.join(www, "f.bin"), 0o644)
    peers = net_peers.Peers(root)
    try:
        ca, cert, key = net_peers.make_ca(root, "empty_proxy")
        hp, sp, log = net_peers.nginx(peers, www, cert, key)
        yield dict(root=root, ca=ca, blob=blob, log=log, ports=dict(http=hp, https=sp))
    finally:
        peers.stop()


@pytest.mark.parametrize("kind,var", [("http", "http_proxy"), ("https", "http_proxy"), ("http", "https_proxy"),
                                      ("http", "all_proxy")])
def test_empty_proxy_variable_means_no_proxy(tmp_path, web, kind, var):
    out = tmp_path / "o"
    e = dict.fromkeys(PROXY_VARS)
    e.update({"ZQ_CA_FILE": web["ca"], "HOME": web["root"], var: ""})
    start = os.path.getsize(web["log"])
    r = zq(f"if={kind}://127.0.0.1:{web['ports'][kind]}/f.bin", f"of={out}", "bs=1M", "retry_open=0", env=e)
    assert r.returncode == 0, text(r)
    assert read(out) == web["blob"]
    with open(web["log"]) as f:
        f.seek(start)
        served = [l for l in f.read().splitlines() if l.startswith("GET /f.bin 206")]
    assert served, "the server saw no range request"

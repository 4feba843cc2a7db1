"""Every line that shows a device name, in whatever layer (the copy engine,
the block layer and its drivers, libcurl's verbose lines, the write cache
and its project, the partition reader, the network layer), shows it as the
logged command line does: the values of keys that no reader knows and the
query items without '=' as "_", secrets hidden. Checked at level dbg in the
log file, a UDP syslog listener and the debug console (ZQ_SH_DBG=1), while
the HTTP server still receives the items as typed (python's http.server on
127.0.0.1, recording each request's path); the deciphered copy is checked
against OpenSSL's XTS."""
import os
import shutil
import subprocess
import sys

import pytest

import net_peers
from dd_e2e import ZQDD, data, read, text
from test_url_review import Syslog, serving

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xts_ref import dec_openssl  # noqa: E402

HEX = "5eC7" * 16  # a cipher key: 64 hexadecimal digits
ITEMS = "Hunter2Pass&tokn=Secret9"  # the server's: an item without '=' and a key no reader knows
SHOWN = "_&tokn=_"
SECRETS = [HEX, "Hunter2Pass", "Secret9"]
BODY = data(256 * 1024, seed=50)


@pytest.fixture
def served():
    srv, stop = serving(first=BODY)
    yield srv
    stop()


@pytest.fixture
def run_logged(tmp_path):
    """Runs a copy of the command with a log file, syslog over UDP (both at
    level dbg) and the debug console; returns (result, log file, syslog)."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    log = tmp_path / "run.log"

    def run(*words):
        sl = Syslog()
        (d / "zqdd.ini").write_text(f"[log]\nfile={log}\nlevel=dbg\nsyslog=udp://127.0.0.1:{sl.port}\n")
        os.chmod(d / "zqdd.ini", 0o644)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_")}
        env["ZQ_SH_DBG"] = "1"
        if log.exists():
            log.unlink()
        try:
            r = subprocess.run([str(d / "zqdd"), *words, "bs=64k", "retry_open=0"], capture_output=True,
                               stdin=subprocess.DEVNULL, env=env, timeout=120)
        finally:
            net = sl.close()
        return r, (log.read_bytes() if log.exists() else b""), net
    return run


def assert_hidden(r, log, net, shown):
    """No secret anywhere; each shown text in the log file, in syslog and on
    the debug console."""
    for where, got in (("log file", log), ("syslog", net), ("stderr", r.stderr), ("stdout", r.stdout)):
        for secret in SECRETS:
            assert secret.encode() not in got, (where, secret, got.decode(errors="replace")[-3000:])
    for where, got in (("log file", log), ("syslog", net), ("stderr", r.stderr)):
        for want in shown:
            assert want.encode() in got, (where, want, got.decode(errors="replace")[-3000:])


def test_url_driver_lines_and_verbose_lines(tmp_path, served, run_logged):
    out = tmp_path / "out"
    name = f"http://127.0.0.1:{served.port}/disk.img?debug=1&alg=aes&key={HEX}&{ITEMS}"
    r, log, net = run_logged(f"if={name}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert read(out) == dec_openssl(BODY, 0, bytes.fromhex(HEX))
    shown = f"/disk.img?debug=1&alg=_&key=_&{SHOWN}"
    assert_hidden(r, log, net, [f"cmd=[", f"bdrv_curl_open(): url=[http://127.0.0.1:{served.port}{shown}]",
                                f"open [http://127.0.0.1:{served.port}{shown}]"])
    # libcurl's verbose lines (standard error only) show the request's target
    # the same way; the server got the items as typed, without the keys the
    # system reads.
    assert f"> GET /disk.img?{SHOWN} HTTP/1.1".encode() in r.stderr, text(r)
    paths = {p for method, p, _ in served.requests}
    assert paths == {f"/disk.img?{ITEMS}"}, paths


def test_write_cache_and_its_project(tmp_path, served, run_logged):
    cache = tmp_path / "c.cache"
    name = f"http://127.0.0.1:{served.port}/disk.img?wcache={cache}&{ITEMS}"
    r, log, net = run_logged(f"if={name}", f"of={tmp_path / 'out'}")
    assert r.returncode == 0 and read(tmp_path / "out") == BODY, text(r)
    raw = f"http://127.0.0.1:{served.port}/disk.img?{SHOWN}"
    assert_hidden(r, log, net, [f"libfcache_open", f"url=[{raw}]"])
    # Read again through the project it wrote, which keeps the items for the
    # server.
    r, log, net = run_logged(f"if={tmp_path / 'c.zqi'}", f"of={tmp_path / 'again'}")
    assert r.returncode == 0 and read(tmp_path / "again") == BODY, text(r)
    assert_hidden(r, log, net, [f"raw_file=[{raw}]"])
    paths = {p for method, p, _ in served.requests}
    assert paths == {f"/disk.img?{ITEMS}"}, paths


# Names whose open fails in a lower layer: the partition reader's open of
# the whole device, the zqsd client's connection, libcurl's FTP connection.
FAILING = [
    ("http://127.0.0.1:CLOSED/disk.img?vol_idx=1&" + ITEMS, [f"/disk.img?vol_idx=0&{SHOWN}]"]),
    ("zqp://zuser:Hunter2Pass@127.0.0.1:CLOSED/dev/x?password=Secret9&pack=lz4",
     ["tcp_connect zqp://127.0.0.1:CLOSED/dev/x?password=_&pack=lz4 ",
      "zqsd_cli_connect [zqp://user:pwd@host:port/dev/x?password=_&pack=lz4]"]),
    ("ftp://fuser:Hunter2Pass@127.0.0.1:CLOSED/f?password=Secret9&ftpport=-",
     ["url=[ftp://fuser@127.0.0.1:CLOSED/f?password=_&ftpport=-]"]),
]


@pytest.mark.parametrize("name,shown", FAILING, ids=["vol_idx", "zqp", "ftp"])
def test_failed_opens_in_lower_layers(tmp_path, run_logged, name, shown):
    closed = str(net_peers.free_port())
    r, log, net = run_logged("if=" + name.replace("CLOSED", closed), f"of={tmp_path / 'out'}")
    assert r.returncode != 0, text(r)
    assert_hidden(r, log, net, [s.replace("CLOSED", closed) for s in shown])

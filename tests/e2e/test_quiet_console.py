"""The console at the default level: failed runs of many kinds (a missing
input behind a write cache, write caches on zqz, E01 and VMDK outputs,
zqp in and out with a wrong password or a missing file, ftp, garbage and
damaged libyal images, a VMDK resumed with another size, an HTTP server
that cuts its answers, a proxy name without a proxy file) show their
refusal on the user's own line, and no internal line of the logger
("HH:MM:SS [pid] func(): ...") and no library trace line before it. An
error that every try of a retried run meets is told once, then counted."""
import http.server
import os
import re
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import make, text, zq  # noqa: E402

M = 1024 * 1024
# A line of the logger's console layout, a libyal trace line, its rule.
INTERNAL = re.compile(r"^\d\d:\d\d:\d\d \[|^lib[a-z]+_[a-z_]+: |^-{20,}$|yal_fail\(\)")


class CutServer:
    """HTTP on loopback: a 1 MiB file whose ranges from 512 KiB on are cut
    short after 1000 bytes (the sender lies about what it sends)."""

    def __init__(self):
        size = M

        class H(http.server.BaseHTTPRequestHandler):
            def do_HEAD(self):
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Accept-Ranges", "bytes")
                self.end_headers()

            def do_GET(self):
                first, last = 0, size - 1
                rng = self.headers.get("Range", "")
                if rng.startswith("bytes="):
                    a, _, b = rng[6:].partition("-")
                    first, last = int(a), int(b or size - 1)
                n = last - first + 1
                self.send_response(206)
                self.send_header("Content-Length", str(n))
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
                self.end_headers()
                self.wfile.write(b"z" * (n if first < size // 2 else 1000))
                self.close_connection = True

            def log_message(self, *a):
                pass

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        self.thread = threading.Thread(target=self.srv.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()
        self.thread.join(timeout=30)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    d = tmp_path_factory.mktemp("quiet")
    make(d / "s.bin", M)
    make(d / "s2.bin", 2 * M, seed=2)
    (d / "root").mkdir()
    make(d / "root" / "disk.img", M, seed=3)
    (d / "garbage.E01").write_bytes(b"EVF\x09\x0d\x0a\xff\x00" + bytes(range(256)) * 16)
    (d / "garbage.vmdk").write_bytes(b"KDMV" + bytes(range(256)) * 16)
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "vmdk", str(d / "s.bin"), str(d / "good.vmdk")],
                   check=True, capture_output=True, timeout=120)
    bad = bytearray((d / "good.vmdk").read_bytes())
    bad[0x200:0x10000] = b"\xa5" * (0x10000 - 0x200)
    (d / "damaged.vmdk").write_bytes(bad)
    # A VMDK written from 1 MiB, resumed below from 2 MiB.
    r = zq(f"if={d / 's.bin'}", f"of={d / 'r.vmdk'}")
    assert r.returncode == 0, text(r)
    cut = CutServer()
    with StandIn(d / "root", protocol=2) as srv:
        yield {"d": d, "zqp": srv.port, "http": cut.port}
    cut.stop()


def zqp(w, name, pw="secret"):
    return "zqp://zq:%s@127.0.0.1:%d/%s" % (pw, w["zqp"], name)


NOW = ["retry_delay_seconds=0"]
# (id, words from the world, the start of the user's line, a text it holds)
CASES = [
    ("missing input behind wcache", lambda w: ["if=nofile.bin?wcache=%s/c0" % w["d"], "of=/dev/null"],
     "open [nofile.bin?wcache=", "error: File not found."),
    ("zqz output with wcache", lambda w: ["if=%s/s.bin" % w["d"], "of=%s/o.zqz?wcache=%s/c1" % (w["d"], w["d"])],
     "open [", "error: "),
    ("E01 output with wcache", lambda w: ["if=%s/s.bin" % w["d"], "of=%s/o.E01?wcache=%s/c2" % (w["d"], w["d"])],
     "open [", "error: "),
    ("VMDK output with wcache",
     lambda w: ["if=%s/s.bin" % w["d"], "of=%s/o.vmdk?wcache=%s/c3" % (w["d"], w["d"])], "open [", "error: "),
    ("zqp input missing", lambda w: ["if=" + zqp(w, "nothing"), "of=%s/o1" % w["d"], *NOW],
     "open [zqp://zq@", "error: No such file or directory"),
    ("zqp input behind wcache", lambda w: ["if=%s?wcache=%s/c4" % (zqp(w, "nothing"), w["d"]),
                                           "of=%s/o2" % w["d"], *NOW], "open [zqp://zq@", "error: "),
    ("zqp input wrong password", lambda w: ["if=" + zqp(w, "disk.img", "wrong"), "of=%s/o3" % w["d"], *NOW],
     "open [zqp://zq@", "error: Wrong user or password"),
    ("zqp output wrong password", lambda w: ["if=%s/s.bin" % w["d"], "of=" + zqp(w, "o.img", "wrong"), *NOW],
     "open [zqp://zq@", "error: Wrong user or password"),
    ("zqp output behind wcache",
     lambda w: ["if=%s/s.bin" % w["d"], "of=%s?wcache=%s/c7" % (zqp(w, "nodir/o.img"), w["d"]), *NOW],
     "open [zqp://zq@", "error: "),
    ("zqp output wrong password behind wcache",
     lambda w: ["if=%s/s.bin" % w["d"], "of=%s?wcache=%s/c8" % (zqp(w, "o.img", "wrong"), w["d"]), *NOW],
     "open [zqp://zq@", "error: Wrong user or password"),
    ("ftp refused", lambda w: ["if=ftp://127.0.0.1:1/x", "of=%s/o4" % w["d"], *NOW],
     "open [ftp://127.0.0.1:1/x]", "error: "),
    ("ftp behind wcache", lambda w: ["if=ftp://127.0.0.1:1/x?wcache=%s/c5" % w["d"], "of=%s/o5" % w["d"], *NOW],
     "open [ftp://127.0.0.1:1/x?wcache=", "error: "),
    ("garbage E01", lambda w: ["if=%s/garbage.E01" % w["d"], "of=%s/o6" % w["d"]], "open [", "error: "),
    ("garbage E01 with vol_idx", lambda w: ["if=%s/garbage.E01?vol_idx=1" % w["d"], "of=%s/o7" % w["d"]],
     "open [", "error: "),
    ("garbage E01 behind wcache",
     lambda w: ["if=%s/garbage.E01?wcache=%s/c6" % (w["d"], w["d"]), "of=%s/o8" % w["d"]], "open [", "error: "),
    ("garbage VMDK", lambda w: ["if=%s/garbage.vmdk" % w["d"], "of=%s/o9" % w["d"]], "open [", "error: "),
    ("damaged VMDK", lambda w: ["if=%s/damaged.vmdk" % w["d"], "of=%s/o10" % w["d"]], "open [", "error: "),
    ("VMDK with vol_idx", lambda w: ["if=%s/good.vmdk?vol_idx=3" % w["d"], "of=%s/o11" % w["d"]],
     "open [", "error: vol_idx=3"),
    ("VMDK resumed with another size",
     lambda w: ["if=%s/s2.bin" % w["d"], "of=%s/r.vmdk" % w["d"], "conv=resume"], "open [",
     "error: n_fize=2097152 != o_fize=1048576"),
    ("proxy name without a proxy file",
     lambda w: ["if=http://127.0.0.1:%d/f" % w["http"], "proxy=p", "of=%s/o12" % w["d"]], "open [",
     "error: the proxy [p] is named, but no proxy file is set"),
    ("HTTP answers cut short, retried",
     lambda w: ["if=http://127.0.0.1:%d/f" % w["http"], "of=%s/o13" % w["d"], "bs=64k", "retry_open=2",
                "retry_delay_seconds=1"], "read [http://127.0.0.1:", "error: transfer closed"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_default_console_shows_the_user_line_and_no_internal_line(world, case):
    _, words, start, holds = case
    r = zq(*words(world), env={"ZQ_PROXY_FILE": None, "http_proxy": None, "ZQ_LOG_LEVEL": None}, timeout=300)
    assert r.returncode != 0, text(r)
    lines = [l.rsplit("\r", 1)[-1] for l in r.stderr.decode(errors="replace").splitlines()]
    assert not [l for l in lines if INTERNAL.search(l)], text(r)
    told = [l for l in lines if l.startswith(start) and holds in l]
    # One line: the error of each try is told once (then counted).
    assert len(told) == 1, text(r)
    if "retry_open=2" in words(world):
        assert "retry: the error told above ended each of 4 tries" in lines, text(r)

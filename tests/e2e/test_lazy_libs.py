"""The network, TLS and image libraries are mapped only by the copies that
need them: a local copy maps none, a URL maps libcurl, an E01 image libewf."""
import http.server
import os
import platform
import shutil
import subprocess
import threading

import pytest

from dd_e2e import ZQDD

# The shims that defer the loading are x86-64 code; elsewhere the libraries
# are linked.
pytestmark = pytest.mark.skipif(platform.machine() != "x86_64", reason="libraries linked on this machine")

LAZY = ("libcurl.so", "libmbedtls.so", "libmbedx509.so", "libmbedcrypto.so", "libewf.so", "libvmdk.so",
        "libvhdi.so", "libqcow.so", "libsmraw.so", "libbfio.so")


def loaded(*words, cwd=None):
    """The lazy libraries the dynamic loader initialised for one run."""
    env = dict(os.environ, LD_DEBUG="files")
    r = subprocess.run([ZQDD, *words], capture_output=True, env=env, cwd=cwd, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    text = r.stderr.decode(errors="replace")
    return {lib for lib in LAZY for line in text.splitlines() if "calling init:" in line and lib in line}


def test_ldd_lists_none_of_them():
    out = subprocess.run(["ldd", ZQDD], capture_output=True, text=True, check=True).stdout
    assert not [lib for lib in LAZY if lib in out], out


def test_local_copy_maps_none(tmp_path):
    src = tmp_path / "in"
    src.write_bytes(os.urandom(100000))
    assert loaded("if=/dev/zero", "of=/dev/null", "count=0") == set()
    assert loaded(f"if={src}", f"of={tmp_path / 'out'}", "bs=4k") == set()
    assert (tmp_path / "out").read_bytes() == src.read_bytes()


def test_url_maps_libcurl_only(tmp_path):
    data = os.urandom(300000)
    (tmp_path / "f").write_bytes(data)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=str(tmp_path), **k)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        got = loaded(f"if=http://127.0.0.1:{srv.server_address[1]}/f", f"of={tmp_path / 'out'}")
    finally:
        srv.shutdown()
        t.join(10)
    assert (tmp_path / "out").read_bytes() == data
    assert "libcurl.so" in got
    assert not got & {"libewf.so", "libvmdk.so", "libvhdi.so", "libqcow.so", "libsmraw.so"}


@pytest.mark.skipif(not shutil.which("ewfacquirestream"), reason="ewf-tools missing")
def test_e01_maps_libewf_only(tmp_path):
    data = os.urandom(512 * 200)
    subprocess.run(["ewfacquirestream", "-q", "-t", str(tmp_path / "img")], input=data, check=True,
                   capture_output=True, timeout=120)
    got = loaded(f"if={tmp_path / 'img.E01'}", f"of={tmp_path / 'out'}")
    assert (tmp_path / "out").read_bytes() == data
    assert got == {"libewf.so"}

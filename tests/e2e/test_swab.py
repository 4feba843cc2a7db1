"""conv=swab swaps the pairs of the whole stream, as GNU dd does, whatever
lengths the reads have: compared with GNU dd's output byte for byte."""
import os
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xts_ref import dec_openssl  # noqa: E402

from dd_e2e import ZQDD, _env, fault_env, gnu_dd, make, read, text, zq  # noqa: E402

K = 1024


def gnu_swab(tmp_path, src, *words):
    ref = tmp_path / "ref"
    r = gnu_dd(f"if={src}", f"of={ref}", "conv=swab", "status=none", *words)
    assert r.returncode == 0, r.stderr
    return read(ref)


@pytest.mark.parametrize("size,words", [
    (20001, ["bs=1"]),
    (20000, ["bs=1"]),
    (20001, ["bs=333"]),
    (20001, ["bs=4097"]),
    (20001, ["bs=4096"]),
    (1, ["bs=333"]),
    (20001, ["ibs=333", "obs=1000"]),
    (20001, ["ibs=7", "obs=3", "count=11"]),
    (20001, ["bs=333", "iflag=skip_bytes", "skip=3", "oflag=seek_bytes", "seek=5"]),
    (20001, ["bs=333", "count=7"]),
    (20001, ["bs=333", "conv=sync"]),
    (20001, ["bs=4", "conv=sync"]),
    (1 * K * K + 1, ["bs=262145"]),  # blocks large enough to be read ahead
])
def test_swab_equals_gnu_dd(tmp_path, size, words):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, size, seed=size)
    r = zq(f"if={src}", f"of={out}", "conv=swab", *words)
    assert r.returncode == 0, text(r)
    assert read(out) == gnu_swab(tmp_path, src, *words)


@pytest.mark.parametrize("bs", [1, 333, 4096])
def test_swab_of_a_pipe_fed_in_odd_pieces(tmp_path, bs):
    src, out = tmp_path / "in", tmp_path / "out"
    blob = make(src, 9999, seed=bs)
    p = subprocess.Popen([ZQDD, f"of={out}", f"bs={bs}", "conv=swab", "status=none"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=_env(None))

    def feed():
        try:
            for i in range(0, len(blob), 333):
                p.stdin.write(blob[i:i + 333])
                p.stdin.flush()
                time.sleep(0.002)
        finally:
            p.stdin.close()

    t = threading.Thread(target=feed)
    t.start()
    try:
        err = p.stderr.read()
        rc = p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        t.join(timeout=60)
    assert rc == 0, err
    assert read(out) == gnu_swab(tmp_path, src, "bs=4096")


# bs=333 over 200000 bytes: the block at 33300 ends at 33633, inside a pair,
# so the byte at 33633 is read ahead and the next block starts with it.
@pytest.mark.parametrize("bad", [
    "33633-33634",  # the byte read ahead
    "33700-33701",  # the block that starts with the byte read ahead
    "33300-33301",  # the block that ends inside a pair
    "33299-33300",  # the block before, which starts inside a pair
])
def test_swab_across_a_retried_read(tmp_path, bad):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    make(src, 200000, seed=7)
    env = fault_env(src, read=bad, read_errno="ETIMEDOUT", times=1, log=log)
    r = zq(f"if={src}", f"of={out}", "bs=333", "conv=swab", "retry_open=1", "retry_delay_seconds=1",
           "iflag=file", env=env, timeout=60)
    assert r.returncode == 0, text(r)
    assert read(log).count(b"open") == 2, read(log)  # failed once, reopened once
    assert read(out) == gnu_swab(tmp_path, src, "bs=333")


@pytest.mark.parametrize("kept", [1001, 1000, 5])
def test_swab_resumed_at_any_length_equals_one_run(tmp_path, kept):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 9999, seed=kept)
    want = gnu_swab(tmp_path, src, "bs=333")
    out.write_bytes(want[:kept])
    r = zq(f"if={src}", f"of={out}", "bs=333", "conv=swab,resume")
    assert r.returncode == 0, text(r)
    assert read(out) == want


def test_swab_is_of_the_plain_data_under_the_data_cipher(tmp_path):
    src, enc = tmp_path / "in", tmp_path / "enc"
    make(src, 64 * K, seed=3)
    key = "correct horse battery staple, 32+ characters long"
    env = {"ZQ_CRYPT_NAME": "aes", "ZQ_CRYPT_KEY": key, "ZQ_CRYPT_ENC": "1"}
    r = zq(f"if={src}", f"of={enc}", "bs=4k", "conv=swab", env=env)
    assert r.returncode == 0, text(r)
    # OpenSSL deciphers the swapped data (the first 32 characters are the key).
    assert dec_openssl(read(enc), 0, key[:32].encode()) == gnu_swab(tmp_path, src, "bs=4k")


@pytest.mark.parametrize("name", ["out.zqz", "out.vmdk"])
def test_swab_into_an_image_reads_back_as_gnu_dd_swaps(tmp_path, name):
    """An image writer stores the plain bytes it is given, so the swap is made
    before it; status=none keeps the run silent as GNU dd's."""
    src, img, back = tmp_path / "in", tmp_path / name, tmp_path / "back"
    make(src, 300001, seed=11)
    r = zq(f"if={src}", f"of={img}", "bs=333", "conv=swab", "status=none")
    assert r.returncode == 0, text(r)
    assert r.stderr == b"" and r.stdout == b"", text(r)
    want = gnu_swab(tmp_path, src, "bs=333")
    if name.endswith(".zqz"):
        assert zq(f"if={img}", f"of={back}", "status=none").returncode == 0
        assert read(back) == want
    else:
        q = subprocess.run(["qemu-img", "convert", "-O", "raw", str(img), str(back)], capture_output=True,
                           timeout=60)
        assert q.returncode == 0, q.stderr
        # The disk ends on a whole sector: zeros complete it.
        got = read(back)
        assert got[:len(want)] == want and got[len(want):] == bytes(len(got) - len(want))

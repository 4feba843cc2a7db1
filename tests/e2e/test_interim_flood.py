"""SIGUSR1 at any moment of a run: short copy, hash, diff and sync runs get
the signal as fast as it can be sent, from the moment the process blocks it
(before that it would end the process) until the run ends. Each run ends as
it would without the signals, and the sanitizers see nothing."""
import hashlib
import os
import signal
import subprocess
import threading
import time

import pytest

from dd_e2e import ZQDD, _env, blocks_signal, data, read, text

M = 1024 * 1024
# Runs of each kind. The sync summary is where the report met freed memory
# most often, so sync runs get the most.
RUNS = {"copy": 12, "hash": 12, "diff": 12, "sync": 40}
SANITIZER_WORDS = (b"AddressSanitizer", b"ThreadSanitizer", b"LeakSanitizer", b"runtime error:")


def flood(p, sent):
    """Sends SIGUSR1 to p without pause once it blocks the signal, until it
    ends (bounded by time and count)."""
    deadline = time.monotonic() + 60
    while p.poll() is None and not blocks_signal(p.pid, signal.SIGUSR1) and time.monotonic() < deadline:
        time.sleep(0.0005)
    n = 0
    while p.poll() is None and n < 2000000 and time.monotonic() < deadline:
        try:
            os.kill(p.pid, signal.SIGUSR1)
        except ProcessLookupError:
            break
        n += 1
    sent.append(n)


def run_flooded(tmp_path, words, leaks):
    err_path = tmp_path / "err"
    env = None
    if not leaks:
        # The leak check at exit takes longer than such a run; the first run
        # of each kind keeps it.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"}
    with open(err_path, "wb") as err:
        p = subprocess.Popen([ZQDD, *map(str, words)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=err, env=_env(env))
        sent = []
        t = threading.Thread(target=flood, args=(p, sent))
        t.start()
        try:
            out = p.communicate(timeout=60)[0]
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            t.join(timeout=70)
    return subprocess.CompletedProcess(p.args, p.returncode, out, read(err_path)), sent[0] if sent else 0


def changed(blob, seed):
    """blob with one byte changed in every fourth 64 KiB piece."""
    b = bytearray(blob)
    for at in range(seed % 4 * 65536, len(b), 4 * 65536):
        b[at + seed % 65536] ^= 0xFF
    return bytes(b)


@pytest.mark.parametrize("mode", sorted(RUNS))
def test_interim_report_flood_never_harms_a_run(tmp_path, mode):
    src, out = tmp_path / "in", tmp_path / "out"
    blob = data(M, seed=47)
    src.write_bytes(blob)
    md5 = hashlib.md5(blob).hexdigest()
    total = 0
    for i in range(RUNS[mode]):
        if mode == "copy":
            words = [f"if={src}", f"of={out}", "bs=64k"]
        elif mode == "hash":
            words = [f"if={src}", "hash_mode=md5", "bs=64k", "bs_count=1"]
        elif mode == "diff":
            out.write_bytes(blob)
            words = [f"if={src}", f"of={out}", "diff_mode=bs"]
        else:
            out.write_bytes(changed(blob, i))
            words = [f"if={src}", f"of={out}", "sync_mode=1"]
        r, sent = run_flooded(tmp_path, words, leaks=i == 0)
        total += sent
        for w in SANITIZER_WORDS:
            assert w not in r.stderr, text(r)
        assert r.returncode == 0, text(r)
        if mode == "hash":
            assert f"MD5: {md5}".encode() in r.stdout, text(r)
        elif mode != "diff":
            assert read(out) == blob
    assert total > RUNS[mode]  # the signals did arrive during the runs

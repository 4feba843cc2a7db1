"""The reopen-and-retry loop: it pauses between tries whatever the words,
an error that no reopen mends ends the run at once, and an error met by
several tries is told once, with a line that counts the tries."""
import os
import resource
import signal
import subprocess
import time

import pytest

from dd_e2e import ZQDD, _env, fault_env, make, read, text, zq

M = 1024 * 1024


def log_lines(log, word):
    try:
        return [l for l in log.read_text().splitlines() if l.startswith(word)]
    except FileNotFoundError:
        return []


def cpu_of_children():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def err_lines(r, start):
    return [l for l in r.stderr.decode(errors="replace").splitlines() if l.startswith(start)]


def test_zero_minute_window_keeps_its_pause(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    make(src, M)
    env = _env(fault_env(src, read="300000-300001", read_errno="ETIMEDOUT", log=log))
    cpu = cpu_of_children()
    p = subprocess.Popen([ZQDD, f"if={src}", f"of={out}", "bs=64k", "iflag=file", "retry_timeout_minutes=0"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        time.sleep(7)
        p.send_signal(signal.SIGTERM)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=10)
    assert p.returncode == 8, err
    # One open, then one reopen every 5 seconds at most: no spinning.
    assert 2 <= len(log_lines(log, "open")) <= 4, log.read_text()
    assert cpu_of_children() - cpu < 5
    told = [l for l in err.decode(errors="replace").splitlines() if l.startswith("read [")]
    assert len(told) == 1, err


def test_error_of_every_try_is_told_once_with_the_count(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, M)
    env = fault_env(src, read="300000-300001", read_errno="ETIMEDOUT", log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "iflag=file", "retry_open=2", "retry_delay_seconds=1", env=env)
    assert r.returncode == 3, text(r)
    assert len(log_lines(log, "open")) == 4
    assert len(err_lines(r, "read [")) == 1, text(r)
    assert err_lines(r, "retry: ") == ["retry: the error told above ended each of 4 tries"], text(r)
    assert read(out)[:262144] == blob[:262144]


def test_error_that_goes_away_is_told_once_with_the_count(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, M + 5)
    env = fault_env(src, read="300000-300001", read_errno="ETIMEDOUT", times=2, log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "iflag=file", "retry_open=3", "retry_delay_seconds=1", env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == blob
    assert len(err_lines(r, "read [")) == 1, text(r)
    assert err_lines(r, "retry: ") == ["retry: the error told above ended 2 tries, then the run went on"], text(r)


def truncated_vdi(tmp_path):
    raw = tmp_path / "disk.raw"
    make(raw, 3 * M, seed=21)
    img = tmp_path / "disk.vdi"
    r = subprocess.run(["qemu-img", "convert", "-O", "vdi", raw, img], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    # The last block's data is cut off half-way.
    os.truncate(img, os.path.getsize(img) - M // 2)
    return raw, img


@pytest.mark.parametrize("case", ["vdi_copy", "vdi_hash", "hash_cut_short", "count_cut_short"])
def test_error_no_reopen_mends_ends_the_run_at_once(tmp_path, case):
    if case.startswith("vdi"):
        raw, src = truncated_vdi(tmp_path)
        env, status, said = None, (3 if case == "vdi_copy" else 3), "VDI image truncated"
    else:
        src = tmp_path / "in"
        make(src, 6 * M, seed=22)
        env, status, said = fault_env(src, short_read=3 * M + 12345), 7, "Reached the end of the file."
    job = {"vdi_copy": [f"of={tmp_path / 'out'}", "bs=64k"], "vdi_hash": ["hash_mode=md5", "bs=64k", "bs_count=1"],
           "hash_cut_short": ["hash_mode=md5", "bs=1M", "bs_count=1"],
           "count_cut_short": ["bcount_mode=u8", "bs=1M", "bs_count=1"]}[case]
    cpu = cpu_of_children()
    start = time.monotonic()
    # The default retry words: tries for a minute, 5 seconds apart.
    r = zq(f"if={src}", *job, env=env, timeout=180)
    took = time.monotonic() - start
    assert r.returncode == status, text(r)
    err = r.stderr.decode(errors="replace")
    assert err.count(said) == 1, err
    assert "retry: " not in err
    assert took < 30, took  # a bound to tell a hang (the minute of tries), not a speed test
    assert cpu_of_children() - cpu < 15
    if case == "vdi_copy":
        got = read(tmp_path / "out")
        assert 0 < len(got) < 3 * M and read(raw).startswith(got)

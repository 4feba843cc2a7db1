"""Unreadable sectors, transient read errors and the reopen-and-retry loop,
through the failing-disk shim."""
import pytest

from dd_e2e import bytes_line, fault_env, gnu_dd, make, read, records, text, zq

K = 1024
M = 1024 * 1024
SIZE = M + 1000  # the last sector is short and not a multiple of 32 bytes
# Bad stretches: inside one sector, eight whole sectors, inside the short tail.
BAD = [(200000, 200100), (524288, 528384), (M + 600, M + 700)]
BAD_TEXT = ",".join("%d-%d" % r for r in BAD)


def failing(path, log, **more):
    return fault_env(path, read=BAD_TEXT, log=log, **more)


def filled(blob, piece, unit):
    """The input with every piece of `piece` bytes (counted from 0) that
    touches a bad stretch replaced by the repeated pattern unit."""
    out = bytearray(blob)
    for start in range(0, len(blob), piece):
        end = min(start + piece, len(blob))
        if any(a < end and b > start for a, b in BAD):
            out[start:end] = (unit * (piece // len(unit) + 1))[:end - start]
    return bytes(out), sum(min(s + piece, len(blob)) - s for s in range(0, len(blob), piece)
                           if any(a < min(s + piece, len(blob)) and b > s for a, b in BAD))


def log_lines(log, word):
    try:
        return [l for l in log.read_text().splitlines() if l.startswith(word)]
    except FileNotFoundError:
        return []


def test_bad_read_fills_exactly_the_failing_sectors_like_dd(tmp_path):
    src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
    make(src, SIZE)
    env = failing(src, tmp_path / "log")
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=bad_read", "bad_skip_sectors=1", env=env)
    assert r.returncode == 0, text(r)
    d = gnu_dd(f"if={src}", f"of={ref}", "bs=512", "conv=noerror,sync", env=env)
    assert b"Input/output error" in d.stderr
    # dd pads its short last block to a whole sector.
    assert read(out) == read(ref)[:SIZE]
    want, bad = filled(read(src), 512, b"\0" * 32)
    assert read(out) == want
    m = bytes_line(r.stderr)
    assert int(m["bytes"]) == SIZE and int(m["bad_n"]) == bad == 512 + 4096 + 488
    assert records(r.stderr) == "16+1 records in\n16+1 records out"


@pytest.mark.parametrize("pattern,sectors", [("DEAD", 8), ("0123456789abcdef0123456789abcdef", 8), ("x", 128)])
def test_bad_read_fills_with_the_pattern(tmp_path, pattern, sectors):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, SIZE)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=bad_read", f"bad_skip_sectors={sectors}",
           f"bad_fill_str={pattern}", env=failing(src, tmp_path / "log"))
    assert r.returncode == 0, text(r)
    unit = pattern.encode().ljust(32, b"\0")
    want, bad = filled(read(src), min(64 * K, 512 * sectors), unit)
    got = read(out)
    assert len(got) == SIZE
    assert got == want
    assert int(bytes_line(r.stderr)["bad_n"]) == bad


def test_read_error_without_bad_read_zeroes_the_block_and_ends_with_3(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, SIZE)
    r = zq(f"if={src}", f"of={out}", "bs=64k", env=failing(src, tmp_path / "log"))
    assert r.returncode == 3, text(r)
    want, bad = filled(read(src), 64 * K, b"\0" * 32)
    assert read(out) == want
    assert bad == 2 * 64 * K + 1000
    assert ("bad_bytes: %d (" % bad).encode() in r.stderr
    assert b"errno=-250 error: " in r.stderr


def test_transient_error_under_bad_read_is_read_again(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    blob = make(src, SIZE)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=bad_read", env=failing(src, tmp_path / "log", times=1))
    assert r.returncode == 0, text(r)
    assert read(out) == blob
    assert int(bytes_line(r.stderr)["bad_n"]) == 0


def test_transient_error_is_retried_and_resumed(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, 3 * M + 5)
    env = fault_env(src, read="300000-300001", read_errno="ETIMEDOUT", times=1, log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "retry_open=1", "iflag=file", env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == blob
    assert len(log_lines(log, "read")) == 1
    assert len(log_lines(log, "open")) == 2
    assert int(bytes_line(r.stderr)["bytes"]) == len(blob)
    assert records(r.stderr) == "48+1 records in\n48+1 records out"


@pytest.mark.parametrize("n", [0, 2])
def test_retry_open_n_gives_n_plus_one_reopens(tmp_path, n):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, M)
    env = fault_env(src, read="300000-300001", read_errno="ETIMEDOUT", log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", f"retry_open={n}", "iflag=file", env=env, timeout=60)
    assert r.returncode == 3, text(r)
    reopens = max(n, 1) + 1
    assert len(log_lines(log, "read")) == 1 + reopens
    assert len(log_lines(log, "open")) == 1 + reopens
    assert read(out)[:262144] == blob[:262144]


@pytest.mark.parametrize("errno,words,status", [
    ("ENXIO", [], 1),                          # no such device: never retried
    ("EIO", ["conv=noerror"], 1),              # noerror stops at the first error
    ("ETIMEDOUT", ["conv=noerror"], 1),
    ("ETIMEDOUT", ["retry_delay_seconds=1", "retry_timeout_minutes=0"], None),
])
def test_read_error_classes(tmp_path, errno, words, status):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    make(src, M)
    env = fault_env(src, read="300000-300001", read_errno=errno, log=log, times=0 if status else 1)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "iflag=file", *words, env=env)
    if status is None:  # retried by time within the window, then completes
        assert r.returncode == 0, text(r)
        assert read(out) == read(src)
        return
    assert r.returncode == status, text(r)
    assert len(log_lines(log, "read")) == 1  # no reopen


def test_read_error_before_anything_was_copied_is_not_retried(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    make(src, M)
    env = fault_env(src, read="5000-5001", read_errno="ETIMEDOUT", log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "retry_open=3", "iflag=file", env=env)
    assert r.returncode == 3, text(r)
    assert len(log_lines(log, "read")) == 1


def test_full_disk_ends_the_copy_with_1(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, M)
    out.write_bytes(b"")
    env = fault_env(out, short_write=300000, log=log)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=notrunc", env=env)
    assert r.returncode == 1, text(r)
    assert f"error: writing [{out}] at offset 262144: No space left on device\n".encode() in r.stderr, text(r)
    assert b"eno=" not in r.stderr
    assert read(out) == blob[:300000]

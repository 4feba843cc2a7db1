"""What the reports say: the interim report (SIGUSR1), status=none, the
padding of images of whole sectors, a failed finish and a diff of inputs
that differ in content and in length; judged by sha256sum/md5sum, GNU dd,
cmp, ewfverify/ewfinfo and qemu-img."""
import hashlib
import os
import re
import signal
import subprocess
import time

import pytest

from dd_e2e import BYTES_LINE, ZQDD, _env, data, fault_env, gnu_dd, lines, make, read, text, zq

K = 1024
M = 1024 * 1024


def run(*cmd):
    return subprocess.run(list(map(str, cmd)), capture_output=True, text=True, timeout=300)


def tool_digest(tool, path):
    """The digest of a file as md5sum or sha256sum prints it."""
    r = run(tool, path)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()[0]


def out_lines(stdout):
    # Result lines may carry colour codes around them.
    return [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in stdout.decode().splitlines() if l.strip()]


def bytes_lines(stderr):
    return [m for m in (BYTES_LINE.match(l) for l in lines(stderr)) if m]


# ---- The interim report ----

def feed_slowly(tmp_path, words, payload, chunk=256 * K):
    """Runs zqdd on a pipe that delivers payload in two halves with SIGUSR1
    between them, once the run has set up; returns (rc, stdout, stderr)."""
    err_path = tmp_path / "err"
    with open(err_path, "wb") as err:
        p = subprocess.Popen([ZQDD, *map(str, words)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=err, env=_env(None))
        try:
            half = len(payload) // 2
            for i in range(0, half, chunk):
                p.stdin.write(payload[i:i + chunk])
            p.stdin.flush()
            # Only the run's worker reads the pipe, and it has taken all of
            # the first half but what the pipe holds: it runs, so a report
            # asked for now is printed.
            p.send_signal(signal.SIGUSR1)
            # The rest waits for the report: fed at once, it could let the
            # run end before the report is printed.
            deadline = time.monotonic() + 60
            while not bytes_lines(read(err_path)) and time.monotonic() < deadline:
                time.sleep(0.05)
            for i in range(half, len(payload), chunk):
                p.stdin.write(payload[i:i + chunk])
            p.stdin.close()
            out = p.stdout.read()
            rc = p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    return rc, out, read(err_path)


def test_interim_report_of_a_hash_run_shows_no_digest(tmp_path):
    payload = data(4 * M, seed=41)
    src = tmp_path / "src"
    src.write_bytes(payload)
    rc, out, err = feed_slowly(tmp_path, ["hash_mode=md5,sha256", "bs=64k", "bs_count=1"], payload)
    assert rc == 0, err.decode(errors="replace")
    got = out_lines(out)
    md5, sha = tool_digest("md5sum", src), tool_digest("sha256sum", src)
    # Standard output holds the final digests only: no zeros, no partial ones.
    assert got[:2] == ["MD5: " + md5, "SHA256: " + sha], got
    assert len(got) == 3 and got[2].endswith(sha), got
    # The interim report gave its counts on standard error.
    counts = bytes_lines(err)
    assert len(counts) == 2, err.decode(errors="replace")
    assert int(counts[0]["bytes"]) < len(payload) and int(counts[1]["bytes"]) == len(payload)


def test_interim_report_of_a_copy_with_status_md5_shows_no_digest(tmp_path):
    payload = data(4 * M, seed=42)
    out_file = tmp_path / "out"
    rc, out, err = feed_slowly(tmp_path, [f"of={out_file}", "bs=64k", "status=md5"], payload)
    assert rc == 0, err.decode(errors="replace")
    assert read(out_file) == payload
    assert out_lines(out) == ["MD5: " + hashlib.md5(payload).hexdigest()]
    text_err = err.decode(errors="replace")
    assert len(bytes_lines(err)) == 2, text_err
    assert text_err.count("records in") == 2, text_err
    # Mid-copy nothing is missing yet.
    assert "Unread completed" not in text_err


# ---- status=none ----

# (id, words ({src}, {dst}, {dir}), what standard output must hold, whether
# standard error may hold anything, GNU dd's words or None)
STATUS_NONE = [
    ("copy", ["if={src}", "of={dir}/out", "bs=64k"], None, False, ["if={src}", "of={dir}/gnu", "bs=64k"]),
    ("clear", ["of={dst}", "clear_mode=ff"], None, False, None),
    ("hash", ["if={src}", "hash_mode=md5,sha256"], ["MD5: {md5}", "SHA256: {sha}"], False, None),
    ("bcount", ["if={src}", "bcount_mode=u8"], None, True, None),
    ("diff-bin-same", ["if={src}", "of={src}", "diff_mode=bin"], ["diff_same=[YES]"], False, None),
    ("diff-hash-differs", ["if={src}", "of={dst}", "diff_mode=byte"], ["diff_same=[NO not same!!!]"], False, None),
    ("sync", ["if={src}", "of={dst}", "sync_mode=auto"], None, False, None),
]


@pytest.mark.parametrize("words,want_out,err_allowed,dd_words", [c[1:] for c in STATUS_NONE],
                         ids=[c[0] for c in STATUS_NONE])
def test_status_none_keeps_only_results_and_errors(tmp_path, words, want_out, err_allowed, dd_words):
    src = tmp_path / "src"
    payload = make(src, 3 * M + 100, seed=7)
    dst = tmp_path / "dst"
    dst.write_bytes(payload[:M] + bytes(2 * M + 100))
    fill = {"src": src, "dst": dst, "dir": tmp_path, "md5": tool_digest("md5sum", src),
            "sha": tool_digest("sha256sum", src)}
    r = zq(*[w.format(**fill) for w in words], "status=none")
    assert r.returncode in (0, 5), text(r)
    got = out_lines(r.stdout)
    if want_out is None:
        assert got == [], text(r)
    else:
        assert got[:len(want_out)] == [w.format(**fill) for w in want_out], text(r)
        assert all("diff_same" not in l for l in got[len(want_out):]), text(r)
    err = r.stderr.decode(errors="replace")
    if err_allowed:
        # The byte-value table, and nothing of the set-up or the counts.
        assert err.strip() and "in_file=" not in err and " bytes (" not in err and "in type=" not in err, err
    else:
        assert err == "", err
    if dd_words is not None:
        g = gnu_dd(*[w.format(**fill) for w in dd_words], "status=none")
        assert g.returncode == 0 and g.stderr == b""
        assert read(tmp_path / "out") == read(tmp_path / "gnu") == payload


def test_status_none_still_shows_errors(tmp_path):
    missing = tmp_path / "missing"
    r = zq(f"if={missing}", f"of={tmp_path / 'out'}", "status=none")
    g = gnu_dd(f"if={missing}", f"of={tmp_path / 'gnu'}", "status=none")
    assert r.returncode == g.returncode == 1, text(r)
    assert f"open [{missing}] error: File not found.".encode() in r.stderr
    assert g.stderr != b""
    # Nothing else: no set-up line and no report.
    assert [l for l in lines(r.stderr) if l.strip()] == [f"open [{missing}] error: File not found."]


def test_status_none_on_a_copy_that_cannot_fit_still_says_so(tmp_path):
    src = tmp_path / "src"
    make(src, 2 * M)
    r = zq(f"if={src}", "of=dev://umem_disk?size=1M", "bs=64k", "status=none")
    assert r.returncode == 1, text(r)
    assert b"do not fit" in r.stderr
    assert b"out type=" not in r.stderr and b"block_size=" not in r.stderr


# ---- Padding of images of whole sectors ----

PAD_LINE = re.compile(r"^padding: (\d+) zero bytes complete the last 512-byte sector of \[([^\]]*)\](.*)$")


def pad_lines(stderr):
    return [m for m in (PAD_LINE.match(l) for l in lines(stderr)) if m]


@pytest.mark.parametrize("size", [5000100, 5 * M])
def test_e01_padding_is_said_and_covered_by_the_stored_digest(tmp_path, size):
    src = tmp_path / "src.raw"
    payload = make(src, size, seed=3)
    padded = payload + bytes(-size % 512)
    out = tmp_path / "pad.e01"
    r = zq(f"if={src}", f"of={out}")
    assert r.returncode == 0, text(r)
    image = tmp_path / "pad.E01"
    v = run("ewfverify", "-q", image)
    assert v.returncode == 0, v.stdout + v.stderr
    info = run("ewfinfo", image)
    assert info.returncode == 0, info.stderr
    # The stored digest is that of the padded media, as the line says.
    assert hashlib.md5(padded).hexdigest() in info.stdout, info.stdout
    found = pad_lines(r.stderr)
    if size % 512 == 0:
        assert found == [], text(r)
        return
    assert hashlib.md5(payload).hexdigest() not in info.stdout
    assert len(found) == 1, text(r)
    assert int(found[0][1]) == len(padded) - size == 92
    assert found[0][2] == str(out)
    assert "digests stored in the image cover them" in found[0][3]


def test_vmdk_padding_is_said(tmp_path):
    src = tmp_path / "src.raw"
    payload = make(src, 5000100, seed=4)
    out = tmp_path / "pad.vmdk"
    r = zq(f"if={src}", f"of={out}")
    assert r.returncode == 0, text(r)
    chk = run("qemu-img", "check", "-f", "vmdk", out)
    assert chk.returncode == 0, chk.stdout + chk.stderr
    back = tmp_path / "back.raw"
    assert run("qemu-img", "convert", "-f", "vmdk", "-O", "raw", out, back).returncode == 0
    assert read(back) == payload + bytes(92)
    found = pad_lines(r.stderr)
    assert len(found) == 1 and int(found[0][1]) == 92, text(r)
    # A VMDK stores no digest: the line claims none.
    assert found[0][3] == ""


def test_no_padding_line_for_a_plain_file_or_under_status_none(tmp_path):
    src = tmp_path / "src.raw"
    make(src, 5000100)
    r = zq(f"if={src}", f"of={tmp_path / 'plain'}")
    assert r.returncode == 0 and pad_lines(r.stderr) == [], text(r)
    r = zq(f"if={src}", f"of={tmp_path / 'quiet.vmdk'}", "status=none")
    assert r.returncode == 0 and r.stderr == b"", text(r)


# ---- A failed finish ----

def zqz_table_off(path):
    b = read(path)
    assert b[:4] == b"ZQZ1"
    return int.from_bytes(b[40:48], "little")


@pytest.mark.parametrize("where", ["table", "header-pointer"])
def test_failed_zqz_finish_fails_the_run(tmp_path, where):
    # The offset table has an entry per 128 MiB: the image must pass that.
    src = tmp_path / "src"
    size = 260 * M + 300
    with open(src, "wb") as f:
        f.truncate(size)
        f.seek(129 * M)
        f.write(data(M, seed=11))
    good = tmp_path / "good.zqz"
    r = zq(f"if={src}", f"of={good}", "bs=1M")
    assert r.returncode == 0, text(r)
    toff = zqz_table_off(good)
    assert toff > 64
    out = tmp_path / "bad.zqz"
    out.write_bytes(b"")
    if where == "table":
        shim = {"write": f"{toff}-{toff + 4}", "write_errno": "EIO"}
    else:
        # The header goes out once when the image is made; the second write
        # of the table's offset is the finishing one.
        shim = {"write": "40-48", "write_errno": "EIO", "skip": 1}
    r = zq(f"if={src}", f"of={out}", "bs=1M", env=fault_env(out, log=tmp_path / "log", **shim))
    assert r.returncode == 1, text(r) + read(tmp_path / "log").decode(errors="replace")
    assert re.search(rb"error: finishing \[[^\]]*bad\.zqz\]: \S", r.stderr), text(r)
    # Every record reached the image: the count says so.
    assert int(bytes_lines(r.stderr)[0]["bytes"]) == size


# ---- A diff of inputs that differ in content and length ----

def cmp_l(a, b):
    """cmp -l: the differing bytes (0-based offset, a's byte, b's byte) and
    its EOF note."""
    r = subprocess.run(["cmp", "-l", str(a), str(b)], capture_output=True, text=True, timeout=60)
    diffs = []
    for l in r.stdout.splitlines():
        off, x, y = l.split()
        diffs.append((int(off) - 1, int(x, 8), int(y, 8)))
    eof = re.search(r"EOF on (\S+) after byte (\d+)", r.stderr)
    return diffs, eof


@pytest.mark.parametrize("mode", ["bin", "byte"])
@pytest.mark.parametrize("shorter", ["in", "out"])
def test_diff_reports_both_a_difference_and_the_unequal_length(tmp_path, mode, shorter):
    base = data(300 * K, seed=21)
    longer = bytearray(base + data(40 * K, seed=22))
    changed = bytearray(base)
    for off in (5, 70000, 299999):
        changed[off] ^= 0x5A
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(bytes(changed) if shorter == "in" else bytes(longer))
    b.write_bytes(bytes(longer) if shorter == "in" else bytes(changed))
    r = zq(f"if={a}", f"of={b}", f"diff_mode={mode}")
    assert r.returncode == 5, text(r)
    got = out_lines(r.stdout)
    assert got[0] == "diff_same=[NO not same!!!]", got
    diffs, eof = cmp_l(a, b)
    records = [l for l in got if re.match(r"^0x[0-9a-f]+:\t", l)]
    assert [(int(l.split(":")[0], 16), int(l.split()[1], 16), int(l.split()[2], 16)) for l in records] == diffs
    short_path = a if shorter == "in" else b
    assert eof and eof[1] == str(short_path) and int(eof[2]) == 300 * K
    assert f"Unequal length: EOF on [{short_path}] after byte {300 * K}" in got, got


def test_diff_of_equal_content_and_unequal_length_is_unchanged(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(data(300 * K, seed=21))
    b.write_bytes(read(a) + bytes(100))
    r = zq(f"if={a}", f"of={b}", "diff_mode=bin")
    assert r.returncode == 6, text(r)
    assert out_lines(r.stdout) == ["diff_same=[Unequal length]"]

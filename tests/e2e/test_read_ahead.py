"""Copies whose next input block is read on a second thread while the current
one is written: the bytes, the records and the errors are those of a copy
that reads every block itself (GNU dd, python models and the failing-disk
shim's log as references), and the read-ahead stays off where it could
change what is read."""
import hashlib
import os
import subprocess
import sys

import pytest

from dd_e2e import ZQDD, bytes_line, data, fault_env, gnu_dd, lines, make, read, records, text, zq
from dd_e2e import zqz_ref as ref

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

K = 1024
M = 1024 * K


def ahead_state(*args, env=None, input=None):
    """The run and what its debug line says of the read-ahead."""
    r = zq(*args, "level=dbg", env=env, input=input)
    said = [l.split("read-ahead ", 1)[1] for l in lines(r.stderr) if "read-ahead " in l]
    return r, said


def log_reads(log):
    try:
        return [l for l in log.read_text().splitlines() if l.startswith("read")]
    except FileNotFoundError:
        return []


# size, words for both tools; blocks and sizes that are no multiples of each
# other, partial last blocks, count/skip/seek, regrouping and padding.
CASES = [
    (5 * M + 12345, ["bs=1M"]),
    (3 * M, ["bs=1M"]),
    (7 * M + 1, ["bs=300k"]),
    (4 * M + 333, ["bs=2M", "count=2"]),
    (9 * M + 5, ["bs=1M", "skip=2", "count=4"]),
    (6 * M + 77, ["bs=1M", "seek=3"]),
    (6 * M + 77, ["bs=512k", "skip=1", "seek=2", "count=5"]),
    (5 * M + 999, ["ibs=1M", "obs=256k"]),
    (5 * M + 999, ["ibs=256k", "obs=1M"]),
    (3 * M + 100, ["bs=1M", "conv=sync"]),
    (3 * M + 100, ["bs=1M", "conv=swab"]),
    (2 * M + 3, ["bs=64k"]),
]


@pytest.mark.parametrize("size,words", CASES)
def test_copies_match_gnu_dd(tmp_path, size, words):
    src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
    make(src, size)
    # An output that exists: seek keeps what lies before it, as dd does.
    out.write_bytes(data(3 * M, seed=7))
    ref.write_bytes(data(3 * M, seed=7))
    r = zq(f"if={src}", f"of={out}", *words)
    d = gnu_dd(f"if={src}", f"of={ref}", *words)
    assert r.returncode == 0 and d.returncode == 0, text(r) + d.stderr.decode()
    assert read(out) == read(ref)
    assert records(r.stderr) == records(d.stderr)


@pytest.mark.parametrize("case,state", [
    ("file", "on"),
    ("small", "off: small blocks"),
    ("same", "off: the input itself"),
    ("null", "off: the null device"),
    ("stdin", "off: a stream"),
    ("to_zqz", "on"),
    ("from_zqz", "on"),
    ("zqz_to_zqz", "off: pack transport"),
])
def test_read_ahead_only_where_it_cannot_change_what_is_read(tmp_path, case, state):
    src, out = tmp_path / "in", tmp_path / "out"
    blob = make(src, 3 * M + 5)
    img, img2 = tmp_path / "a.zqz", tmp_path / "b.zqz"
    assert zq(f"if={src}", f"of={img}", "bs=1M").returncode == 0
    args = {
        "file": [f"if={src}", f"of={out}", "bs=1M"],
        "small": [f"if={src}", f"of={out}", "bs=128k"],
        "same": [f"if={src}", f"of={src}", "bs=1M", "conv=notrunc"],
        "null": [f"if={src}", "of=/dev/null", "bs=1M"],
        "stdin": [f"of={out}", "bs=1M"],
        "to_zqz": [f"if={src}", f"of={img2}", "bs=1M"],
        "from_zqz": [f"if={img}", f"of={out}", "bs=1M"],
        "zqz_to_zqz": [f"if={img}", f"of={img2}", "bs=1M"],
    }[case]
    r, said = ahead_state(*args, input=blob if case == "stdin" else None)
    assert r.returncode == 0, text(r)
    assert said == [state], text(r)


def test_same_file_shifted_by_skip_and_seek_matches_gnu_dd(tmp_path):
    # Writing block N moves bytes onto where block N+1 is read from: a read
    # made ahead of that write would copy the old bytes.
    a, b = tmp_path / "a", tmp_path / "b"
    make(a, 6 * M + 4321)
    b.write_bytes(read(a))
    # A count bounds dd, which reads a file that grows ahead of it to no end.
    for words in (["skip=1", "seek=2", "count=3"], ["skip=3", "seek=1", "count=2"]):
        r = zq(f"if={a}", f"of={a}", "bs=1M", "conv=notrunc", *words)
        d = gnu_dd(f"if={b}", f"of={b}", "bs=1M", "conv=notrunc", *words)
        assert r.returncode == 0 and d.returncode == 0, text(r)
        assert read(a) == read(b)
        assert records(r.stderr) == records(d.stderr)


@pytest.mark.parametrize("words", [["bs=1M"], ["ibs=1M", "obs=300k"], ["bs=512k", "skip=3", "count=7"]])
def test_digests_during_the_copy_cover_what_was_written(tmp_path, words):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 6 * M + 1234)
    r = zq(f"if={src}", f"of={out}", "status=md5,sha1", *words)
    assert r.returncode == 0, text(r)
    got = read(out)
    said = [l for l in lines(r.stdout) if l.startswith(("MD5: ", "SHA1: "))]
    assert said == ["MD5: " + hashlib.md5(got).hexdigest(), "SHA1: " + hashlib.sha1(got).hexdigest()]
    d = gnu_dd(f"if={src}", f"of={tmp_path / 'ref'}", *words)
    assert got == read(tmp_path / "ref")


BAD = 2 * M + M // 2  # inside the third 1 MiB block
SIZE = 5 * M + 1000


def test_read_error_zeroes_the_block_once(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, SIZE)
    env = fault_env(src, read="%d-%d" % (BAD, BAD + 1), log=log)
    r = zq(f"if={src}", f"of={out}", "bs=1M", env=env)
    assert r.returncode == 3, text(r)
    want = blob[:2 * M] + bytes(M) + blob[3 * M:]
    assert read(out) == want
    errs = [l for l in lines(r.stderr) if l.startswith("read [")]
    assert errs == ["read [%s] offset=%d bs=%d errno=-250 error: Input/output error" % (src, 2 * M, M)]
    assert int(bytes_line(r.stderr)["bad_n"]) == M
    assert records(r.stderr) == "5+1 records in\n5+1 records out"
    # The block was read once: the read made ahead was the copy's read.
    assert len(log_reads(log)) == 1


def test_read_error_under_noerror_sync_ends_the_copy_there(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, SIZE)
    env = fault_env(src, read="%d-%d" % (BAD, BAD + 1), log=log)
    r = zq(f"if={src}", f"of={out}", "bs=1M", "conv=noerror,sync", env=env)
    assert r.returncode == 1, text(r)
    assert read(out) == blob[:2 * M]
    assert records(r.stderr) == "2+0 records in\n2+0 records out"
    assert [l for l in lines(r.stderr) if l.startswith("read [")] == [
        "read [%s] offset=%d bs=%d errno=-250 error: Input/output error" % (src, 2 * M, M)]
    assert len(log_reads(log)) == 1


def test_transient_error_met_by_the_read_ahead_is_the_copys_error(tmp_path):
    # The failing read is not made again behind the copy's back: the block
    # is zeroed, as when the copy read it itself.
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, SIZE)
    env = fault_env(src, read="%d-%d" % (BAD, BAD + 1), times=1, log=log)
    r = zq(f"if={src}", f"of={out}", "bs=1M", env=env)
    assert r.returncode == 3, text(r)
    assert read(out) == blob[:2 * M] + bytes(M) + blob[3 * M:]
    assert len(log_reads(log)) == 1


def test_bad_read_fills_the_failing_sectors(tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, SIZE)
    bad = [(BAD, BAD + 1), (4 * M + 700, 4 * M + 1700)]
    env = fault_env(src, read=",".join("%d-%d" % x for x in bad), log=log)
    r = zq(f"if={src}", f"of={out}", "bs=1M", "conv=bad_read", "bad_skip_sectors=1", env=env)
    assert r.returncode == 0, text(r)
    want = bytearray(blob)
    n = 0
    for s in range(0, SIZE, 512):
        e = min(s + 512, SIZE)
        if any(a < e and b > s for a, b in bad):
            want[s:e] = bytes(e - s)
            n += e - s
    assert read(out) == bytes(want)
    assert int(bytes_line(r.stderr)["bad_n"]) == n == 4 * 512


def test_input_that_ends_before_its_size_stops_where_it_ends(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    blob = make(src, 5 * M)
    end = 3 * M + 100
    r = zq(f"if={src}", f"of={out}", "bs=1M", env=fault_env(src, short_read=end))
    assert read(out) == blob[:end]
    assert r.returncode != 0, text(r)


@pytest.mark.parametrize("size,bs", [(7 * M + 4097, "1M"), (5 * M, "512k"), (3 * M + 1, "2M")])
def test_zqz_round_trips_with_python_lz4(tmp_path, size, bs):
    src, img, out, dec = tmp_path / "in", tmp_path / "a.zqz", tmp_path / "out", tmp_path / "dec"
    # Half random, half repeated text, so that the records pack.
    blob = bytearray(data(size))
    for at in range(0, size, 2 * M):
        piece = (b"the quick brown fox jumps over the lazy dog " * 50000)[:M]
        blob[at:at + M] = piece[:max(0, min(M, size - at))]
    src.write_bytes(bytes(blob))
    r = zq(f"if={src}", f"of={img}", f"bs={bs}")
    assert r.returncode == 0, text(r)
    ref("decode", img, dec)
    assert read(dec) == bytes(blob)
    # An image written by the python writer, read back by zqdd.
    pimg = tmp_path / "p.zqz"
    ref("encode", src, pimg, "le", 1 << 20, 4 << 20, 1, "table")
    r = zq(f"if={pimg}", f"of={out}", f"bs={bs}")
    assert r.returncode == 0, text(r)
    assert read(out) == bytes(blob)


@pytest.mark.parametrize("size,words", [
    (7 * M + 4097, ["bs=1M"]),
    (6 * M, ["bs=2M", "conv=swab"]),  # each block changed after it was read
    (5 * M + 3, ["bs=1M", "conv=sync"]),
    (5 * M + 3, ["bs=1M", "skip=1", "count=3"]),
])
def test_zqz_images_read_ahead_of_hold_what_dd_writes(tmp_path, size, words):
    # Blocks packed in pieces on several threads while the next one is read:
    # the image must decode to GNU dd's output.
    src, img, dec, ref_out = tmp_path / "in", tmp_path / "a.zqz", tmp_path / "dec", tmp_path / "ref"
    blob = bytearray(data(size))
    for at in range(0, size, 2 * M):
        blob[at:at + M] = (b"packed ahead of the write " * 50000)[:len(blob[at:at + M])]
    src.write_bytes(bytes(blob))
    r, said = ahead_state(f"if={src}", f"of={img}", *words)
    assert r.returncode == 0, text(r)
    assert said == ["on"], text(r)
    d = gnu_dd(f"if={src}", f"of={ref_out}", *words)
    assert d.returncode == 0, d.stderr.decode()
    ref("decode", img, dec)
    assert read(dec) == read(ref_out)


@pytest.mark.parametrize("words,state", [
    ([], "on"),
    (["skip=2", "seek=1"], "on"),
    (["skip=1", "seek=1"], "on"),
    # The server's file could be the input (a server here serving that
    # path): a write ahead of the read could land on the next block.
    (["seek=1"], "off: a remote output ahead of the input"),
    (["skip=1", "seek=2"], "off: a remote output ahead of the input"),
])
def test_read_ahead_into_a_zqp_output_only_behind_the_input(tmp_path, words, state):
    src, root = tmp_path / "in", tmp_path / "root"
    root.mkdir()
    blob = make(src, 5 * M + 777)
    with StandIn(root, protocol=2) as srv:
        url = "zqp://zq:secret@127.0.0.1:%d/out" % srv.port
        r, said = ahead_state(f"if={src}", f"of={url}", "bs=1M", *words)
    assert r.returncode == 0, text(r)
    assert said == [state], text(r)
    skip = next((int(w[5:]) for w in words if w.startswith("skip=")), 0)
    seek = next((int(w[5:]) for w in words if w.startswith("seek=")), 0)
    assert read(root / "out") == bytes(seek * M) + blob[skip * M:]


def test_no_read_ahead_from_a_disk_into_a_zqp_output(tmp_path):
    # A remote path could be a partition of the disk read here, at any offset.
    img, root = tmp_path / "disk.img", tmp_path / "root"
    root.mkdir()
    blob = make(img, 4 * M)
    r = subprocess.run(["losetup", "-f", "--show", str(img)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("cannot create a loop device here: " + r.stderr.strip())
    dev = r.stdout.strip()
    try:
        with StandIn(root, protocol=2) as srv:
            r, said = ahead_state(f"if={dev}", "of=zqp://zq:secret@127.0.0.1:%d/out" % srv.port, "bs=1M")
    finally:
        subprocess.run(["losetup", "-d", dev], check=True)
    assert r.returncode == 0, text(r)
    assert said == ["off: a remote output beside an input that is no local file"], text(r)
    assert read(root / "out") == blob

"""Copies against GNU dd on the same input: the output bytes and the records
lines must match."""
import hashlib
import subprocess

import pytest

from dd_e2e import bytes_line, data, gnu_dd, make, read, records, text, zq

K = 1024
M = 1024 * 1024

# (input size, zqdd words, the same copy in GNU dd's words, bytes already in
# the output file or None)
CASES = [
    (5 * M, ["bs=2M"], ["bs=2M"], None),
    (M + 100, ["bs=4k"], ["bs=4k"], None),
    (5 * M, ["ibs=1M", "obs=3M"], ["ibs=1M", "obs=3M"], None),
    (M + 333, ["ibs=4k", "obs=10000"], ["ibs=4k", "obs=10000"], None),
    (M + 333, ["ibs=10000", "obs=4k"], ["ibs=10000", "obs=4k"], None),
    (M, ["bs=64k", "count=3"], ["bs=64k", "count=3"], None),
    (M, ["ibs=64k", "obs=100000", "count=5"], ["ibs=64k", "obs=100000", "count=5"], None),
    (M + 7, ["bs=64k", "skip=2"], ["bs=64k", "skip=2"], None),
    (M, ["ibs=64k", "obs=16k", "skip=3", "seek=5"], ["ibs=64k", "obs=16k", "skip=3", "seek=5"], None),
    (M, ["bs=64k", "seek=3"], ["bs=64k", "seek=3"], None),
    (M, ["bs=64k", "skip=1000", "iflag=skip_bytes"], ["bs=64k", "skip=1000", "iflag=skip_bytes"], None),
    (M, ["bs=64k", "seek=777", "oflag=seek_bytes"], ["bs=64k", "seek=777", "oflag=seek_bytes"], None),
    (M, ["bs=64k", "offset=4096"], ["bs=64k", "skip=4096", "seek=4096", "iflag=skip_bytes",
                                     "oflag=seek_bytes"], None),
    (M, ["bs=64k", "offset=3", "conv=off_blocks"], ["bs=64k", "skip=3", "seek=3"], None),
    (5 * M, ["bs=2M", "conv=sync"], ["bs=2M", "conv=sync"], None),
    (M + 5, ["ibs=64k", "obs=48k", "conv=sync"], ["ibs=64k", "obs=48k", "conv=sync"], None),
    (M, ["bs=64k", "iflag=file", "oflag=file"], ["bs=64k"], None),
    (M + 101, ["bs=64k", "conv=swab"], ["bs=64k", "conv=swab"], None),
    (M + 101, ["ibs=4k", "obs=64k", "conv=swab"], ["ibs=4k", "obs=64k", "conv=swab"], None),
    # onto an existing, longer file
    (M, ["bs=64k", "conv=notrunc"], ["bs=64k", "conv=notrunc"], 3 * M),
    (M, ["bs=64k", "seek=2", "conv=notrunc"], ["bs=64k", "seek=2", "conv=notrunc"], 3 * M),
    # without notrunc a seek keeps what lies before the seek point and cuts there
    (M, ["bs=64k", "seek=3"], ["bs=64k", "seek=3"], 3 * M),
    (M, ["bs=64k", "seek=70000", "oflag=seek_bytes"], ["bs=64k", "seek=70000", "oflag=seek_bytes"], 2 * M),
    (0, ["bs=64k"], ["bs=64k"], None),
    # nothing to copy, yet a new output still reaches the seek point
    (0, ["bs=64k", "seek=5"], ["bs=64k", "seek=5"], None),
    (100, ["bs=64k", "conv=sync"], ["bs=64k", "conv=sync"], None),
]


@pytest.mark.parametrize("size,zargs,dargs,old", CASES, ids=[" ".join(c[1]) + (" old" if c[3] else "")
                                                             for c in CASES])
def test_copy_matches_gnu_dd(tmp_path, size, zargs, dargs, old):
    src = tmp_path / "in"
    make(src, size)
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    if old:
        for p in (ours, theirs):
            make(p, old, seed=7)
    r = zq(f"if={src}", f"of={ours}", *zargs)
    d = gnu_dd(f"if={src}", f"of={theirs}", *dargs)
    assert d.returncode == 0, d.stderr
    assert r.returncode == 0, text(r)
    assert read(ours) == read(theirs)
    assert records(r.stderr) == records(d.stderr)
    assert int(bytes_line(r.stderr)["bytes"]) == int(d.stderr.split(b"\n")[2].split()[0])


def test_resume_after_a_cut(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 3 * M + 123)
    subprocess.run(f"head -c 1000000 {src} > {out}", shell=True, check=True)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=resume")
    assert r.returncode == 0, text(r)
    assert subprocess.run(["cmp", src, out]).returncode == 0
    assert int(bytes_line(r.stderr)["bytes"]) == 3 * M + 123 - 1000000


@pytest.mark.parametrize("out_size,msg", [
    (3 * M, b"error: conv=resume: the output [{out}] holds the whole input (3145728 bytes): no data to copy\n"),
    (4 * M, b"error: conv=resume: the output [{out}] (4194304 bytes) is longer than the input (3145728 bytes)\n")])
def test_resume_with_nothing_left_ends_with_7(tmp_path, out_size, msg):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 3 * M)
    old = make(out, out_size, seed=3)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=resume")
    assert r.returncode == 7, text(r)
    assert msg.replace(b"{out}", str(out).encode()) in r.stderr, text(r)
    assert read(out) == old


def test_resume_never_empties_an_output_it_cannot_open(tmp_path):
    # The name makes it an image; its bytes are not one, so it cannot be
    # opened as it is.
    src, out = tmp_path / "in", tmp_path / "out.zqz"
    make(src, M)
    old = make(out, 100000, seed=5)
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=resume")
    assert r.returncode == 1, text(r)
    assert read(out) == old


def test_empty_input_copies_nothing_and_succeeds(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.write_bytes(b"")
    r = zq(f"if={src}", f"of={out}", "bs=64k", "status=md5")
    assert r.returncode == 0, text(r)
    assert read(out) == b""
    assert records(r.stderr) == "0+0 records in\n0+0 records out"
    assert b"MD5: d41d8cd98f00b204e9800998ecf8427e\n" in r.stdout


def test_null_device_input_copies_nothing_and_succeeds(tmp_path):
    # The null device reads as ended at once, as it does for GNU dd.
    out = tmp_path / "out"
    d = gnu_dd("if=/dev/null", f"of={tmp_path / 'd'}")
    r = zq("if=/dev/null", f"of={out}")
    assert (r.returncode, d.returncode) == (0, 0), text(r)
    assert read(out) == b""
    assert records(r.stderr) == records(d.stderr) == "0+0 records in\n0+0 records out"


def test_pipe_input_of_unknown_size(tmp_path):
    out = tmp_path / "out"
    b = data(3 * M + 17)
    r = zq(f"of={out}", "bs=64k", input=b)
    assert r.returncode == 0, text(r)
    assert read(out) == b
    assert int(bytes_line(r.stderr)["bytes"]) == len(b)


def test_stdout_output(tmp_path):
    src = tmp_path / "in"
    b = make(src, M + 9)
    r = zq(f"if={src}", "ibs=64k", "obs=100000")
    assert r.returncode == 0, text(r)
    assert r.stdout == b


def test_count_on_a_pipe_makes_exactly_that_many_reads(tmp_path):
    out = tmp_path / "out"
    b = data(M)
    r = zq(f"of={out}", "bs=64k", "count=3", input=b)
    assert r.returncode == 0, text(r)
    # A pipe may hand over less than a block per read: records, full or partial.
    full, part = map(int, records(r.stderr).split("\n")[0].split()[0].split("+"))
    assert full + part == 3
    got = read(out)
    assert got == b[:len(got)] and 0 < len(got) <= 3 * 64 * K
    assert int(bytes_line(r.stderr)["bytes"]) == len(got)


# Fixed-size outputs: a RAM disk of the given size (a larger input: test_status.py).
def test_input_smaller_than_a_fixed_output_is_copied_whole(tmp_path):
    src = tmp_path / "in"
    b = make(src, 512 * K + 512)
    r = zq(f"if={src}", f"of=dev://umem_disk?size={2 * M}", "bs=64k", "status=md5")
    assert r.returncode == 0, text(r)
    assert records(r.stderr) == "8+1 records in\n8+1 records out"
    assert int(bytes_line(r.stderr)["bytes"]) == len(b)
    assert ("MD5: %s\n" % hashlib.md5(b).hexdigest()).encode() in r.stdout


@pytest.mark.parametrize("src", ["/proc/self/status", "/proc/cpuinfo"])
def test_file_that_reports_size_0_is_copied_to_its_end(tmp_path, src):
    # Files of /proc say they hold nothing and still give their text; a copy
    # reads them to the end, as GNU dd does.
    zout, dout = tmp_path / "z", tmp_path / "d"
    r = zq(f"if={src}", f"of={zout}", "bs=4k")
    assert r.returncode == 0, text(r)
    gnu_dd(f"if={src}", f"of={dout}", "bs=4k")
    if src == "/proc/cpuinfo":
        assert read(zout) == read(dout)
    else:
        # Each reader sees its own process; the shape is what must agree.
        assert read(zout).startswith(b"Name:") and read(zout).endswith(b"\n")
        assert len(read(zout)) > 500
    assert int(bytes_line(r.stderr)["bytes"]) == len(read(zout))


@pytest.mark.parametrize("size", [2**63 - 1, 2**62, 2**62 - 2**20])
def test_image_size_near_2_63_is_refused(tmp_path, size):
    # A qcow2 whose size field lies. A size no device has, or one the
    # image's L1 table cannot map, is refused at open, as qemu-img refuses
    # it, with a line and no output written; the block counts never see it.
    img, out = tmp_path / "big.qcow2", tmp_path / "out"
    subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", str(img), "1M"], check=True)
    b = bytearray(read(img))
    b[24:32] = size.to_bytes(8, "big")
    img.write_bytes(bytes(b))
    assert subprocess.run(["qemu-img", "info", str(img)], capture_output=True).returncode != 0
    r = zq(f"if={img}", f"of={out}", "bs=1M", "count=2")
    assert b"runtime error" not in r.stderr, text(r)
    assert r.returncode != 0, text(r)
    assert b"which no device has" in r.stderr or b"L1 table is too short" in r.stderr, text(r)
    assert not out.exists() or read(out) == b""

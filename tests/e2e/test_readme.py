"""The README's examples, run as a user would type them (zqdd for ./run.sh),
each checked with an independent tool: cmp, hashlib, collections.Counter,
sfdisk, ewfinfo, qemu-img, and the zqsd stand-in."""
import collections
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import data, text, zq  # noqa: E402

M = 1024 * 1024
KEY = "00112233445566778899aabbccddeeff" * 2


def same(a, b):
    return subprocess.run(["cmp", str(a), str(b)], capture_output=True).returncode == 0


@pytest.fixture
def disk(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "disk.img").write_bytes(data(3 * M + 4321, seed=7))
    return tmp_path


def test_copy_report_as_shown(disk):
    (disk / "five.bin").write_bytes(data(5 * M, seed=5))
    r = zq("if=five.bin", "of=five.out", "bs=2M", text=True)
    assert r.returncode == 0, text(r)
    lines = r.stderr.splitlines()
    want = [r"in_file=\[five\.bin\] dtype=\[file\]", r"out_file=\[five\.out\] dtype=\[file\]",
            r"block_size=\[2097152\]", r"is_contiue=\[0\]",
            r"in type=\[file\] size: 5242880 \(5\.0M\) offset: 0 sector_size: 512 \[\]",
            r"out type=\[file\] size: 0 \(0\) offset: 0 sector_size: 512 \[\]",
            r"2\+1 records in", r"2\+1 records out",
            r"5242880 bytes \(5\.0M\) copied, \[[0-9.]+ second\], \S+"]
    assert len(lines) == len(want), r.stderr
    for line, pat in zip(lines, want):
        assert re.fullmatch(pat, line), (line, pat)
    assert same("five.bin", "five.out")


def test_copy_hash_zqz_resume_diff_sync_clear(disk):
    src = (disk / "disk.img").read_bytes()
    assert zq("if=disk.img", "of=copy.img", "bs=1M").returncode == 0 and same("disk.img", "copy.img")

    r = zq("if=disk.img", "hash_mode=md5,sha256", text=True)
    assert r.returncode == 0, text(r)
    assert "MD5: %s" % hashlib.md5(src).hexdigest() in r.stdout.splitlines()
    assert "SHA256: %s" % hashlib.sha256(src).hexdigest() in r.stdout.splitlines()

    assert zq("if=disk.img", "of=disk.zqz").returncode == 0
    assert zq("if=disk.zqz", "of=back.img").returncode == 0 and same("disk.img", "back.img")

    (disk / "part.img").write_bytes(src[:M + 17])
    r = zq("if=disk.img", "of=part.img", "conv=resume")
    assert r.returncode == 0, text(r)
    assert same("disk.img", "part.img")

    changed = bytearray(src)
    changed[2 * M + 5] ^= 0xFF
    (disk / "copy.img").write_bytes(changed)
    assert zq("if=disk.img", "of=copy.img", "diff_mode=byte").returncode == 5
    assert zq("if=disk.img", "of=copy.img", "sync_mode=1").returncode == 0
    assert same("disk.img", "copy.img")

    (disk / "old.img").write_bytes(data(2 * M + 100, seed=9))
    assert zq("clear_mode=0", "of=old.img", "bs=1M").returncode == 0
    assert (disk / "old.img").read_bytes() == bytes(2 * M + 100)


def test_hash_of_a_dd_style_range(disk):
    r = zq("if=disk.img", "hash_mode=md5", "bs_count=1", "bs=4k", "skip=3", "count=5", text=True)
    assert r.returncode == 0, text(r)
    dd = subprocess.run(["dd", "if=disk.img", "bs=4k", "skip=3", "count=5", "status=none"], capture_output=True,
                        timeout=60, check=True)
    want = subprocess.run(["md5sum"], input=dd.stdout, capture_output=True, timeout=60, check=True)
    assert r.stdout.splitlines()[0] == "MD5: " + want.stdout.decode().split()[0]
    # Without bs_count=1 a step is 32 blocks: count=1 is the first 128 KiB.
    r = zq("if=disk.img", "hash_mode=md5", "bs=4k", "count=1", text=True)
    src = (disk / "disk.img").read_bytes()
    assert r.stdout.splitlines()[0] == "MD5: " + hashlib.md5(src[:128 * 1024]).hexdigest()


# The limit of a step as the README states it: the largest of each pair is
# taken (the whole small disk is one step), the next is refused naming bs
# and bs_count.
@pytest.mark.parametrize("taken,refused", [
    (["hash_mode=md5", "bs=63M"], ["hash_mode=md5", "bs=64M"]),
    (["hash_mode=md5", "bs_count=1023"], ["hash_mode=md5", "bs_count=1024"]),
    (["hash_mode=md5", "bs=256k", "bs_count=4096"], ["hash_mode=md5", "bs=512k", "bs_count=4096"]),
])
def test_the_limit_of_a_step(disk, taken, refused):
    r = zq("if=disk.img", *taken, "status=none", text=True)
    assert r.returncode == 0, text(r)
    assert r.stdout.splitlines() == ["MD5: " + hashlib.md5((disk / "disk.img").read_bytes()).hexdigest()]
    r = zq("if=disk.img", *refused, text=True)
    assert r.returncode == 1, text(r)
    assert re.search(r"^error: bs=\d+ x bs_count=\d+ = \d+ bytes a step: out of range \[1, 2147483647\]: "
                     r"bs x bs_count is at most 2147483647 bytes", r.stderr, re.M), text(r)


def test_byte_table(disk):
    r = zq("if=disk.img", "bcount_mode=u8", text=True)
    assert r.returncode == 0, text(r)
    counts = collections.Counter((disk / "disk.img").read_bytes())
    rows = {int(m.group(2)): int(m.group(3))
            for m in re.finditer(r"^([0-9A-F]{2})\t(\d+)\t[^\t]*\t(\d+)\t", r.stderr, re.M)}
    assert rows == {b: counts.get(b, 0) for b in range(256)}


def test_first_partition_and_encrypted_device(disk):
    img = disk / "pt.img"
    with open(img, "wb") as f:
        f.truncate(8 * M)
    subprocess.run(["sfdisk", "-q", str(img)], input=b"label: dos\nstart=2048,size=4096\n", check=True)
    body = data(4096 * 512, seed=3)
    with open(img, "r+b") as f:
        f.seek(2048 * 512)
        f.write(body)
    assert zq(f"if={img}?vol_idx=1", "of=part1.img").returncode == 0
    assert (disk / "part1.img").read_bytes() == body

    # The sector cipher works on whole sectors.
    (disk / "plain.img").write_bytes(data(3 * M, seed=4))
    r = zq("if=plain.img", f"of=enc.img?alg=aes&key={KEY}")
    assert r.returncode == 0, text(r)
    assert KEY not in r.stdout.decode() + r.stderr.decode()
    enc = (disk / "enc.img").read_bytes()
    assert len(enc) == 3 * M and enc[:4096] != (disk / "plain.img").read_bytes()[:4096]
    assert zq(f"if=enc.img?alg=aes&key={KEY}", "of=dec.img").returncode == 0
    assert same("plain.img", "dec.img")


def test_zqp_device_with_user_and_password(disk):
    root = disk / "root"
    root.mkdir()
    shutil.copy(disk / "disk.img", root / "sdb")
    with StandIn(str(root), protocol=2, users={"alice": "pw"}) as srv:
        r = zq(f"if=zqp://alice:pw@127.0.0.1:{srv.port}/sdb", "of=sdb.img", "bs=1M")
    assert r.returncode == 0, text(r)
    assert b":pw@" not in r.stdout + r.stderr
    assert same("disk.img", "sdb.img")


def test_e01_with_case_keys_and_vmdk(disk):
    if not shutil.which("ewfinfo") or not shutil.which("qemu-img"):
        pytest.skip("ewf-tools or qemu-utils missing")
    body = data(4 * M, seed=11)
    (disk / "sdb").write_bytes(body)
    r = zq("if=sdb", "of=case.E01?examiner=Jane%20Roe&case_number=C-42&evidence_number=E7&description=laptop")
    assert r.returncode == 0, text(r)
    info = subprocess.run(["ewfinfo", "case.E01"], capture_output=True, text=True).stdout
    for want in ("Jane Roe", "C-42", "E7", "laptop"):
        assert want in info, info
    subprocess.run(["ewfexport", "-q", "-u", "-t", "exp", "-f", "raw", "case.E01"], capture_output=True, check=True)
    assert (disk / "exp.raw").read_bytes() == body

    assert zq("if=sdb", "of=disk.vmdk", "bs=1M").returncode == 0
    assert subprocess.run(["qemu-img", "check", "-f", "vmdk", "disk.vmdk"], capture_output=True).returncode == 0
    subprocess.run(["qemu-img", "convert", "-f", "vmdk", "-O", "raw", "disk.vmdk", "v.raw"], check=True)
    assert (disk / "v.raw").read_bytes() == body


def test_write_cache_leaves_the_disk_and_reopens_the_view(disk):
    orig = (disk / "disk.img").read_bytes()
    patch = data(8192, seed=13)
    (disk / "patch.bin").write_bytes(patch)
    cache = disk / "c.cache"
    r = zq("if=patch.bin", f"of=disk.img?wcache={cache}", "bs=8k", "seek=100", "conv=notrunc")
    assert r.returncode == 0, text(r)
    assert (disk / "disk.img").read_bytes() == orig
    assert zq(f"if={disk / 'c.zqi'}", "of=patched.img").returncode == 0
    want = orig[:100 * 8192] + patch + orig[101 * 8192:]
    assert (disk / "patched.img").read_bytes() == want


# dd's words the README lists as refused, and those it lists as taken.
REFUSED_DD_WORDS = (["cbs=80", "iseek=1", "oseek=1", "status=progress"] +
                    ["conv=" + w for w in "ascii ebcdic ibm block unblock lcase ucase sparse excl nocreat "
                     "fdatasync".split()] +
                    ["iflag=" + w for w in "fullblock count_bytes append sync dsync nonblock noatime nocache noctty "
                     "nofollow directory binary text".split()] +
                    ["oflag=" + w for w in "append sync dsync fullblock nonblock noatime nocache noctty nofollow "
                     "directory count_bytes skip_bytes".split()])
TAKEN_DD_WORDS = ["conv=notrunc,noerror,sync,fsync,swab", "iflag=skip_bytes,direct", "oflag=seek_bytes,direct",
                  "status=none", "status=noxfer"]


@pytest.mark.parametrize("word", REFUSED_DD_WORDS + TAKEN_DD_WORDS)
def test_dd_words_refused_and_taken_as_listed(disk, word):
    r = zq("if=disk.img", "of=out.img", "bs=4k", word)
    if word in REFUSED_DD_WORDS:
        assert r.returncode == 1, text(r)
        assert not os.path.exists("out.img")  # refused before anything opens
    else:
        assert r.returncode == 0, text(r)


def test_status_7_when_the_start_lies_at_the_end(disk):
    r = zq("if=disk.img", "of=o.img", "bs=1M", "skip=10")
    assert r.returncode == 7, text(r)
    dd = subprocess.run(["dd", "if=disk.img", "of=d.img", "bs=1M", "skip=10"], capture_output=True, timeout=60)
    assert dd.returncode == 0
    shutil.copy("disk.img", "whole.img")
    r = zq("if=disk.img", "of=whole.img", "conv=resume", text=True)
    assert r.returncode == 7, text(r)
    assert re.search(r"^0 bytes \(0\) copied", r.stderr, re.M), r.stderr
    assert same("disk.img", "whole.img")


@pytest.mark.parametrize("value", ["0", "off", "no"])
def test_sync_mode_syncs_whatever_its_value(disk, value):
    src = (disk / "disk.img").read_bytes()
    changed = bytearray(src)
    changed[M + 3] ^= 0x5A
    (disk / "copy.img").write_bytes(changed)
    r = zq("if=disk.img", "of=copy.img", "diff_mode=byte", f"sync_mode={value}")
    assert r.returncode == 0, text(r)
    assert same("disk.img", "copy.img")


def test_a_wrong_key_reads_other_bytes_and_writes_with_it(disk):
    other = "ff" * 32
    (disk / "plain.img").write_bytes(data(M, seed=4))
    assert zq("if=plain.img", f"of=enc.img?alg=aes&key={KEY}").returncode == 0
    r = zq(f"if=enc.img?alg=aes&key={other}", "of=dec.img")
    assert r.returncode == 0, text(r)
    assert (disk / "dec.img").stat().st_size == M and not same("plain.img", "dec.img")
    # A write through the wrong key is enciphered with it: that key reads it back.
    (disk / "patch.bin").write_bytes(data(4096, seed=5))
    assert zq("if=patch.bin", f"of=enc.img?alg=aes&key={other}", "bs=4k", "seek=1", "conv=notrunc").returncode == 0
    assert zq(f"if=enc.img?alg=aes&key={other}", "of=back.bin", "bs=4k", "skip=1", "count=1").returncode == 0
    assert same("patch.bin", "back.bin")


def test_write_cache_from_a_pipe_that_ends_inside_a_sector(disk):
    patch = data(1135, seed=6)
    cache = disk / "p.cache"
    r = zq(f"of=disk.img?wcache={cache}", "bs=8k", "seek=100", "conv=notrunc", input=patch)
    assert r.returncode == 1, text(r)
    assert b"Invalid parameter." in r.stderr
    # Nothing was written: the cache and the project the run made are gone,
    # as the README says.
    assert not cache.exists() and not (disk / "p.zqi").exists()
    r = zq(f"of=disk.img?wcache={disk / 'q.cache'}", "bs=8k", "seek=100", "conv=notrunc,sync", input=patch)
    assert r.returncode == 0, text(r)


def test_an_image_kind_comes_from_its_extension(disk):
    if not shutil.which("qemu-img"):
        pytest.skip("qemu-utils missing")
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", "disk.img", "q.qcow2"], check=True)
    # The disk as qemu-img reads it (whole sectors).
    subprocess.run(["qemu-img", "convert", "-f", "qcow2", "-O", "raw", "q.qcow2", "q.raw"], check=True)
    shutil.copy("q.qcow2", "disk2.img")
    shutil.copy("q.qcow2", "Q.QCOW2")
    # Under a name of no image kind: the container's bytes, status 0.
    for name, want in (("disk2.img", "q.qcow2"), ("Q.QCOW2", "q.raw"), ("q.qcow2", "q.raw")):
        r = zq(f"if={name}", "of=o.bin")
        assert r.returncode == 0, text(r)
        assert same("o.bin", want), name
    r = zq("if=q.qcow2", "iflag=file", "of=o.bin")
    assert r.returncode == 0 and same("o.bin", "q.qcow2"), text(r)


# The variables curl reads for a proxy besides http_proxy.
NOT_READ = ("https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


def test_only_http_proxy_of_the_environment_is_read(disk):
    """A proxy that nobody serves (a closed port): named by http_proxy the
    transfer goes to it and fails; named by the others it is not used, and
    no_proxy does not take a host around http_proxy."""
    root = disk / "root"
    root.mkdir()
    shutil.copy(disk / "disk.img", root / "sdb")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    dead = "http://127.0.0.1:%d" % s.getsockname()[1]  # bound, never listening
    clean = dict.fromkeys(NOT_READ + ("http_proxy", "no_proxy", "NO_PROXY"))
    try:
        with StandIn(str(root), protocol=2) as srv:
            dev = f"if=zqp://zq:secret@127.0.0.1:{srv.port}/sdb"
            r = zq(dev, "of=a.img", "retry_open=0", env={**clean, **dict.fromkeys(NOT_READ, dead)})
            assert r.returncode == 0 and same("disk.img", "a.img"), text(r)
            r = zq(dev, "of=b.img", "retry_open=0", env={**clean, "http_proxy": dead, "no_proxy": "127.0.0.1"})
            assert r.returncode == 2, text(r)
    finally:
        s.close()

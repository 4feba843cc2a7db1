"""zqz images through the zqdd command, checked with the independent reader and
writer in tests/lib/libzqz/zqz_ref.py (python3-lz4 and struct)."""
import hashlib
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xts_ref import dec_openssl, enc_ref  # noqa: E402

from dd_e2e import ZQDD, fault_env, same, zq  # noqa: E402
from dd_e2e import zqz_ref as ref  # noqa: E402
MIB = 1 << 20
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer")


def env(extra=None):
    e = dict(os.environ)
    e.pop("ZQ_SH_DBG", None)
    if extra:
        e.update(extra)
    return e


def zqdd(*args, extra_env=None, timeout=180):
    r = zq(*args, env=extra_env, timeout=timeout, text=True)
    for mark in SANITIZER_MARKS:
        assert mark not in r.stderr, r.stderr
    return r


def ok(*args, **kw):
    r = zqdd(*args, **kw)
    assert r.returncode == 0, r.stderr
    return r


TEXT_WORDS = ("block sector image granule record packer table offset length header side file "
              "copy engine zqz the of and to in is for with read write data disk").split()


def text_bytes(n, seed):
    rnd = random.Random(seed)
    lines, size = [], 0
    while size < min(n, 256 << 10):
        line = " ".join(rnd.choice(TEXT_WORDS) for _ in range(12)) + "\n"
        lines.append(line)
        size += len(line)
    chunk = "".join(lines).encode()
    return (chunk * (n // len(chunk) + 1))[:n]


def make_file(path, size, kind, seed=1):
    """random, text, mixed (alternating 256 KiB of each) or sparse (zeros with a
    64 KiB random stamp every 8 MiB, cheap at hundreds of MiB)."""
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        if kind == "sparse":
            f.truncate(size)
            for off in range(0, size, 8 * MIB):
                f.seek(off)
                f.write(rnd.randbytes(min(64 << 10, size - off)))
            return
        done = 0
        while done < size:
            n = min(256 << 10, size - done)
            rnd_piece = kind == "random" or (kind == "mixed" and (done >> 18) % 2)
            f.write(rnd.randbytes(n) if rnd_piece else text_bytes(n, seed + done))
            done += n


def head(img):
    data = open(img, "rb").read(64)
    order = {b"ZQZ0": ">", b"ZQZ1": "<"}[data[:4]]
    f = struct.unpack(order + "4sHHIIIIqIIq16s", data)
    return {"order": order, "pack": f[3], "block": f[4], "writing": f[6], "length": f[7], "table": f[10]}


def packed_records(img):
    """The records (length word and packed bytes) as they lie in the file."""
    h = head(img)
    data = open(img, "rb").read()
    pos, off, out = 64, 0, []
    while off < h["length"]:
        (zlen,) = struct.unpack(h["order"] + "I", data[pos:pos + 4])
        out.append(data[pos + 4:pos + 4 + zlen])
        pos += 8 + (zlen + 3) // 4 * 4
        off += h["block"]
    return out


def reported_bytes(stderr):
    found = re.findall(r"^(\d+) bytes \(", stderr, re.M)
    assert found, stderr
    return int(found[-1])


@pytest.mark.parametrize("kind,size,bs,tables", [
    ("random", 5 * MIB, "1M", 0),
    ("random", 5 * MIB + 777, "1M", 0),
    ("text", 3 * MIB + 5, "64k", 0),
    ("mixed", 2 * MIB, "3M", 0),                  # one short block only
    ("sparse", 260 * MIB + 777, "3M", 2),         # 3 MiB does not divide 128 MiB: entries at 126 and 252 MiB
])
def test_round_trip(tmp_path, kind, size, bs, tables):
    src, img, out, back = tmp_path / "src", tmp_path / "d.zqz", tmp_path / "out", tmp_path / "back"
    make_file(src, size, kind)
    ok(f"if={src}", f"of={img}", f"bs={bs}")
    h = head(img)
    blk = {"1M": MIB, "3M": 3 * MIB, "64k": 64 << 10}[bs]
    assert (h["order"], h["pack"], h["block"], h["length"]) == ("<", 1, blk, size)
    assert not os.path.exists(f"{img}_off"), "the finished copy moved the side file into the table"
    blocks = (size + blk - 1) // blk
    assert ref("decode", img, out) == f"records {blocks} table {tables}\n"
    assert same(src, out)
    ok(f"if={img}", f"of={back}", "bs=1M")
    assert same(src, back)


@pytest.mark.parametrize("order", ["be", "le"])
@pytest.mark.parametrize("pack,finish", [(1, "table"), (1, "side"), (1, "none"), (0, "table")])
def test_reference_images_read_back(tmp_path, order, pack, finish):
    src, img, out, tail = tmp_path / "src", tmp_path / "r.zqz", tmp_path / "out", tmp_path / "tail"
    size = 40 * (64 << 10) + 333
    make_file(src, size, "mixed")
    ref("encode", src, img, order, 64 << 10, 256 << 10, pack, finish)
    # An image whose side file is still there was not finished: it reads
    # whole, and says so with status 3.
    status = 3 if finish == "side" else 0
    r = zqdd(f"if={img}", f"of={out}", "bs=64k")
    assert r.returncode == status and ("is an unfinished image" in r.stderr) == bool(status), r.stderr
    assert same(src, out)
    # A read that starts near the end.
    r = zqdd(f"if={img}", f"of={tail}", "bs=64k", "skip=37")
    assert r.returncode == status, r.stderr
    assert open(tail, "rb").read() == open(src, "rb").read()[37 * (64 << 10):]


@pytest.mark.parametrize("args,blk", [
    (["ibs=64k", "obs=1M"], MIB),
    (["ibs=1M", "obs=64k"], 64 << 10),
    (["ibs=64k", "obs=1M", "disable_pack_transport=1"], MIB),
    (["bs=256k", "disable_pack_transport=1"], 256 << 10),
])
def test_new_output_takes_the_length_of_its_writes(tmp_path, args, blk):
    src, img, out = tmp_path / "src", tmp_path / "w.zqz", tmp_path / "out"
    size = 3 * MIB + 4097
    make_file(src, size, "mixed")
    ok(f"if={src}", f"of={img}", *args)
    assert head(img)["block"] == blk
    assert ref("decode", img, out).startswith(f"records {(size + blk - 1) // blk} ")
    assert same(src, out)


def pread_calls(*args):
    """pread system calls of one zqdd run, counted by strace over all threads."""
    r = subprocess.run(["strace", "-f", "-c", "-e", "trace=pread64,preadv,read", ZQDD, *args],
                       capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL,
                       env=env({"ASAN_OPTIONS": "detect_leaks=0"}))  # LeakSanitizer cannot run under ptrace
    assert "bytes (" in r.stderr, r.stderr
    calls = 0
    for line in r.stderr.splitlines():
        f = line.split()
        if f and f[-1] in ("pread64", "preadv", "read") and f[-2].isdigit():
            calls += int(f[-2])
        elif len(f) >= 5 and f[-1] in ("pread64", "preadv", "read") and f[3].isdigit():
            calls += int(f[3])
    return calls


@pytest.mark.skipif(subprocess.run(["which", "strace"], capture_output=True).returncode != 0,
                    reason="strace missing")
def test_reads_near_the_end_use_the_index(tmp_path):
    """2000 blocks of 4 KiB with a granule of 4 blocks: a read near the end walks
    at most a granule of length words from the table's or side file's entry,
    while an image without either is walked from its first record."""
    src = tmp_path / "src"
    make_file(src, 2000 * 4096, "mixed")
    counts = {}
    for finish in ("table", "side", "none"):
        img, out = tmp_path / f"{finish}.zqz", tmp_path / f"{finish}.out"
        ref("encode", src, img, "le", 4096, 16384, 1, finish)
        counts[finish] = pread_calls(f"if={img}", f"of={out}", "bs=4k", "skip=1990")
        assert open(out, "rb").read() == open(src, "rb").read()[1990 * 4096:]
    assert counts["none"] >= 1990, counts
    assert counts["table"] < counts["none"] - 1900, counts
    assert counts["side"] < counts["none"] - 1900, counts


def test_killed_writer_reads_back_and_resumes(tmp_path):
    src, img = tmp_path / "src", tmp_path / "k.zqz"
    size = 160 * MIB
    make_file(src, size, "sparse")
    side = f"{img}_off"
    # The writer reads a pipe that stops after 140 MiB, so it waits there
    # with the record at 128 MiB (the second granule's side-file entry) and
    # a few more written: the kill lands mid-copy without a race.
    p = subprocess.Popen([ZQDD, f"of={img}", "bs=1M"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env())
    with open(src, "rb") as f:
        p.stdin.write(f.read(140 * MIB))
    p.stdin.flush()
    for _ in range(12000):
        if p.poll() is not None:
            break
        if os.path.exists(side) and os.path.getsize(side) >= 24:
            (entry,) = struct.unpack("<Q", open(side, "rb").read()[16:24])
            if os.path.getsize(img) > entry + (100 << 10):
                break
        time.sleep(0.005)
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)
    p.stdin.close()
    assert p.returncode == -signal.SIGKILL, "the copy ended before it could be killed"
    # Tear the last record as a kill in the middle of a write would.
    os.truncate(img, os.path.getsize(img) - 3)

    walked = ref("walk", img, tmp_path / "walk")
    records = int(walked.split()[1])
    assert records > 129 and walked.endswith(" side 1\n"), walked
    part = tmp_path / "part"
    r = zqdd(f"if={img}", f"of={part}", "bs=1M")
    assert r.returncode == 3 and "is an unfinished image" in r.stderr, r.stderr
    assert os.path.getsize(part) == records * MIB, "everything up to the last complete record"
    with open(src, "rb") as f:
        assert open(part, "rb").read() == f.read(records * MIB)

    ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    out = tmp_path / "out"
    assert ref("decode", img, out) == "records 160 table 1\n"
    assert same(src, out)
    assert not os.path.exists(side)


def test_zqz_to_zqz_with_and_without_pack_transport(tmp_path):
    src, a, out = tmp_path / "src", tmp_path / "a.zqz", tmp_path / "out"
    size = 48 * (64 << 10) + 1000
    make_file(src, size, "mixed")
    # Packed by another lz4 setting than zqdd's own, so repacked records differ.
    ref("encode", src, a, "le", 64 << 10, 0, 1, "none", 1)
    b, c = tmp_path / "b.zqz", tmp_path / "c.zqz"
    on = ok(f"if={a}", f"of={b}", "bs=64k")
    off = ok(f"if={a}", f"of={c}", "bs=64k", "disable_pack_transport=1")
    assert reported_bytes(on.stderr) == reported_bytes(off.stderr) == size
    for img in (b, c):
        assert head(img)["block"] == 64 << 10
        ref("decode", img, out)
        assert same(src, out)
    assert packed_records(b) == packed_records(a), "passed through unchanged"
    assert packed_records(c) != packed_records(a), "unpacked and packed again"
    assert os.path.getsize(b) == os.path.getsize(a)


def damage(path, off, data):
    with open(path, "r+b") as f:
        f.seek(off)
        f.write(data)


@pytest.mark.parametrize("case,message", [
    ("short_header", "the image's header is cut: the file holds 30 of its 64 bytes"),
    ("length_beyond_the_file", "more blocks than the file's 64 bytes can hold"),
    ("bad_magic", "neither ZQZ0 nor ZQZ1"),
    ("record_too_long", "Invalid file baby data."),
    ("record_past_the_end", "is cut short"),
    ("table_tail", "offset table"),
    ("table_entry", "offset table"),
])
def test_damaged_images_fail_cleanly(tmp_path, case, message):
    src, img, out = tmp_path / "src", tmp_path / "bad.zqz", tmp_path / "out"
    make_file(src, 12 * (64 << 10), "mixed")
    ref("encode", src, img, "le", 64 << 10, 256 << 10, 1, "table")
    size = os.path.getsize(img)
    h = head(img)
    if case == "short_header":
        os.truncate(img, 30)
    elif case == "length_beyond_the_file":
        # 64 bytes that claim 2^28 - 2 one-byte blocks in one-byte granules:
        # more records than the file can hold.
        os.truncate(img, 64)
        damage(img, 12, struct.pack("<I", 1))
        damage(img, 24, struct.pack("<QI", (1 << 28) - 2, 1))
        damage(img, 40, struct.pack("<q", 0))
    elif case == "bad_magic":
        damage(img, 0, b"ZQZ7")
    elif case == "record_too_long":
        damage(img, 64, struct.pack("<I", 3 * (64 << 10)))
    elif case == "record_past_the_end":
        # No table, and the file ends inside the last record.
        damage(img, 40, struct.pack("<q", 0))
        os.truncate(img, h["table"] - 100)
    elif case == "table_tail":
        damage(img, size - 4, struct.pack("<I", 0x80000018))
    else:
        damage(img, h["table"] + 4, struct.pack("<Q", size * 4))
    r = zqdd(f"if={img}", f"of={out}", "bs=64k", "retry_timeout_minutes=0", "retry_delay_seconds=0")
    assert r.returncode > 0, r.stderr
    assert message in r.stderr


# Image made from the first 3 MiB in 1 MiB blocks, then finished from an
# input of 5 MiB and a bit with other block lengths.
@pytest.mark.parametrize("source,args", [
    ("plain", ["bs=512k"]),                                 # divides the image's block length
    ("plain", ["bs=2M"]),                                   # a multiple of it
    ("plain", ["bs=768k"]),                                 # neither
    ("plain", ["ibs=64k", "obs=3M"]),                       # regrouped writes of another length
    ("zqz 256k", ["bs=256k"]),                              # packers agree, block lengths do not
    ("zqz 1M", ["bs=512k", "disable_pack_transport=1"]),    # could pass through, told not to
    ("zqz 1M", ["bs=512k"]),                                # passes through in the image's blocks
])
def test_resume_follows_the_block_length_of_the_image(tmp_path, source, args):
    src, head3, img, out = tmp_path / "src", tmp_path / "head3", tmp_path / "r.zqz", tmp_path / "out"
    size = 5 * MIB + 777
    make_file(src, size, "mixed")
    with open(src, "rb") as f, open(head3, "wb") as g:
        g.write(f.read(3 * MIB))
    ok(f"if={head3}", f"of={img}", "bs=1M")
    inp = src
    if source != "plain":
        inp = tmp_path / "in.zqz"
        ref("encode", src, inp, "le", {"zqz 256k": 256 << 10, "zqz 1M": MIB}[source], 0, 1, "table")
    r = ok(f"if={inp}", f"of={img}", *args, "conv=resume")
    assert reported_bytes(r.stderr) == size - 3 * MIB
    assert head(img)["block"] == MIB
    assert ref("decode", img, out) == "records 6 table 0\n"  # below one granule: no entries
    assert same(src, out)
    assert not os.path.exists(f"{img}_off"), "finished"
    # The finished image reads back through zqdd as well.
    back = tmp_path / "back"
    ok(f"if={img}", f"of={back}", "bs=1M")
    assert same(src, back)


def test_encrypted_image_never_takes_packed_records(tmp_path):
    key_hex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
    key = bytes.fromhex(key_hex)
    src, a, e = tmp_path / "src", tmp_path / "a.zqz", tmp_path / "e.zqz"
    size = 3 * MIB
    make_file(src, size, "mixed")
    ref("encode", src, a, "le", 64 << 10, 0, 1, "table")
    # Both are lz4 images: pack transport would otherwise be on.
    r = ok(f"if={a}", f"of={e}?alg=aes&key={key_hex}", "bs=64k")
    assert "pack transport off: the sector cipher needs the plain data" in r.stderr
    assert key_hex not in r.stderr + r.stdout
    stored = tmp_path / "stored"
    ref("decode", e, stored)
    data, ct = src.read_bytes(), stored.read_bytes()
    # Each record holds the XTS of its bytes at their place on the disk.
    assert ct == enc_ref(data, 0, key)
    assert dec_openssl(ct[-8192:], size - 8192, key) == data[-8192:]

    # Deciphering copies: to a plain file and to another lz4 image.
    back, p, pout = tmp_path / "back", tmp_path / "p.zqz", tmp_path / "pout"
    ok(f"if={e}?alg=aes&key={key_hex}", f"of={back}", "bs=64k")
    assert same(src, back)
    r = ok(f"if={e}?alg=aes&key={key_hex}", f"of={p}", "bs=64k")
    assert "pack transport off: the sector cipher needs the plain data" in r.stderr
    ref("decode", p, pout)
    assert same(src, pout)


def test_header_does_not_size_the_readers_buffers(tmp_path):
    # 472 bytes claiming blocks of 0x02000400 bytes (pack type "none", one
    # record of the disk's 400 bytes). With allocations above 16 MiB failing
    # (sanitizer builds), the copy still succeeds: no buffer is sized by the
    # header's block length.
    disk = bytes((i * 7 + 1) & 0xFF for i in range(400))
    head = b"ZQZ1" + struct.pack("<HHIIIIqIIq", 1, 0, 0, 0x02000400, 512, 0, 400, 0, 0, 0) + b"G" * 16
    word = struct.pack("<I", 400)
    img, out = tmp_path / "s.zqz", tmp_path / "out"
    img.write_bytes(head + word + disk + word)
    asan = os.environ.get("ASAN_OPTIONS", "")
    ok(f"if={img}", f"of={out}", "bs=64k",
       extra_env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "max_allocation_size_mb=16:allocator_may_return_null=1"})
    assert out.read_bytes() == disk
    # Blocks no writer makes are refused.
    big = tmp_path / "b.zqz"
    big.write_bytes(head[:12] + struct.pack("<I", 0x8000000) + head[16:32] + struct.pack("<I", 0x8000000)
                    + head[36:] + word + disk + word)
    r = zqdd(f"if={big}", f"of={tmp_path / 'out2'}")
    assert r.returncode != 0
    assert "block length (header offset 12) is 134217728, outside 1 to 134217727" in r.stderr, r.stderr


def record_starts(img):
    """File offsets of the records, in order."""
    h = head(img)
    data = open(img, "rb").read()
    pos, off, out = 64, 0, []
    while off < h["length"]:
        out.append(pos)
        (zlen,) = struct.unpack(h["order"] + "I", data[pos:pos + 4])
        pos += 8 + (zlen + 3) // 4 * 4
        off += h["block"]
    return out


# A block's record may still be being written when the copy reads the next
# block. When that record then fails, the copy fails, and its report, its
# digest and the image all end before that block: nothing stored is missing
# from them and nothing missing is counted.
@pytest.mark.parametrize("lost,words", [
    (3, []),                   # told by the next block's write
    (7, []),                   # the last block: told when the copy ends
    (3, ["conv=fsync"]),       # told by the same block's sync
    (0, []),                   # the first record, written with the header
])
def test_record_that_fails_behind_the_copy(tmp_path, lost, words):
    src, good, img, out = tmp_path / "src", tmp_path / "good.zqz", tmp_path / "f.zqz", tmp_path / "out"
    make_file(src, 8 * MIB, "mixed")
    ok(f"if={src}", f"of={good}", "bs=1M")
    # The same copy makes the same records: the fault lands on the first
    # byte of the lost block's record.
    at = record_starts(good)[lost]
    img.write_bytes(b"")
    r = zqdd(f"if={src}", f"of={img}", "bs=1M", "status=md5", *words,
             extra_env=fault_env(img, write=f"{at}-{at + 1}", write_errno="EIO"))
    assert r.returncode != 0, r.stderr
    assert "Input/output error" in r.stderr, r.stderr
    if lost > 0 and not words:
        assert f"the block at offset {lost * MIB} was not stored" in r.stderr, r.stderr
    if lost == 0:
        return  # nothing copied, nothing reported
    assert f"{lost}+0 records in\n{lost}+0 records out\n" in r.stderr, r.stderr
    assert reported_bytes(r.stderr) == lost * MIB
    with open(src, "rb") as f:
        stored = f.read(lost * MIB)
    assert re.search(r"^MD5: (\w+)$", r.stdout, re.M).group(1) == hashlib.md5(stored).hexdigest()
    assert ref("decode", img, out) == f"records {lost} table 0\n"
    assert out.read_bytes() == stored

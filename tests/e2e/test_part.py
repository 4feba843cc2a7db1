"""?vol_idx=N: one volume of a partition table made by parted, sfdisk or
sgdisk, read and written through zqdd and compared with dd slices at the
starts and sizes the tools print; crafted tables fail clearly."""
import hashlib
import json
import os
import re
import struct
import subprocess
import zlib

import pytest

from dd_e2e import zq
MiB = 1 << 20


def run(*args, timeout=60):
    return zq(*args, timeout=timeout, text=True)


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout


def random_image(path, size):
    path.write_bytes(os.urandom(size))
    return path


def dd_slice(path, start, count, sector=512):
    return subprocess.run(["dd", f"if={path}", f"bs={sector}", f"skip={start}", f"count={count}", "status=none"],
                          check=True, capture_output=True).stdout


def sfdisk_vols(path, sector=512):
    args = ["sfdisk", "-J", str(path)] + (["--sector-size", str(sector)] if sector != 512 else [])
    parts = json.loads(sh(" ".join(f"'{a}'" for a in args)))["partitiontable"]["partitions"]
    return [(p["start"], p["size"]) for p in parts if p["type"].lower() not in ("5", "f", "85")]


def parted_vols(path):
    out = sh(f"parted -s -m '{path}' unit s print")
    vols = []
    for line in out.splitlines()[2:]:
        f = line.split(":")
        vols.append((int(f[1].rstrip("s")), int(f[3].rstrip("s"))))
    return vols


def volume_count(name, extra=""):
    r = run(f"if={name}?vol_idx=999{extra}", "of=/dev/null")
    m = re.search(r"vol_idx=999 valid values: 1-(\d+)", r.stderr)
    assert m, r.stderr
    assert r.returncode != 0
    return int(m.group(1))


def read_volume(name, idx, tmp_path, extra=""):
    out = tmp_path / f"vol{idx}.bin"
    r = run(f"if={name}?vol_idx={idx}{extra}", f"of={out}", "bs=256k")
    assert r.returncode == 0, r.stderr
    return out.read_bytes()


def digest(b):
    return hashlib.sha256(b).hexdigest()


def test_mbr_with_logical_volumes_in_order(tmp_path):
    img = random_image(tmp_path / "mbr.img", 8 * MiB)
    sh(f"printf 'label: dos\\n2048,2048,83\\n4096,1024,7\\n6144,,5\\n6400,1000,83\\n8192,2048,82\\n' "
       f"| sfdisk -q '{img}'")
    want = sfdisk_vols(img)
    assert len(want) == 4
    assert volume_count(img) == 4
    for i, (start, count) in enumerate(want, 1):
        assert read_volume(img, i, tmp_path) == dd_slice(img, start, count)


def test_gpt_from_sgdisk_in_order(tmp_path):
    img = random_image(tmp_path / "gpt.img", 6 * MiB)
    sh(f"sgdisk -n 1:2048:+1M -c 1:boot -n 2:0:+1M -c 2:data -n 3:0:0 '{img}'")
    want = sfdisk_vols(img)
    assert len(want) == 3 and volume_count(img) == 3
    for i, (start, count) in enumerate(want, 1):
        assert read_volume(img, i, tmp_path) == dd_slice(img, start, count)


@pytest.mark.parametrize("label", ["msdos", "gpt", "mac", "amiga", "dvh"])
def test_parted_labels(tmp_path, label):
    img = random_image(tmp_path / f"{label}.img", 8 * MiB)
    sh(f"parted -s '{img}' mklabel {label} mkpart primary 3MiB 4MiB mkpart primary 4MiB 6MiB "
       f"mkpart primary 6MiB 7MiB")
    want = sorted(digest(dd_slice(img, s, c)) for s, c in parted_vols(img))
    assert len(want) >= 3
    got = sorted(digest(read_volume(img, i, tmp_path)) for i in range(1, volume_count(img) + 1))
    if label == "mac":
        # The Apple map also lists itself and the free space, which parted hides.
        assert set(want) <= set(got)
    else:
        assert got == want


def test_four_kib_sectors(tmp_path):
    # fdisk -b writes tables for 4096-byte logical sectors into plain files.
    img = random_image(tmp_path / "dos4k.img", 16 * MiB)
    sh(f"printf 'o\\nn\\np\\n1\\n256\\n+1M\\nn\\ne\\n2\\n1024\\n\\nn\\nl\\n2000\\n+1M\\nw\\n' "
       f"| fdisk -b 4096 '{img}'")
    out = sh(f"fdisk -b 4096 -l -o Start,Sectors,Type '{img}'")
    rows = [line.split() for line in out.split("Start", 1)[1].splitlines()[1:]]
    want = [(int(f[0]), int(f[1])) for f in rows if f and "Extended" not in f]
    assert len(want) == 2
    assert volume_count(img, "&sector_size=4096") == 2
    for i, (start, count) in enumerate(want, 1):
        assert read_volume(img, i, tmp_path, "&sector_size=4096") == dd_slice(img, start, count, 4096)


def test_writes_stay_inside_the_volume(tmp_path):
    img = random_image(tmp_path / "mbr.img", 8 * MiB)
    sh(f"printf 'label: dos\\n2048,2048,83\\n4096,1024,7\\n' | sfdisk -q '{img}'")
    before = img.read_bytes()
    start, count = sfdisk_vols(img)[1]
    vol = os.urandom(count * 512)
    src = tmp_path / "src.bin"
    src.write_bytes(vol)
    # No conv=notrunc: a volume is never cut.
    r = run(f"if={src}", f"of={img}?vol_idx=2", "bs=64k")
    assert r.returncode == 0, r.stderr
    after = img.read_bytes()
    lo, hi = start * 512, (start + count) * 512
    assert len(after) == len(before)
    assert after[lo:hi] == vol
    assert after[:lo] == before[:lo] and after[hi:] == before[hi:]
    # More than the volume holds: refused, nothing outside it touched.
    src.write_bytes(os.urandom(count * 512 + 4096))
    r = run(f"if={src}", f"of={img}?vol_idx=2", "bs=64k")
    assert r.returncode != 0
    again = img.read_bytes()
    assert again[:lo] == before[:lo] and again[hi:] == before[hi:]


def amiga_block(tag, words):
    """A 512-byte Amiga block: tag, word count 128, checksum, then `words`
    as {byte offset: 32-bit value}."""
    b = bytearray(512)
    b[0:4] = tag
    struct.pack_into(">I", b, 4, 128)
    for off, v in words.items():
        struct.pack_into(">I", b, off, v)
    total = sum(struct.unpack(">128I", b)) & 0xFFFFFFFF
    struct.pack_into(">I", b, 8, (-total) & 0xFFFFFFFF)
    return bytes(b)


def test_crafted_tables_fail_clearly(tmp_path):
    # An Amiga partition list whose second block links back to the first.
    amiga = tmp_path / "amiga.img"
    part = {16: 2, 140: 1, 148: 16, 164: 10, 168: 20}
    amiga.write_bytes(amiga_block(b"RDSK", {28: 1}) + amiga_block(b"PART", part)
                      + amiga_block(b"PART", {**part, 16: 1}) + bytes(4 * MiB))
    r = run(f"if={amiga}?vol_idx=1", "of=/dev/null", timeout=30)
    assert r.returncode != 0 and "Amiga partition list loops back to block 1" in r.stderr
    # GPTs with an entry size of 0 and with a huge entry count.
    for off, value, msg in [(84, 0, "GPT entry size 0 does not fit a 512-byte sector"),
                            (80, 0xFFFFFF, "does not fit the device")]:
        gpt = tmp_path / "gpt.img"
        gpt.write_bytes(bytes(4 * MiB))
        sh(f"sgdisk -n 1:2048:+1M '{gpt}'")
        with open(gpt, "r+b") as f:
            f.seek(512 + off)
            f.write(struct.pack("<I", value))
        r = run(f"if={gpt}?vol_idx=1", "of=/dev/null", timeout=30)
        assert r.returncode != 0 and msg in r.stderr
    # An extended boot record that links to itself: read once, its volume kept.
    mbr = bytearray(4 * MiB)
    struct.pack_into("<4xB3xII", mbr, 446, 0x05, 2048, 4096)
    mbr[510:512] = b"\x55\xaa"
    ebr = 2048 * 512
    struct.pack_into("<4xB3xII", mbr, ebr + 446, 0x83, 64, 100)
    struct.pack_into("<4xB3xII", mbr, ebr + 462, 0x05, 0, 4096)
    mbr[ebr + 510:ebr + 512] = b"\x55\xaa"
    loop = tmp_path / "loop.img"
    loop.write_bytes(bytes(mbr))
    assert volume_count(loop) == 1
    assert read_volume(loop, 1, tmp_path) == bytes(mbr[(2048 + 64) * 512:(2048 + 164) * 512])


def test_encrypted_disk_volume(tmp_path):
    key = "ab" * 32
    plain = random_image(tmp_path / "plain.img", 4 * MiB)
    sh(f"printf 'label: dos\\n2048,2048,83\\n' | sfdisk -q '{plain}'")
    enc = tmp_path / "enc.img"
    r = run(f"if={plain}", f"of={enc}?alg=aes&key={key}")
    assert r.returncode == 0, r.stderr
    # The table is read through the cipher too.
    assert read_volume(enc, 1, tmp_path, f"&alg=aes&key={key}") == dd_slice(plain, 2048, 2048)


def sgdisk_image(path):
    random_image(path, 6 * MiB)
    sh(f"sgdisk -n 1:2048:+1M -n 2:0:+1500K -n 3:0:0 '{path}'")
    return path


def sfdisk_image(path):
    random_image(path, 8 * MiB)
    sh(f"printf 'label: dos\\n2048,2048,83\\n4096,1024,7\\n6144,,5\\n6400,1000,83\\n8192,2048,82\\n' "
       f"| sfdisk -q '{path}'")
    return path


@pytest.mark.parametrize("make,idx", [(sfdisk_image, 1), (sfdisk_image, 3), (sgdisk_image, 2)])
def test_sector_off_is_an_offset_inside_the_volume(tmp_path, make, idx):
    img = make(tmp_path / "disk.img")
    start, count = sfdisk_vols(img)[idx - 1]
    for off in (0, 8, count - 1):
        got = read_volume(img, idx, tmp_path, f"&sector_off={off}")
        assert got == dd_slice(img, start + off, count - off), off
    r = run(f"if={img}?vol_idx={idx}&sector_off={count}", "of=/dev/null")
    assert r.returncode != 0
    assert f"dev_offset={count * 512} >= {count * 512}" in r.stderr


def crafted_gpt(path, size, count, esize=128):
    """A sparse image with a protective MBR and a GPT header (header
    checksum right) whose entry array of `count` entries holds one partition."""
    mbr = bytearray(512)
    struct.pack_into("<4xB3xII", mbr, 446, 0xEE, 1, 0xFFFFFFFF)
    mbr[510:512] = b"\x55\xaa"
    entry = bytearray(esize)
    entry[0:16] = bytes(range(1, 17))
    entry[16:32] = bytes(range(16))
    struct.pack_into("<QQ", entry, 32, 4096, 6143)
    # An array of gigabytes keeps a zero checksum: nothing should read it all.
    array_crc = zlib.crc32(bytes(esize * (count - 1)), zlib.crc32(entry)) if count * esize <= MiB else 0
    hdr = bytearray(92)
    hdr[0:8] = b"EFI PART"
    last = size // 512 - 1
    struct.pack_into("<IIIxxxxQQQQ16sQIII", hdr, 8, 0x10000, 92, 0, 1, last, 34, last - 33, bytes(16),
                     2, count, esize, array_crc)
    struct.pack_into("<I", hdr, 16, zlib.crc32(hdr))
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(mbr + hdr)
        f.seek(1024)
        f.write(entry)
    return path


def test_gpt_entry_array_claiming_the_whole_device_is_refused(tmp_path):
    size = 4 << 30
    gpt = crafted_gpt(tmp_path / "huge.img", size, (size - 2 * MiB) // 128)
    r = run(f"if={gpt}?vol_idx=1", "of=/dev/null")
    assert r.returncode != 0
    assert "entries of 128 bytes exceeds the 1048576-byte limit of an entry array" in r.stderr
    # The same header with an ordinary array of 128 entries lists its volume.
    small = crafted_gpt(tmp_path / "small.img", 8 * MiB, 128)
    assert volume_count(small) == 1
    assert read_volume(small, 1, tmp_path) == dd_slice(small, 4096, 2048)


def test_amiga_sizes_are_64_bit(tmp_path):
    def rdb(path, size, surfaces, per_track, low, high):
        part = {16: 0xFFFFFFFF, 140: surfaces, 148: per_track, 164: low, 168: high}
        with open(path, "wb") as f:
            f.truncate(size)
            f.write(amiga_block(b"RDSK", {28: 1}) + amiga_block(b"PART", part))
        return path

    # 16 x 0x10000001 blocks per cylinder is 16 in 32 bits: refused, not a
    # window onto sectors 160..335.
    wrap = rdb(tmp_path / "wrap.img", 4 * MiB, 16, 0x10000001, 10, 20)
    r = run(f"if={wrap}?vol_idx=1", "of=/dev/null")
    assert r.returncode != 0 and "lies beyond the device end" in r.stderr
    # A partition 2 TiB into a sparse 3 TiB image, read at its real start.
    big = rdb(tmp_path / "big.img", 3 << 40, 1, 16, 0x10000001, 0x10000001)
    start = 0x10000001 * 16
    with open(big, "r+b") as f:
        f.seek(start * 512)
        f.write(os.urandom(16 * 512))
    assert read_volume(big, 1, tmp_path) == dd_slice(big, start, 16)

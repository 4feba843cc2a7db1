#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets (corpus/<target>/seeds).

The binary seeds are built here from the published layouts (zqz with the
LZ4 block format of python3-lz4, MBR, GPT, Apple, Amiga and SGI tables), so
that they can be rebuilt and read."""
import os
import struct
import zlib

import lz4.block

HERE = os.path.dirname(os.path.abspath(__file__))


def _write(kind, target, name, data):
    d = os.path.join(HERE, "corpus", target, kind)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def put(target, name, data):
    _write("seeds", target, name, data)


URLS = {
    "plain_http": "http://h",
    "zqp_full": "zqp://user:pw@[fe80::1]:6686/dev/sda?pack=lz4#frag",
    "ftp_frag": "ftp://h/p?q#frag",
    "at_in_path": "http://h/a@b",
    "session": "///sess/dir/f",
    "windows_path": "C:\\dir\\f?x=1",
    "cipher_keys": "enc.img?alg=aes&key=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
    "zqp_password": "zqp://admin:Secr3tPass@10.0.0.1:6688/dev/sda?pack=lz4",
    "quoted": "\"https://u:pw123456@host/p?password=hunter22&token=abcdef123\"",
    "volume": "disk.img?vol_idx=2&sector_off=2048",
    "big_port": "http://h:70000/x?read_timeout=20",
    "escaped_key": "x.img?key=%41%42%43%44%45%46&flags=rw,direct",
    "unclosed_host": "http://[::1",
    "port_out_of_range": "zqp://u:p@127.0.0.1:99999/x",
    "port_not_a_number": "http://u@h:8o/x",
}
for n, u in URLS.items():
    put("url", n, u)

SIZES = ["512", "2b", "1k", "1kB", "1KB", "1m", "1MB", "1.5G", "3c", "1bk", "-1", " 1", "1kib", "10xy",
         "k", "9223372036854775808", "-2147483648", "0x10", "ff", "2kw", "1e3k", "18446744073709551615",
         "1P", "0ff"]
for i, s in enumerate(SIZES):
    put("size", "s%02d" % i, s)

put("ini", "comments", "; top comment\n\n[log]\nlevel = dbg\n# about the file\nfile=/var/log/x.log\n\n[net]\n"
    "host=127.0.0.1\nport = 6688 ; the port\n")
put("ini", "quotes", "[a]\nempty=\"\"\nsq=''\ndq=\"x;y#z\"\nsingle='a b'\nbare = v \\\n  continued\n")
put("ini", "no_section", "k=v\nk2 = v2\n")
put("ini", "mixed", "k0=before\n[s]\nk=1\n[t]\nk=2\nflag\n[s ]\nx = = y\n")

OPTS = {
    "copy": "if=/dev/zero\nof=/dev/null\nbs=1M\ncount=4\nconv=notrunc,sync\n",
    "hash": "hash_mode=md5,sha256\nbs_count=8\niflag=file,direct\nstatus=noxfer,md5\n",
    "diff": "diff_mode=bin\ndiff_max_count=-3\nmbs=64k\noflag=seek_bytes,file\n",
    "misc": "clear_mode=100\ncool_down=5-1\nretry_open=3\nbad_fill_str=BAD\nlevel=warn\n--\noffset=10\n",
    "bad": "conv=bogus\nnoequals\ncool_down=5\ndiff_mode=xyz\nbs_count=0\n",
    "numbers": "count=abc\ncount=-1\ncount=1.5\nskip=99999999999999999999\nseek=1O\nbs=3G\nbs=4G\n"
               "ibs=2147483648\nmbs=1x\nbs_count=4294967296\nretry_open=-1\ndisable_os_hibernate=256\n"
               "cool_down=1-x\ncool_down=-1-1\nclear_mode=101\nlevel=loud\nhash_mode=md5,sha265\n"
               "kee=e6a7f00d\noffset=1e3\ncount=\n",
    "limits": "bs=2147483647\ncount=9223372036854775807\nskip=8P\nseek=2kw\nbs_count=-2147483648\n"
              "diff_max_count=-2147483648\ncool_down=2147483647_0\nclear_mode=0100\ndisable_pack_transport=255\n"
              "retry_delay_seconds=+0\nhash_mode=md5,,pxxh3,\n",
}
for n, o in OPTS.items():
    put("opt", n, o)


# ---- zqz images: input = u16 side length (0xFFFF: none), side file, image.
def zqz_image(blocks, block_len, big=False, pack=1, granule=0x8000000, table=False, guid=b"G" * 16):
    e = ">" if big else "<"
    recs = b""
    offs = []
    length = 0
    for b in blocks:
        offs.append((length, 64 + len(recs)))
        z = lz4.block.compress(b, store_size=False) if pack == 1 else b
        pad = (-len(z)) % 4
        recs += struct.pack(e + "I", len(z)) + z + b"\0" * pad + struct.pack(e + "I", len(z))
        length += len(b)
    step = block_len * (granule // block_len)
    entries = [f for (lo, f) in offs if lo and lo % step == 0]
    ent = b"".join(struct.pack(e + "q", f) for f in entries)
    table_off = 0
    tail = b""
    if table and ent:
        table_off = 64 + len(recs)
        w = struct.pack(e + "I", 0x80000000 | len(ent))
        tail = w + ent + w
    head = (b"ZQZ0" if big else b"ZQZ1") + struct.pack(e + "HHIIIIqIIq", 1, 0, pack, block_len, 512, 0, length,
                                                        granule, 0, table_off) + guid
    assert len(head) == 64
    side = guid + ent
    return head + recs + tail, side


def zqz_input(img, side=None):
    if side is None:
        return struct.pack("<H", 0xFFFF) + img
    return struct.pack("<H", len(side)) + side + img


blocks = [bytes([i]) * 4096 for i in range(3)] + [b"tail" * 100]
img, side = zqz_image(blocks, 4096)
put("zqz", "le_lz4", zqz_input(img))
img, side = zqz_image(blocks[:3], 4096, big=True, pack=0)
put("zqz", "be_none", zqz_input(img))
many = [bytes([i % 7]) * 1024 for i in range(12)]
img, side = zqz_image(many, 1024, granule=4096, table=True)
put("zqz", "table", zqz_input(img))
img, side = zqz_image(many, 1024, granule=4096)
put("zqz", "side_file", zqz_input(img, side))
put("zqz", "new_empty", zqz_input(b""))


# ---- partition tables: input = sector-size byte (512 << n), image.
def mbr_entry(typ, start, count, boot=0):
    return struct.pack("<B3sB3sII", boot, b"\0" * 3, typ, b"\0" * 3, start, count)


def mbr(entries):
    ents = b"".join(entries) + b"\0" * (64 - 16 * len(entries))
    return b"\0" * 446 + ents + b"\x55\xaa"


def ebr(first, nxt):
    return mbr([first] + ([nxt] if nxt else []))


disk = bytearray(64 * 512)
disk[0:512] = mbr([mbr_entry(0x83, 2048, 100, 0x80), mbr_entry(0x07, 4096, 100),
                   mbr_entry(0x05, 10, 40)])
disk[10 * 512:11 * 512] = ebr(mbr_entry(0x0B, 1, 5), mbr_entry(0x05, 10, 10))
disk[20 * 512:21 * 512] = ebr(mbr_entry(0x82, 1, 5), mbr_entry(0x05, 20, 10))
disk[30 * 512:31 * 512] = ebr(mbr_entry(0x8E, 1, 5), None)
put("part", "mbr_logical", b"\0" + bytes(disk))


def gpt(scale_k, sector=512):
    lba = sector << scale_k
    ents = b""
    for i, (name, first, last) in enumerate([("boot", 34, 100), ("data", 101, 200)]):
        ents += (bytes([i + 1]) * 16 + bytes([0x10 + i]) * 16 + struct.pack("<QQQ", first, last, 0)
                 + name.encode("utf-16-le").ljust(72, b"\0"))
    ents = ents.ljust(4 * 128, b"\0")
    hdr = struct.pack("<8sIIII", b"EFI PART", 0x10000, 92, 0, 0) + struct.pack("<QQQQ", 1, 1000, 34, 900)
    hdr += b"\x11" * 16 + struct.pack("<QIII", 2, 4, 128, zlib.crc32(ents))
    hdr = hdr[:16] + struct.pack("<I", zlib.crc32(hdr)) + hdr[20:]
    d = bytearray(3 * lba + len(ents))
    d[0:512] = mbr([mbr_entry(0xEE, 1, 0xFFFFFFFF)])
    d[lba:lba + len(hdr)] = hdr
    d[2 * lba:2 * lba + len(ents)] = ents
    return bytes(d)


put("part", "gpt", b"\0" + gpt(0))
put("part", "gpt_4k_scaled", b"\0" + gpt(3))


def apple():
    d = bytearray(8 * 512)
    d[0:4] = struct.pack(">HH", 0x4552, 512)
    for i, (name, start, cnt) in enumerate([("Apple", 1, 3), ("HFS", 4, 4), ("Free", 8, 8)]):
        e = struct.pack(">HHIII32s32s", 0x504D, 0, 3, start, cnt, name.encode(), b"Apple_HFS")
        d[512 * (i + 1):512 * (i + 1) + len(e)] = e
    return bytes(d)


put("part", "apple", b"\0" + apple())


def csum_fix(block, words, off=8):
    s = sum(struct.unpack(">%dI" % words, block[:4 * words])) & 0xFFFFFFFF
    struct.pack_into(">I", block, off, (-s) & 0xFFFFFFFF)


def amiga():
    d = bytearray(8 * 512)
    rdsk = bytearray(512)
    struct.pack_into(">4sI", rdsk, 0, b"RDSK", 64)
    struct.pack_into(">I", rdsk, 28, 2)
    csum_fix(rdsk, 64)
    d[0:512] = rdsk
    for i, (blk, nxt, lo, hi) in enumerate([(2, 3, 2, 10), (3, 0xFFFFFFFF, 11, 20)]):
        p = bytearray(512)
        struct.pack_into(">4sI", p, 0, b"PART", 64)
        struct.pack_into(">I", p, 16, nxt)
        struct.pack_into(">I", p, 140, 2)
        struct.pack_into(">I", p, 148, 32)
        struct.pack_into(">II", p, 164, lo, hi)
        csum_fix(p, 64)
        d[512 * blk:512 * (blk + 1)] = p
    return bytes(d)


put("part", "amiga", b"\0" + amiga())


def dvh():
    b = bytearray(512)
    struct.pack_into(">I", b, 0, 0x0BE5A941)
    for slot, (cnt, first) in enumerate([(100, 10), (200, 110)]):
        struct.pack_into(">III", b, 312 + 12 * slot, cnt, first, 0)
    struct.pack_into(">III", b, 312 + 12 * 10, 1000, 0, 6)
    s = sum(struct.unpack(">128I", bytes(b))) & 0xFFFFFFFF
    struct.pack_into(">I", b, 504, (-s) & 0xFFFFFFFF)
    return bytes(b) + bytes(512)


put("part", "sgi", b"\0" + dvh())
put("part", "blank_4k", b"\x03" + bytes(8192))


CURL_SEEDS = {
    "range": "Content-Range: bytes 0-1048575/3149825\r\n",
    "range_star": "content-range:bytes 5-9/*\r\n",
    "range_unsatisfied": "Content-Range: bytes */1234\r\n",
    "status": "HTTP/1.1 206 Partial Content\r\n",
    "headers": "GET /f HTTP/1.1\r\nAuthorization: Basic YWxpY2U6cHc=\r\nCookie: s=1\r\nPASS pw\r\n",
    "query": "https://u:p@h/f?sig=a&password=p&connect_timeout=6&x=1#frag",
    "query_coded": "http://h/f?%70assword=q& proxy_url =Zg,,&&a",
}
for name, text in CURL_SEEDS.items():
    put("curl", name, text)


# ---- Faults that fuzzing found and that were mended (corpus/<target>/fixed):
# each input is a regression test of its own.
def fixed(target, name, data):
    _write("fixed", target, name, data)


KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
fixed("url", "scheme_in_query_value", "enc.img?note=a://b&alg=aes&key=" + KEY)
fixed("url", "unclosed_ipv6_bracket", "http://[::1/disk.img?password=S3cretPw99")
fixed("url", "hash_in_secret_value", "http://h/disk.img?password=p@ss#word99")

# Block length 1, granule 1, length 2^28 - 2: one granule index entry per
# byte of disk, 4 GiB of index for a 64-byte file.
head = b"ZQZ1" + struct.pack("<HHIIIIqIIq", 1, 0, 1, 1, 512, 0, (1 << 28) - 2, 1, 0, 0) + b"G" * 16
fixed("zqz", "granule_index_of_4g", zqz_input(head))


def gpt_claiming(count, image_sectors=128):
    """A GPT whose header claims `count` entries of 128 bytes, every one of
    them in use, on a small device."""
    ent = (b"\x01" * 16 + b"\x02" * 16 + struct.pack("<QQQ", 34, 40, 0)).ljust(128, b"\0")
    hdr = struct.pack("<8sIIII", b"EFI PART", 0x10000, 92, 0, 0) + struct.pack("<QQQQ", 1, 1000, 34, 900)
    hdr += b"\x11" * 16 + struct.pack("<QIII", 2, count, 128, 0)
    d = bytearray(image_sectors * 512)
    d[0:512] = mbr([mbr_entry(0xEE, 1, 0xFFFFFFFF)])
    d[512:512 + len(hdr)] = hdr
    for off in range(1024, len(d), 128):
        d[off:off + 128] = ent
    return bytes(d)


fixed("part", "gpt_entries_beyond_device", b"\0" + gpt_claiming(0xFFFFFFFF))


def amiga_wrapping():
    d = bytearray(8 * 512)
    rdsk = bytearray(512)
    struct.pack_into(">4sI", rdsk, 0, b"RDSK", 64)
    struct.pack_into(">I", rdsk, 28, 2)
    csum_fix(rdsk, 64)
    d[0:512] = rdsk
    p = bytearray(512)
    struct.pack_into(">4sI", p, 0, b"PART", 64)
    struct.pack_into(">I", p, 16, 0xFFFFFFFF)
    struct.pack_into(">I", p, 140, 0x10000)  # surfaces
    struct.pack_into(">I", p, 148, 0x100)    # blocks per track
    struct.pack_into(">II", p, 164, 0x100, 0x1FF)  # low and high cylinder
    csum_fix(p, 64)
    d[1024:1536] = p
    return bytes(d)


fixed("part", "amiga_size_wraps_32_bits", b"\0" + amiga_wrapping())

fixed("ini", "quote_pair_then_single_quote", "[s]\nk=\"\"a'\n")
fixed("ini", "tab_in_section_name", "[a\tb]\nk=v\n")
fixed("ini", "empty_section_name", "[]\nk=v\n")
fixed("ini", "key_starting_with_bracket", "[s]\n[x = 'y]'\n")
fixed("ini", "bom_in_key", b"\xef\xbb\xbf\xef\xbb\xbfk=v\n")

# The default granule with a length of (2^28 - 2) granules: the index is sized
# from the header alone (4 GiB for a 64-byte file), not bounded by the file.
head = b"ZQZ1" + struct.pack("<HHIIIIqIIq", 1, 0, 1, 4096, 512, 0, ((1 << 28) - 2) << 27, 0x8000000, 0, 0) + b"G" * 16
fixed("zqz", "granule_index_from_huge_length", zqz_input(head))
# 472 bytes claiming blocks of 0x02000400 bytes: the reader's buffers follow
# the file and the disk, not the header.
head = b"ZQZ1" + struct.pack("<HHIIIIqIIq", 1, 0, 0, 0x02000400, 512, 0, 400, 0, 0, 0) + b"G" * 16
word = struct.pack("<I", 400)
fixed("zqz", "block_len_sizes_no_buffer", zqz_input(head + word + bytes(range(200)) * 2 + word))
fixed("curl", "nul_inside_cookie_header_name", b"Cookie\0\0\0\0tp:/?pw sid=zz99\n")
fixed("curl", "nul_cut_line_joins_next", b"Authorization\t\0*\n:Basic YWxpY2U6cHc=\n")


def vdi_image(image_type, block, disk, entries, blocks_data, patch=()):
    """A VDI image: header, block map at 512, data blocks after the map (the
    last may be cut: a disk that ends inside its block reads only that much
    of it). patch: header fields (offset, struct format, value)."""
    h = bytearray(512)
    h[0:22] = b"<<< seed VDI image >>>"
    data_off = (512 + 4 * len(entries) + 511) // 512 * 512
    struct.pack_into("<IIII", h, 64, 0xBEDA107F, 0x00010001, 0x190, image_type)
    struct.pack_into("<II", h, 340, 512, data_off)
    struct.pack_into("<I", h, 360, 512)
    struct.pack_into("<QIIII", h, 368, disk, block, 0, len(entries), len(blocks_data))
    for off, fmt, value in patch:
        struct.pack_into(fmt, h, off, value)
    m = b"".join(struct.pack("<I", e) for e in entries)
    return bytes(h) + m + bytes(data_off - 512 - len(m)) + b"".join(blocks_data)


# Blocks of 1 MiB, the only size read: the seeds keep the file small by
# ending the disk inside the block whose data comes last.
MIB = 1 << 20
put("vdi", "dynamic", vdi_image(1, MIB, 2 * MIB + 3000, [0xFFFFFFFF, 0xFFFFFFFE, 0],
                                [bytes(range(256)) * 11 + b"A" * 184]))
put("vdi", "fixed", vdi_image(2, MIB, 8192, [0], [bytes(range(256)) * 32]))
put("vdi", "discarded", vdi_image(1, MIB, 4 * MIB, [0xFFFFFFFE, 0, 0xFFFFFFFF, 7], [b"x" * 512]))
put("vdi", "data_cut", vdi_image(1, MIB, 6000, [0], [b"y" * 5000]))
# Headers qemu-img refuses, each field as it checks them.
_vdi = dict(image_type=1, block=MIB, disk=8192, entries=[0], blocks_data=[b"z" * 8192])
for name, patch in {
    "version_1_0": ((68, "<I", 0x00010000),),
    "map_offset_in_a_sector": ((340, "<I", 0x255),),
    "data_offset_in_a_sector": ((344, "<I", 0x401),),
    "sector_size_4096": ((360, "<I", 4096),),
    "block_size_4096": ((376, "<I", 4096),),
    "disk_past_map": ((368, "<Q", MIB + 1),),
    "link_uuid": ((424, "<I", 1),),
    "parent_uuid": ((440, "<I", 1),),
    "blocks_too_many": ((384, "<I", 0x40000000),),
    "allocated_none": ((388, "<I", 0),),
}.items():
    put("vdi", name, vdi_image(**_vdi, patch=patch))
# A map entry and a block size both near 2^32: their product lies past any
# file offset (a signed overflow once).
fixed("vdi", "map_entry_times_block_size_overflows",
      vdi_image(1, 0xFFFFFFF0, 3 * 4096, [0xFFFFFFFD, 0, 1], [b"A" * 4096]))


def vmdk_resumable(sectors, grains_done, resume=None):
    """A writer's incomplete VMDK file: 4-byte disk size in sectors, then the
    file (header, descriptor, directory, one table, the stored grains); the
    header's resume offset is that of the grains unless `resume` says."""
    grains = (sectors + 127) // 128
    tables = (grains + 511) // 512
    dir_sectors = (tables * 4 + 511) // 512
    overhead = 21 + dir_sectors + tables * 4
    body = bytearray()
    gt = [0] * (tables * 512)
    sector = overhead
    for g in range(grains_done):
        z = zlib.compress(bytes([g + 1]) * 65536, 1)
        rec = struct.pack("<QI", g * 128, len(z)) + z
        rec += bytes(-len(rec) % 512)
        gt[g] = sector
        sector += len(rec) // 512
        body += rec
    h = bytearray(512)
    struct.pack_into("<4sIIQQQQIQQQ", h, 0, b"kdmv", 3, 0x30001, sectors, 128, 1, 20, 512, 0, 21, overhead)
    h[73:77] = b"\n \r\n"
    struct.pack_into("<HQIB", h, 77, 1, grains_done * 65536 if resume is None else resume, sector, 1)
    desc = b"# Disk DescriptorFile\nversion=1\n"
    d = bytearray(dir_sectors * 512)
    for t in range(tables):
        struct.pack_into("<I", d, 4 * t, 21 + dir_sectors + 4 * t)
    f = bytes(h) + desc + bytes(20 * 512 - len(desc)) + bytes(d) + struct.pack("<%dI" % len(gt), *gt) + bytes(body)
    return struct.pack("<I", sectors - 1) + f


put("vmdk", "resume_after_one_grain", vmdk_resumable(1000, 1))
put("vmdk", "resume_at_start", vmdk_resumable(128 * 600, 0))
# A resume offset at 2^63 is past the disk, not before it (it once passed the
# check as a negative offset).
fixed("vmdk", "resume_offset_at_2_63", vmdk_resumable(1000, 1, resume=1 << 63))
# Proxy replies: byte 0 picks the protocol (1 http, 2 socks4, 3 socks5), +4
# credentials, +8/+16/+24 the target host; the rest is what the proxy says.
PROXY = {
    "http_200": b"\x01HTTP/1.1 200 Connection established\r\nVia: p\r\n\r\ntunnel",
    "http_407": b"\x05HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
    "http_short": b"\x01HTTP/1.1 2",
    "socks4_ok": b"\x02\x00\x5a\x00\x00\x00\x00\x00\x00data",
    "socks4a_refused": b"\x1a\x00\x5b\x00\x00\x00\x00\x00\x00",
    "socks5_ipv4": b"\x03\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1a\x22data",
    "socks5_name": b"\x13\x05\x00\x05\x00\x00\x03\x04abcd\x1a\x22",
    "socks5_ipv6": b"\x0b\x05\x00\x05\x00\x00\x04" + bytes(16) + b"\x1a\x22",
    "socks5_auth": b"\x07\x05\x02\x01\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x1a\x22",
    "socks5_auth_refused": b"\x07\x05\x02\x01\x01",
    "socks5_refused": b"\x03\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
    "socks5_bad_atyp": b"\x03\x05\x00\x05\x00\x00\x07\x00\x00\x00\x00",
}
for n, d in PROXY.items():
    put("proxy", n, d)

# Client and proxy files: the first line is a device name, the rest is the
# text of both files.
PROFILE_FILE = ("[conf]\nconnect_timeout=9\n[session/srv]\nprot=zqp\nip=fe80__1\nport=6686\nuse_ssl=1\n"
                "user=a:b@c\npwd=\"p/w d%?#&x\"\nproxy=p1\n[session/localhost]\nprot=loc\n"
                "[session/network]\nprot=net\n[p1]\nproto=socks5\nip=10.0.0.1\nport=1080\nuser=u\n"
                "pwd=703a402f\n")
PROFILES = {
    "session": "///srv/dev/sda?pack=lz4\n" + PROFILE_FILE,
    "local": "///localhost/tmp/x?vol_idx=1\n" + PROFILE_FILE,
    "network": "///network\n" + PROFILE_FILE,
    "proxy": "p1\n" + PROFILE_FILE,
    "plain": "/dev/sda?read_timeout=30\n" + PROFILE_FILE,
    "missing": "///nope/x\n[session/nope]\nprot=gopher\n",
}
for n, d in PROFILES.items():
    put("profile", n, d)
# A host that holds '@' ended the password early; an ip that starts with '/'
# turned the proxy's URL into a path without a port.
fixed("profile", "host_holds_at_sign",
      "///s/dev/sda\n[session/s]\nprot=zqp\nip=fe80__1:b@c\nport=6686\nuse_ssl=1\nuser=ap1\npwd=pw\n")
fixed("profile", "proxy_ip_is_a_path", "p1\n[p1]\nproto=http\nip=/lz.ip1686\nport=6686\n")
# ---- login texts: selector byte, then scrambled text, user, password and
# address, separated by NUL bytes.
PWD = {
    "scrambled_user": b"\x10G2XNNnY=\0admin\0s3cret\0",
    "form_login": b"\x20\0admin\0{SHA}qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\0",
    "probe": b"\x30\0:\0\0",
    "bad_base64": b"\x05!!**\0admin\0wrong\0",
    "address_given": b"\xc1AAAA\0nobody\0pw\0::1",
}
for n, d in PWD.items():
    put("pwd", n, d)
# ---- zqi write caches of a raw device of 3 MiB + 512 bytes (4 blocks).
def zqi_cache(order=b"<", magic=b"ZQI1", sector=512, block=1 << 20, raw=3 * 1024 * 1024 + 512, copies=(1,)):
    o = order.decode()
    blocks = (raw + block - 1) // block if block else 0
    m = [0] * blocks
    tail = b""
    for i, b in enumerate(copies):
        if b < blocks:
            m[b] = 24 + 8 * blocks + i * block
            tail += bytes([0x40 + i]) * block
    return magic + struct.pack(o + "HHIIQ", 1, 0, sector, block, raw) + struct.pack(o + "%dQ" % blocks, *m) + tail


put("zqi", "le_one_block", zqi_cache())
put("zqi", "be_two_blocks", zqi_cache(b">", b"ZQI0", copies=(0, 3)))
put("zqi", "small_blocks", zqi_cache(block=4096, copies=(2,)))
put("zqi", "empty", b"")
fixed("zqi", "block_size_zero", zqi_cache(block=0, copies=()))
fixed("zqi", "sector_size_zero", zqi_cache(sector=0))
fixed("zqi", "block_not_multiple_of_sector", zqi_cache(block=1000, copies=()))
# Map entries inside the header and map, and past the end of the file.
_c = bytearray(zqi_cache())
struct.pack_into("<Q", _c, 24 + 8, 8)
fixed("zqi", "map_entry_in_header", bytes(_c))
struct.pack_into("<Q", _c, 24 + 8, len(_c) - 512)
fixed("zqi", "map_entry_past_end", bytes(_c))
RULES = {
    "or_pair": "tag == bsv\ntag == net\n",
    "and_mode": "@rule_mode and\n~ ! tag == net\nlevel<=4; msg find 'disk error'\n",
    "quoted": "msg match \"^disk [0-9]+$\" # comment\n'skipped\nblock' tag glob dd_*|net\n",
    "escapes": "msg == \"a\\tb\\x41\"\n!msg !startswith ${HOME}\nlevel findhex 0?\n",
    "numbers": "level == 0x5\nsec >= 1700000000\nlevel < 261\n",
}
for n, r in RULES.items():
    put("qparser", n, r)
    put("qexpr", n, r)


def bsv_packet(rec, scramble=False, host=b"host1"):
    import binascii  # noqa: F401  (stdlib only)
    body = struct.pack(">QQQIHBBH", 1, 2, 3, 0x01070700, 11, 2, 2, 2) + host + b"\0" + rec
    flags = 3 | (4 if scramble else 0)
    p = bytearray(b"bsv" + bytes([flags]) + struct.pack(">HH", 8 + len(body) + 1, 6) + body + b"\0")
    c = 0
    for b in p[3:-1]:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 7) & 255 if c & 128 else (c << 1) & 255
    p[-1] = c
    if scramble:
        key = b"zqdd-bsv-log-key"
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 255
            s[i], s[j] = s[j], s[i]
        i = j = 0
        for k in range(4, len(p)):
            i = (i + 1) & 255
            j = (j + s[i]) & 255
            s[i], s[j] = s[j], s[i]
            p[k] ^= s[(s[i] + s[j]) & 255]
    return bytes(p)


LOG_REC = struct.pack(">QIIIB", 1700000000, 5, 100, 101, 3) + b"dd\0main\0f.cpp\x0042\0fn\0hello\0"
put("bsvnet", "plain", bsv_packet(LOG_REC))
put("bsvnet", "scrambled", bsv_packet(LOG_REC, True))
put("bsvnet", "cut_record", bsv_packet(LOG_REC[:30]))
put("bsvnet", "no_texts", bsv_packet(LOG_REC[:21]))

# A quote written back as an escape must not swallow the letters after it.
fixed("qparser", "quote_escape_before_hex_letter", 'msg == "x\\"a b"\nmsg == "}\\"alatcho"\n')
fixed("qexpr", "quote_escape_before_hex_letter", 'msg == "x\\"a b"\nmsg == "}\\"alatcho"\n')
# Stacked quantifiers double the pattern with each '+': refused, not
# compiled for seconds; and a value its variables make longer than a
# statement holds is refused rather than written back unreadable.
fixed("qexpr", "stacked_pluses", 'msg match "a++++++++++++++++"\n')
fixed("qexpr", "stacked_open_intervals", 'msg match "(b|a{1,}){1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}{1,}"\n')
fixed("qexpr", "value_of_unknown_variables", 'msg == "' + "$8" * 100 + '"\n')
fixed("qexpr", "value_of_unknown_variables_fits", 'msg == "' + "$8" * 60 + '"\n')
# zqsd message entries (a reply without its head word), from the wire layout.
import base64  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "support"))
import zqsd_wire as zw  # noqa: E402

put("blobmsg", "reply_open", zw.i32("errno", 0) + zw.s("errno_str", "") + zw.i64("fd", 0x100000003))
put("blobmsg", "reply_read", zw.i32("errno", 0) + zw.s("errno_str", "") + zw.i32("len", 5)
    + zw.i32("flags", 0) + zw.b("data", b"hello"))
put("blobmsg", "reply_error", zw.i32("errno", -102) + zw.s("errno_str", "File not found."))
put("blobmsg", "nested", zw.entry(zw.TABLE, "t", zw.i8("b", 1) + zw.i16("flags", 2))
    + zw.entry(zw.ARRAY, "a", zw.i32("", 7) + zw.i32("", 8)) + zw.entry(zw.UNSPEC, "any", b"xyz"))
put("blobmsg", "duplicates", zw.i32("len", 1) + zw.i32("len", 2) + zw.s("errno_str", "a"))
put("blobmsg", "plain", zw.attr(3, b"str\0") + zw.attr(6, b"\0\0\0\1") + zw.attr(1, zw.attr(2, b"xy")))
put("blobmsg", "claims_too_much", zw.i32("errno", 0)[:-4] + b"\xff\xff")

# zqsd replies as a server sends them: the request's command, then frames.
def zframe(cmd, *entries, proto=1):
    return bytes([cmd]) + zw.frame(proto, cmd, zw.message(*entries))


put("zqsd_reply", "read_ok", zframe(12, zw.i32("errno", 0), zw.s("errno_str", ""), zw.i32("len", 3),
                                     zw.i32("flags", 0), zw.b("data", b"abc")))
put("zqsd_reply", "srv_error", zframe(10, zw.i32("errno", -102), zw.s("errno_str", "File not found.\x1b[0m")))
put("zqsd_reply", "missing_slot", zframe(12, zw.i32("errno", 0), zw.s("errno_str", ""), zw.i32("len", 3)))
put("zqsd_reply", "bad_magic", b"\x04ZX\x01\x04\x02\x00\x00\x08\x01\x02\x03\x04")
put("zqsd_reply", "short_len", b"\x04ZQ\x01\x04\x02\x00\x00\x02\x01\x02\x03\x04")
put("zqsd_reply", "short_body", b"\x04ZQ\x02\x04\x02\x00\x00\x40\x01\x02\x03\x04")
put("zqsd_reply", "wrong_cmd", zframe(4, zw.i32("errno", 0), zw.s("errno_str", ""))[:4] + b"\x05"
    + zframe(4, zw.i32("errno", 0), zw.s("errno_str", ""))[5:])

# Read replies long enough for the data value to go to a read target: last
# and padded, cut in the middle, behind a malformed entry (the len entry
# claims a 3-byte value), not last.
_big = bytes((i * 7 + 3) & 0xFF for i in range(601))
_read = [zw.i32("errno", 0), zw.s("errno_str", ""), zw.i32("len", len(_big)), zw.i32("flags", 0)]
put("zqsd_reply", "read_target", zframe(12, *_read, zw.b("data", _big)))
put("zqsd_reply", "read_target_cut", zframe(12, *_read, zw.b("data", _big))[:-300])
_bad = zframe(12, *_read, zw.b("data", _big))
put("zqsd_reply", "read_target_bad_front", _bad[:48] + b"\x0f" + _bad[49:])
put("zqsd_reply", "read_target_not_last", zframe(12, *_read[:3], zw.b("data", _big), zw.i32("flags", 0)))
put("zqsd_reply", "read_target_two_data", zframe(12, *_read, zw.b("data", _big[:300]), zw.b("data", _big)))

# zqsd write requests as the benchmark server splits them: the first byte
# is the size of the first part in words, the rest the message's entries.
WRITE_HEAD = zw.i64("fd", 0x100000003) + zw.i32("flags", 0) + zw.i32("len", 1000) + zw.i64("offset", 0)
put("zqsd_write_head", "pwrite", b"\x40" + WRITE_HEAD + zw.b("data", b"x" * 1000))
put("zqsd_write_head", "odd_value", b"\x40" + WRITE_HEAD + zw.b("data", b"x" * 999))
put("zqsd_write_head", "part_ends_in_name", b"\x11" + WRITE_HEAD + zw.b("data", b"x" * 1000))
put("zqsd_write_head", "data_not_last", b"\x40" + zw.b("data", b"x" * 1000) + WRITE_HEAD)
put("zqsd_write_head", "data_twice", b"\x40" + zw.b("data", b"y") + WRITE_HEAD + zw.b("data", b"x" * 1000))
put("zqsd_write_head", "claims_past_end", b"\x40" + WRITE_HEAD
    + struct.pack(">I", zw.EXTENDED | (zw.BINARY << 24) | 2012) + zw.name_area(b"data") + b"x" * 1000)

# A reply whose attributes were addressed past their 4-byte head word.
fixed("blobmsg", "attribute_bytes_past_head_word",
      base64.b64decode("hgAAEAAFZXJybm8A////moQAACAACWVycm5vX3N0cgBGaWxlIG5vdCBmb3VuZC4A"))

SMIF_NAMES = {
    "case_metadata": "/img/case.e01?examiner=Jane%20Roe&case_number=C-42&evidence_number=E7&ewf_notes=n&pack_level=2",
    "bad_level": "case.E01?pack_level=3",
    "empty_level": "case.e01?pack_level=&description=",
    "split_raw": "file:///img/disk.000?username=u&password=p",
    "vhdx": "disk.VHDX?read-timeout=20&debug=1",
    "long_value": "x.e01?notes=" + "a" * 1100 + "&examiner=" + "%41" * 400,
    "case_controls": "x.E01?examiner=a%09b&case_number=C-42&description=a%0D%0Ab&ewf_notes=%1B[2J",
    "case_utf8": "x.E01?examiner=M%C3%BCller%20%F0%9F%98%80&evidence_number=%C2%9B&case_number=%FF",
    "case_longest": "x.E01?ewf_notes=" + "n" * 511 + "&examiner=" + "e" * 512,
}
for name, text in SMIF_NAMES.items():
    put("smif", name, text)
# zqsd client reply decoders: first byte 0 info text, 1 and 2 listing lines
# (10 and 19 fields), 3 status entries.
put("zqsd_dec", "info", b"\0ver=[1.8.5]\nplat=[linux]\nlog_file=[/var/log/[x]/z.log]\nbit=[64\n")
put("zqsd_dec", "line_short", b"\1" + b"1\t33188\t0\t0\t12\t1\t2\t3\tname\tpath/name")
put("zqsd_dec", "line_long", b"\2" + b"\t".join(b"%d" % v for v in
    [1, 33188, 0, 0, 12, 1, 2, 3, 4, 5, 6, 1, 2049, 0, 99, 4096, 8]) + b"\tn\tp\tq")
put("zqsd_dec", "line_overflow", b"\1" + b"4294967296\t1\t0\t0\t1\t1\t1\t1\ta\tb")
put("zqsd_dec", "status_short", b"\3" + zw.i32("errno", 0) + zw.s("errno_str", "") + b"".join(
    zw.i32(n, 1) for n in ("type", "attrib_mode", "uid", "gid")) + b"".join(
    zw.i64(n, 2) for n in ("len", "time_access", "time_write", "time_create")))
put("zqsd_dec", "ctl_values", b"\4" + b"\t".join(b"%d" % v for v in
    [2049, 1234567, 33188, 1, 0, 0, 0, 12345, 4096, 32, 1700000000123456789]) + b"\n")
put("zqsd_dec", "ctl_values_neg_overflow", b"\4" + b"-9223372036854775808\t18446744073709551616\t1")
put("zqsd_dec", "ctl_hex", b"\5" + b"0x7fffFFFF\r\n")
# Names holding control characters, which the decoder leaves out: a\x01b
# reads as "ab", in both forms; a DEL and a C1 CSI (C2 9B) as well.
fixed("zqsd_dec", "name_with_control_character", b"\1" + b"1\t33188\t0\t0\t12\t1\t2\t3\ta\x01b\tp")
fixed("zqsd_dec", "long_name_with_controls", b"\2" + b"\t".join(b"%d" % v for v in
      [1, 33188, 0, 0, 12, 1, 2, 3, 4, 5, 6, 1, 2049, 0, 99, 4096, 8]) + b"\t\x1b[2Ja\x7fb\xc2\x9bc\tp")

# Syslog settings: "facility.priority" name, a line break, the target URL.
for n, (name, url) in {
    "udp_err": ("user.err", "udp://127.0.0.1:514"),
    "tcp_local7": ("local7.debug", "tcp://logs.example:601"),
    "bad_facility_password": ("bogus.info", "udp://u:Secr3tPassword@h"),
    "bad_prio_bad_url": ("user.9", "udp://[::1"),
    "number_only": ("152", ""),
    "caps": ("AUTH.Warning", "udp://h"),
}.items():
    put("syslog", n, name + "\n" + url)

# VHD images (published layout: big-endian footer of 512 bytes whose checksum
# is the one's complement of its byte sum, kept at the end and, for a
# dynamic disk, copied at the start; the dynamic header "cxsparse" with the
# table's offset at 16, its entries at 28 and the block size at 32; a table
# of 32-bit sector numbers, each block a sector bitmap before its data).
def _vhd_sum(b, at):
    b[at + 64:at + 68] = bytes(4)
    b[at + 64:at + 68] = struct.pack(">I", ~sum(b[at:at + 512]) & 0xffffffff)


def vhd_image(entries=(4, 13), bs=4096, size=8192, dyn=True, orig=None, cut=None, flip=None, claimed=None,
              version=0x10000, hdr_version=0x10000):
    """claimed: the size both footer fields give, when not the disk's."""
    said = size if claimed is None else claimed
    foot = bytearray(struct.pack(">8sIIQI4sI4sQQIII", b"conectix", 2, version, 512 if dyn else 0xffffffffffffffff,
                                 0, b"qem2", 0x50003, b"Wi2k", said if orig is None else orig, said, 0,
                                 3 if dyn else 2, 0).ljust(512, b"\0"))
    _vhd_sum(foot, 0)
    if not dyn:
        body = bytearray(bytes(range(256)) * (size // 256) + bytes(foot))
    else:
        hdr = bytearray(struct.pack(">8sQQIIII", b"cxsparse", 0xffffffffffffffff, 1536, hdr_version, len(entries), bs, 0)
                        .ljust(1024, b"\0"))
        hdr[36:40] = struct.pack(">I", ~sum(hdr) & 0xffffffff)
        table = b"".join(struct.pack(">I", e) for e in entries).ljust(512, b"\xff")
        block = b"\xff" * 512 + bytes(range(256)) * 16
        body = bytearray(bytes(foot) + bytes(hdr) + table + block * 2 + bytes(foot))
    if flip is not None:
        body[flip] ^= 0x55
    return bytes(body[:cut] if cut else body)


put("vhdi", "dynamic", vhd_image())
put("vhdi", "fixed", vhd_image(dyn=False))
put("vhdi", "block_size_2g", vhd_image(bs=0x80000000))
put("vhdi", "block_size_3k", vhd_image(bs=3072))
put("vhdi", "entry_past_end", vhd_image(entries=(4, 0x7fffff00)))
put("vhdi", "entry_on_header", vhd_image(entries=(0, 13)))
put("vhdi", "table_too_short", vhd_image(entries=(4,)))
put("vhdi", "original_size_differs", vhd_image(orig=4096))
put("vhdi", "end_footer_flipped", vhd_image(flip=-512 + 45))
put("vhdi", "copy_flipped", vhd_image(flip=40))
put("vhdi", "fixed_footer_flipped", vhd_image(dyn=False, flip=-512 + 45))
put("vhdi", "cut_in_block", vhd_image(cut=4000))
put("vhdi", "dynamic_claims_0", vhd_image(claimed=0))
put("vhdi", "fixed_claims_0", vhd_image(dyn=False, claimed=0))
put("vhdi", "fixed_claims_2p60", vhd_image(dyn=False, claimed=1 << 60))
put("vhdi", "block_moved_a_sector", vhd_image(entries=(5, 13)))
put("vhdi", "footer_version", vhd_image(version=0x10001))
put("vhdi", "header_version", vhd_image(hdr_version=0x20000))
put("vhdi", "cut_to_footer_copy", vhd_image(cut=1024))


# VHDX images (published layout, little-endian: "vhdxfile", headers "head"
# at 64 and 128 KiB with their log's length at 68 and offset at 72, the
# region table "regi" at 192 KiB naming the block table and the metadata by
# GUID, the metadata table "metadata" with the block size and flags, the
# disk size and the logical sector size; table entries hold a state in
# their low 3 bits and the offset in MiB above bit 20). Here the regions sit
# right after the region table, smaller than a real writer makes them, and
# the CRC-32C fields stay 0: the driver's checks leave those to the
# library.
_VHDX_BAT = bytes.fromhex("6677c22d23f600429d64115e9bfd4a08")
_VHDX_META = bytes.fromhex("06a27c8b90479a4bb8fe575f050f886e")
_VHDX_ITEMS = [bytes.fromhex("3767a1ca36fa434db3b633f0aa44e76b"), bytes.fromhex("2442a52f1bcd7648b2115dbed83bf4b8"),
               bytes.fromhex("1dbf41816fa90947ba47f233a8faab5f"), bytes.fromhex("ab12cabee6b2234593efc309e000c746"),
               bytes.fromhex("c748a3cd5d4471449cc9e9885251c556")]


def vhdx_image(states=((1 << 20) | 6,), size=4096, data=False, log=(0, 0), flip=None):
    b = bytearray(b"vhdxfile".ljust(0x40000, b"\0"))
    for seq, at in ((1, 0x10000), (2, 0x20000)):
        b[at:at + 80] = struct.pack("<4sIQ48xHHIQ", b"head", 0, seq, 0, 1, log[1], log[0])
    bat, meta = 0x40000, 0x41000
    b[0x30000:0x30000 + 80] = (struct.pack("<4sIII", b"regi", 0, 2, 0) + _VHDX_BAT + struct.pack("<QII", bat, 4096, 1)
                               + _VHDX_META + struct.pack("<QII", meta, 4096, 1))
    b += b"".join(struct.pack("<Q", s) for s in states).ljust(4096, b"\0")
    items = [(_VHDX_ITEMS[0], struct.pack("<II", 1 << 20, 0)), (_VHDX_ITEMS[1], struct.pack("<Q", size)),
             (_VHDX_ITEMS[2], struct.pack("<I", 512)), (_VHDX_ITEMS[3], bytes(range(16))),
             (_VHDX_ITEMS[4], struct.pack("<I", 4096))]
    m = bytearray(struct.pack("<8sHH20x", b"metadata", 0, len(items)).ljust(4096, b"\0"))
    for i, (guid, value) in enumerate(items):
        m[32 + 32 * i:64 + 32 * i] = guid + struct.pack("<IIII", 512 + 16 * i, len(value), 0, 0)
        m[512 + 16 * i:512 + 16 * i + len(value)] = value
    b += m
    if data:
        b = b.ljust(1 << 20, b"\0") + bytes(range(256)) * 16
    if flip is not None:
        b[flip] ^= 0x55
    return bytes(b)


put("vhdi", "vhdx", vhdx_image(data=True))
put("vhdi", "vhdx_entry_on_header", vhdx_image(states=(6,)))
put("vhdi", "vhdx_entry_on_log", vhdx_image(states=((1 << 20) | 6,), log=(1 << 20, 1 << 20)))
put("vhdi", "vhdx_entry_past_end", vhdx_image(states=((8 << 20) | 6,)))
put("vhdi", "vhdx_state_4", vhdx_image(states=((1 << 20) | 4,)))
put("vhdi", "vhdx_partly_present", vhdx_image(states=((1 << 20) | 7,)))
put("vhdi", "vhdx_table_too_short", vhdx_image(size=1 << 40))
put("vhdi", "vhdx_first_header_damaged", vhdx_image(flip=0x10000))
put("vhdi", "vhdx_second_header_damaged", vhdx_image(flip=0x20000))
put("vhdi", "vhdx_region_table_damaged", vhdx_image(flip=0x30000))
put("vhdi", "vhdx_no_disk_id", vhdx_image(flip=0x41000 + 32 + 3 * 32))


# EWF segments (published layout: the file header "EVF" 09 0d 0a ff 00, a
# byte 1, the segment number, two bytes 0; then sections, each a descriptor
# of its type, the offset of the next section and its size, 40 bytes of
# padding and the Adler-32 of the 72 bytes before it; a "table" section's
# data starts with its count of entries; "done" ends the last segment and
# "next" the others).
def ewf_section_data(t):
    """What libewf checks of a section as it opens an image: deflated text
    in header sections, an Adler-32 after the volume and the table header."""
    if t.startswith(b"header"):
        return zlib.compress(b"1\nmain\nc\tn\ncase\t1\n\n")
    if t in (b"volume", b"data"):
        v = struct.pack("<IIII", 1, 2, 64, 512).ljust(1048, b"\0")
        return v + struct.pack("<I", zlib.adler32(v))
    if t.startswith(b"table"):
        h = struct.pack("<I", 2).ljust(20, b"\0")
        return h + struct.pack("<I", zlib.adler32(h)) + bytes(8) + bytes(4)
    return b"z" * 100


def ewf_segment(types=(b"header", b"volume", b"sectors", b"table", b"table2", b"done"), sig=b"EVF", cut=None,
                flip=None, back=None):
    b = bytearray(sig + b"\x09\x0d\x0a\xff\x00\x01\x01\x00\x00\x00")
    for t in types:
        data = ewf_section_data(t)
        at = len(b)
        nxt = at if t in (b"done", b"next") else at + 76 + len(data)
        if back is not None and t == back:
            nxt = 13
        d = t.ljust(16, b"\0") + struct.pack("<QQ", nxt, 76 + len(data)) + bytes(40)
        b += d + struct.pack("<I", zlib.adler32(d)) + (b"" if t in (b"done", b"next") else data)
    if flip is not None:
        b[flip] ^= 0x55
    return bytes(b[:cut] if cut else b)


def ewf_at(types, kind):
    """The offset of the first section of this type in ewf_segment(types)."""
    at = 13
    for t in types:
        if t == kind:
            return at
        at += 76 + (0 if t in (b"done", b"next") else len(ewf_section_data(t)))
    raise ValueError(kind)


EWF = (b"header", b"volume", b"sectors", b"table", b"table2", b"done")
put("ewfwalk", "whole", ewf_segment())
put("ewfwalk", "next_segment", ewf_segment(types=(b"header", b"sectors", b"table", b"next")))
put("ewfwalk", "first_descriptor_flipped", ewf_segment(flip=16))
put("ewfwalk", "cut_32", ewf_segment(cut=32))
put("ewfwalk", "cut_in_table", ewf_segment(cut=ewf_at(EWF, b"table") + 80))
put("ewfwalk", "points_back", ewf_segment(back=b"volume"))
put("ewfwalk", "logical", ewf_segment(sig=b"LVF"))
put("ewfwalk", "ewf2", b"EVF2\x0d\x0a\x81\x00" + bytes(100))
put("ewfwalk", "header_text_damaged", ewf_segment(flip=ewf_at(EWF, b"header") + 80))
put("ewfwalk", "volume_sum_fails", ewf_segment(flip=ewf_at(EWF, b"volume") + 90))
put("ewfwalk", "table2_header_sum_fails", ewf_segment(flip=ewf_at(EWF, b"table2") + 78))
put("ewfwalk", "no_volume", ewf_segment(types=(b"header", b"xolume", b"sectors", b"table", b"xata", b"done")))


# Command programs for the mutating zqsd peer: the session byte (server
# version and packer), then steps of an operation byte and the peer's reply
# program. Bytes of 5 make each reply the plausible one (a success with
# small values), so every operation's decoder starts from a valid reply.
for session in (0, 2, 8):
    for op in range(35):
        put("zqsd_cmds", "s%d_op%02d" % (session, op), bytes([session, op]) + b"\5" * 400)
# Command 28's long status form with st_nlink an int64 of 5 bytes (session
# 1.8.5, operation 1, a plausible reply but for that entry): once read
# through a slot the second parse never filled.
fixed("zqsd_cmds", "stat2_long_entry_of_5_bytes",
      bytes([0, 1, 5]) + b"\5" * 43 + b"\5" * 13 + bytes([2, 5, 0, 0, 0, 0, 4]) + b"\5" * 5)


# QCOW images of 512-byte clusters (published layout: big-endian header, L1
# and L2 tables of 64-bit entries; version 2 compressed entries hold the
# offset in their low 62 - (cluster_bits - 8) bits and the count of further
# 512-byte sectors above it).
def qcow2_image(entries, extra=b"", version=2, features=0, cut=None):
    c = 512
    l1_at, l2_at, data_at = c, 2 * c, 3 * c
    # The refcount table (one cluster, no blocks) follows the data: qemu-img
    # opens no image without one.
    body = bytes(range(256)) * 4 + extra
    rt_at = data_at + -(-len(body) // c) * c
    head = struct.pack(">4sIQIIQIIQQIIQ", b"QFI\xfb", version, 0, 0, 9, 4 * c, 0, 1, l1_at, rt_at, 1, 0, 0)
    if version == 3:
        head += struct.pack(">QQQII", features, 0, 0, 4, 104)
    l2 = b"".join(struct.pack(">Q", e) for e in entries).ljust(c, b"\0")
    body = head.ljust(c, b"\0") + struct.pack(">Q", l2_at).ljust(c, b"\0") + l2 + body.ljust(rt_at - data_at, b"\0")
    body += bytes(c)
    return body[:cut] if cut else body


_packed = zlib.compressobj(9, zlib.DEFLATED, -12)
_packed = _packed.compress(b"q" * 512) + _packed.flush()
_deflated = (1 << 62) | 6 * 512
put("qcow", "whole", qcow2_image([3 * 512 | 1 << 63, 4 * 512 | 1 << 63, 0, 1]))
put("qcow", "cut_in_cluster", qcow2_image([3 * 512, 4 * 512], cut=4 * 512 + 100))
put("qcow", "past_end", qcow2_image([3 * 512, 1 << 40]))
put("qcow", "low_bits_set", qcow2_image([3 * 512 + 8, 0]))
put("qcow", "deflated", qcow2_image([3 * 512, _deflated], extra=b"\0" * 512 + _packed))
put("qcow", "deflated_damaged", qcow2_image([3 * 512, _deflated], extra=b"\0" * 512 + b"\xff" + _packed[1:]))
put("qcow", "v3_subclusters", qcow2_image([3 * 512], version=3, features=1 << 4))
put("qcow", "v3", qcow2_image([3 * 512, 0, 4 * 512], version=3))
# Version 1: size at 24, cluster and L2 bits at 32 and 33, L1 at 40; a
# compressed entry holds its size above bit 63 - cluster_bits.
put("qcow", "v1", struct.pack(">4sIQIIQBBHIQ", b"QFI\xfb", 1, 0, 0, 0, 4 * 512, 9, 6, 0, 0, 512).ljust(512, b"\0")
    + struct.pack(">Q", 1024).ljust(512, b"\0")
    + (struct.pack(">QQ", 1536, (1 << 63) | (len(_packed) << 54) | 2048)).ljust(512, b"\0")
    + b"v" * 512 + _packed)


# QCOW headers that qemu-img refuses or reads otherwise than libqcow: each
# field patched into the small images above (offset, struct format, values).
def qcow_patched(img, *fields):
    b = bytearray(img)
    for off, fmt, *values in fields:
        struct.pack_into(fmt, b, off, *values)
    return bytes(b)


_q2 = qcow2_image([3 * 512, 4 * 512])
_q3 = qcow2_image([3 * 512, 4 * 512], version=3)
for name, img in {
    "crypt_aes": qcow_patched(_q2, (32, ">I", 1)),
    "crypt_luks_v3": qcow_patched(_q3, (32, ">I", 2)),
    "crypt_flipped_byte": qcow_patched(_q2, (32, ">I", 0x55000000)),
    "backing_file": qcow_patched(_q2, (8, ">QI", 448, 8), (448, "8s", b"base.img")),
    "backing_offset_past_cluster": qcow_patched(_q2, (8, ">QI", 4096, 8)),
    "backing_name_too_long": qcow_patched(_q2, (8, ">QI", 448, 2000)),
    "extension_too_large": qcow_patched(_q2, (72, ">II", 0x6803F857, 0xFFFF)),
    "backing_format_too_long": qcow_patched(_q2, (72, ">II", 0xE2792ACA, 40)),
    "crypto_extension_unencrypted": qcow_patched(_q3, (104, ">II", 0x0537BE77, 16)),
    "l1_offset_misaligned": qcow_patched(_q2, (40, ">Q", 520)),
    "l1_too_large": qcow_patched(_q2, (36, ">I", (1 << 22) + 1)),
    "refcount_table_misaligned": qcow_patched(_q2, (48, ">QI", 100, 1)),
    "refcount_table_none": qcow_patched(_q2, (48, ">QI", 0, 0)),
    "refcount_table_too_large": qcow_patched(_q2, (48, ">QI", 512, (8 << 20) // 512 + 1)),
    "snapshots_too_many": qcow_patched(_q2, (60, ">IQ", 65537, 1024)),
    "snapshots_misaligned": qcow_patched(_q2, (60, ">IQ", 1, 1000)),
    "snapshot_extra_too_large": qcow_patched(_q2 + bytes(512), (60, ">IQ", 1, len(_q2)), (len(_q2) + 36, ">I", 4096)),
    "snapshot_whole": qcow_patched(_q2 + bytes(512), (60, ">IQ", 1, len(_q2)), (len(_q2), ">QIHH", 512, 1, 1, 1),
                                   (len(_q2) + 40, "2s", b"1a")),
    "v3_external_data": qcow_patched(_q3, (72, ">Q", 1 << 2)),
    "v3_data_raw_without_file": qcow_patched(_q3, (88, ">Q", 1 << 1)),
    "v3_refcount_order_7": qcow_patched(_q3, (96, ">I", 7)),
    "v3_unknown_compression": qcow_patched(_q3, (100, ">I", 112), (104, "B", 2)),
    "v3_compression_bit_without_type": qcow_patched(_q3, (72, ">Q", 1 << 3)),
    "v3_header_too_short": qcow_patched(_q3, (100, ">I", 96)),
    "data_on_l1_table": qcow2_image([512, 4 * 512]),
    "l2_on_refcount_table": qcow_patched(_q2, (512, ">Q", 5 * 512)),
    "size_inside_a_sector": qcow_patched(_q2, (24, ">Q", 4 * 512 - 100)),
    # Table entries with reserved bits set, which the library took for part
    # of the offset; a compressed entry without one; version 3 zero flags.
    "l2_reserved_low_bits": qcow2_image([3 * 512, 4 * 512 | 0x1fe]),
    "l2_reserved_high_bits": qcow2_image([3 * 512 | 1 << 56, 4 * 512]),
    "l1_reserved_bits": qcow_patched(_q2, (512, ">Q", 2 * 512 | 2)),
    "compressed_without_offset": qcow2_image([1 << 62, 4 * 512]),
    "compressed_marked_copied": qcow2_image([3 * 512, _deflated | 1 << 63], extra=b"\0" * 512 + _packed),
    "v3_zero_flags": qcow2_image([3 * 512 | 1, 1, 4 * 512], version=3),
    "v3_zero_flag_reserved_bits": qcow2_image([3 * 512 | 0x55, 4 * 512], version=3),
    # What the library does not open.
    "v3_zstd": qcow_patched(qcow2_image([3 * 512], version=3, features=1 << 3), (100, ">I", 112), (104, "B", 1)),
    "v3_marked_corrupt": qcow_patched(_q3, (72, ">Q", 1 << 1)),
    "v3_compatible_unknown": qcow_patched(_q3, (80, ">Q", 1 << 5)),
    "v3_header_length_136": qcow_patched(_q3, (100, ">I", 136)),
}.items():
    put("qcow", name, img)
put("qcow", "v1_cut_300", (struct.pack(">4sIQIIQBBHIQ", b"QFI\xfb", 1, 0, 0, 0, 2048, 9, 6, 0, 0, 48)
                           + struct.pack(">Q", 1024)).ljust(300, b"\0"))
# Version 1 with an L1 entry of all ones: the empty cache's mark of no L2
# table held, taken as a hit on a table never read.
fixed("qcow", "v1_l1_entry_all_ones",
      (struct.pack(">4sIQIIQBBHIQ", b"QFI\xfb", 1, 0, 0, 0, 2048, 9, 6, 0, 0, 512).ljust(512, b"\0")
       + b"\xff" * 8).ljust(1024, b"\0"))


# VMDK files in one piece (published layout: a little-endian sparse header,
# the descriptor text, a grain directory and tables of 32-bit sector
# numbers, then grains), as libvmdk and qemu-img read monolithicSparse and
# streamOptimized images; the fuzz target names the file disk.vmdk.
def vmdk_sparse(capacity=64, grain=8, entries=512, stream=False, version=1, extent=None, lines=b"",
                footer=False, cut=None):
    gd, gt, overhead = 3, 4, 8
    flags, packing = (0x30001, 1) if stream else (3, 0)
    h = bytearray(512)
    struct.pack_into("<4sIIQQQQIQQQ", h, 0, b"KDMV", version, flags, capacity, grain, 1, 2, entries, 0,
                     gd, overhead)
    h[73:77] = b"\n \r\n"
    struct.pack_into("<H", h, 77, packing)
    desc = (b"# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n" + lines
            + b'createType="%s"\n\n# Extent description\n' % (b"streamOptimized" if stream else b"monolithicSparse")
            + (extent if extent is not None else b'RW %d SPARSE "disk.vmdk"\n' % capacity))
    table = struct.pack("<I", overhead).ljust(4 * 512, b"\0")
    if stream:
        z = zlib.compress(b"g" * grain * 512)
        data = (struct.pack("<QI", 0, len(z)) + z).ljust(-(-(12 + len(z)) // 512) * 512, b"\0")
    else:
        data = b"g" * grain * 512
    first = bytearray(h)
    if footer:
        struct.pack_into("<Q", first, 56, (1 << 64) - 1)
    body = (bytes(first) + desc.ljust(1024, b"\0") + struct.pack("<I", gt).ljust(512, b"\0") + table + data)
    if footer:
        body += struct.pack("<QII", 0, 0, 3).ljust(512, b"\0") + bytes(h) + bytes(512)
    return body[:cut] if cut else body


for name, img in {
    "sparse_whole": vmdk_sparse(),
    "stream_whole": vmdk_sparse(stream=True, version=3),
    "stream_footer": vmdk_sparse(stream=True, version=3, footer=True),
    "footer_missing": vmdk_sparse(stream=True, version=3, footer=True, cut=-512),
    "grain_of_1g_sectors": qcow_patched(vmdk_sparse(), (20, "<Q", 1 << 30)),
    "grain_byte_flipped": qcow_patched(vmdk_sparse(stream=True, version=3), (24, "<B", 0x55)),
    "grain_not_power_of_two": vmdk_sparse(grain=3),
    "tables_of_1024_entries": vmdk_sparse(entries=1024),
    "version_4": vmdk_sparse(version=4),
    "capacity_differs": vmdk_sparse(extent=b'RW 128 SPARSE "disk.vmdk"\n'),
    "two_extents": vmdk_sparse(extent=b'RW 32 SPARSE "disk.vmdk"\nRW 32 SPARSE "disk.vmdk"\n'),
    "named_other_file": vmdk_sparse(extent=b'RW 64 SPARSE "original.vmdk"\n'),
    "named_in_directory": vmdk_sparse(extent=b'RW 64 SPARSE "../disk.vmdk"\n'),
    "parent": vmdk_sparse(lines=b'parentFileNameHint="base.vmdk"\n'),
    "compression_flag_disagrees": qcow_patched(vmdk_sparse(), (8, "<I", 0x10003)),
    "cut_before_grains": vmdk_sparse(cut=7 * 512),
}.items():
    put("vmdk_sparse", name, img)


# ---- values a reader would take and that mean nothing, and query items
# that go to a server as typed.
put("url", "typed_query_items", "http://h/f?a=1&V=&&T=%2&a=1&")
put("curl", "empty_items", "http://h/f?a=1&V=&&T=%2&read_timeout=5&&x&proxy=p&")
put("opt", "usage_ranges", "bs_count=4096\nbs_count=4097\nbs_count=-5\ndiff_max_count=8192\ndiff_max_count=0\n"
    "diff_max_count=8193\ndiff_max_count=-5\n")
for name, text in {
    "meaningless_numbers": "x.img?sector_size=-5&connect_timeout=-1&read_timeout=-15&debug=-1&pack_level=-1",
    "sector_sizes": "x.img?sector_size= 5&&sector_size=5",
    "pack_level_on_a_file": "x.bin?pack_level=3&wcache_read=-1",
    "pack_level_on_images": "x.vmdk?pack_level=9&write_timeout=600",
}.items():
    put("name_keys", name, text)

# ---- keys after a query item without '=', and sector counts that reach
# no offset.
put("url", "key_after_bare_item", "http://u:pw@h/f?download&&password=Secr3tPw99&proxy_url=aHR0cDovL3A6MQ,,")
put("curl", "key_after_bare_item", "http://h/f?dl&read_timeout=30&x&debug=1&b=")
for name, text in {
    "sector_off_edges": "x.img?sector_off=-1&sector_off=18014398509481984&sector_off=-0",
    "key_after_bare_item": "https://h/f?download&sector_off=-8&vol_idx=1",
}.items():
    put("name_keys", name, text)

# ---- passwords that hold an '@' with a '\\' after it, and encoded
# separators: urlsplit reads the password whole as typed, where a reader of
# names ends the authority at the '\\' or the decoded '/'. The planted '`'
# stands for the password's bytes.
PASSWORD_FORMS = {
    "at_then_backslash": "http://u:AB@CD\\x@h/",
    "at_then_backslash_marked": "http://u:A`@C`\\`@h/",
    "encoded_at_then_backslash": "http://u:AB%40CD\\x@h/",
    "encoded_at_then_backslash_marked": "http://u:A`%40C`\\`@h/",
    "encoded_separators": "rel/http://u:PA1%40PB2%3APC3%2Fz@h/c.cache",
    "encoded_separators_marked": "rel/http://u:P`1%40P`2%3AP`3%2F`@h/c.cache",
}
for name, text in PASSWORD_FORMS.items():
    put("url", name, text)
    put("url", "value_" + name, "s.bin?wcache=" + text)
    put("name_keys", name, "s.bin?examiner=" + text)
    put("name_keys", "cache_" + name, "s.bin?wcache=" + text)
put("opt", "password_forms", "".join("count=%s\nif=s.bin?wcache=%s\n" % (t, t) for t in PASSWORD_FORMS.values()))

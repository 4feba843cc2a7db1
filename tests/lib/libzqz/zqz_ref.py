"""Independent reader and writer of zqz images, written from the format.

decode IMG OUT          unpack every record up to the header's length to OUT;
                        prints "records N table T"
walk IMG OUT            unpack every complete record (head and tail words
                        agree) whatever the header's length says, as a reader
                        of an image whose writer was killed must; prints
                        "records N side S" (S: side-file entries, each checked
                        against the record it names; -1 without a side file)
encode IN IMG ORDER BLOCK GRANULE PACK FINISH [ACCEL]
                        ORDER "be" ("ZQZ0") or "le" ("ZQZ1"); PACK 0 none, 1 lz4;
                        FINISH "table" (offset-table record), "side" (IMG_off
                        side file) or "none"; ACCEL the lz4 acceleration
                        (default 1)
"""
import os
import struct
import sys

import lz4.block

HEAD = "4sHHIIIIqIIq16s"


def head_of(data):
    order = {b"ZQZ0": ">", b"ZQZ1": "<"}[data[:4]]
    f = struct.unpack(order + HEAD, data[:64])
    return order, {"pack": f[3], "block": f[4], "length": f[7], "granule": f[8] or 0x8000000,
                   "table": f[10], "guid": f[11]}


def records(data, order, h, length):
    """(logical offset, file offset, plain bytes) of each record in order; with
    length None, every complete record up to the end of the file."""
    block, pos, off = h["block"], 64, 0
    while length is None or off < length:
        if length is None and pos + 8 > len(data):
            return
        (zlen,) = struct.unpack(order + "I", data[pos:pos + 4])
        if zlen & 0x80000000 and length is None:
            return
        assert not zlen & 0x80000000, "table before the end of the data"
        assert 0 < zlen <= 2 * block, "bad record length %d" % zlen
        size = 8 + (zlen + 3) // 4 * 4
        tail = data[pos + size - 4:pos + size]
        if length is None and (len(tail) < 4 or struct.unpack(order + "I", tail)[0] != zlen):
            return
        assert struct.unpack(order + "I", tail)[0] == zlen, "tail != head %d" % zlen
        z = data[pos + 4:pos + 4 + zlen]
        plain = lz4.block.decompress(z, uncompressed_size=block) if h["pack"] == 1 else z
        if length is not None:
            plain = plain[:length - off]
        yield off, pos, plain
        off += block
        pos += size


def packed_of(img):
    """The packed bytes of each record up to the header's length, as they lie
    in the image."""
    data = open(img, "rb").read()
    order, h = head_of(data)
    out = []
    for _, pos, _ in records(data, order, h, h["length"]):
        (zlen,) = struct.unpack(order + "I", data[pos:pos + 4])
        out.append(data[pos + 4:pos + 4 + zlen])
    return out


def entries_of(raw, order):
    return [struct.unpack(order + "Q", raw[k:k + 8])[0] for k in range(0, len(raw) - 7, 8)]


def check_entries(entries, starts, step):
    for k, foff in enumerate(entries):
        assert starts.get((k + 1) * step) == foff, "entry %d: %d" % (k, foff)


def decode(img, out):
    data = open(img, "rb").read()
    order, h = head_of(data)
    step = h["block"] * (h["granule"] // h["block"])
    starts, pos = {}, 64
    with open(out, "wb") as dst:
        for off, pos, plain in records(data, order, h, h["length"]):
            starts[off] = pos
            dst.write(plain)
    end = 64 if not starts else pos + 8 + (struct.unpack(order + "I", data[pos:pos + 4])[0] + 3) // 4 * 4
    entries = []
    if h["table"]:
        assert h["table"] == end, "table offset %d, data ends at %d" % (h["table"], end)
        (head,) = struct.unpack(order + "I", data[end:end + 4])
        n = head & 0x7FFFFFFF
        assert head & 0x80000000 and data[end + 4 + n:] == data[end:end + 4], "table record"
        entries = entries_of(data[end + 4:end + 4 + n], order)
        check_entries(entries, starts, step)
    print("records %d table %d" % (len(starts), len(entries)))


def walk(img, out):
    data = open(img, "rb").read()
    order, h = head_of(data)
    step = h["block"] * (h["granule"] // h["block"])
    starts = {}
    with open(out, "wb") as dst:
        for off, pos, plain in records(data, order, h, None):
            starts[off] = pos
            dst.write(plain)
    side = -1
    if os.path.exists(img + "_off"):
        raw = open(img + "_off", "rb").read()
        assert raw[:16] == h["guid"] and len(raw) % 8 == 0, "side file"
        entries = entries_of(raw[16:], order)
        check_entries(entries, starts, step)
        side = len(entries)
    print("records %d side %d" % (len(starts), side))


def encode(src, img, order_name, block, granule, pack, finish, accel=1):
    order = ">" if order_name == "be" else "<"
    magic = b"ZQZ0" if order_name == "be" else b"ZQZ1"
    raw = open(src, "rb").read()
    guid = os.urandom(16)
    step = block * ((granule or 0x8000000) // block)
    body, entries = bytearray(), []
    for off in range(0, len(raw), block):
        plain = raw[off:off + block]
        z = lz4.block.compress(plain, mode="fast", acceleration=accel, store_size=False) if pack == 1 else plain
        if off and off % step == 0:
            entries.append(64 + len(body))
        body += struct.pack(order + "I", len(z)) + z + b"\0" * (-len(z) % 4) + struct.pack(order + "I", len(z))
    table = 0
    tail = b""
    packed = b"".join(struct.pack(order + "Q", e) for e in entries)
    if finish == "table" and entries:
        table = 64 + len(body)
        word = struct.pack(order + "I", len(packed) | 0x80000000)
        tail = word + packed + word
    if finish == "side":
        open(img + "_off", "wb").write(guid + packed)
    head = struct.pack(order + HEAD, magic, 1, 0, pack, block, 512, 0, len(raw), granule, 0, table, guid)
    open(img, "wb").write(head + bytes(body) + tail)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "walk":
        walk(sys.argv[2], sys.argv[3])
    else:
        encode(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]),
               sys.argv[8], *(int(a) for a in sys.argv[9:10]))

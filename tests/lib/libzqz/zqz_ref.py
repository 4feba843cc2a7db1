"""Independent reader and writer of zqz images, written from the format.

decode IMG OUT          unpack every record to OUT; prints "records N table T"
encode IN IMG ORDER BLOCK GRANULE PACK FINISH
                        ORDER "be" ("ZQZ0") or "le" ("ZQZ1"); PACK 0 none, 1 lz4;
                        FINISH "table" (offset-table record), "side" (IMG_off
                        side file) or "none"
"""
import os
import struct
import sys

import lz4.block

HEAD = "4sHHIIIIqIIq16s"


def decode(img, out):
    data = open(img, "rb").read()
    magic = data[:4]
    order = {b"ZQZ0": ">", b"ZQZ1": "<"}[magic]
    (_, _, _, pack, block, _, _, length, granule, _, table, _) = struct.unpack(order + HEAD, data[:64])
    granule = granule or 0x8000000
    step = block * (granule // block)
    pos, off, starts = 64, 0, {}
    dst = open(out, "wb")
    while off < length:
        (zlen,) = struct.unpack(order + "I", data[pos:pos + 4])
        assert not zlen & 0x80000000, "table before the end of the data"
        assert 0 < zlen <= 2 * block, "bad record length %d" % zlen
        size = 8 + (zlen + 3) // 4 * 4
        (tail,) = struct.unpack(order + "I", data[pos + size - 4:pos + size])
        assert tail == zlen, "tail %d != head %d" % (tail, zlen)
        z = data[pos + 4:pos + 4 + zlen]
        plain = lz4.block.decompress(z, uncompressed_size=block) if pack == 1 else z
        starts[off] = pos
        dst.write(plain[:length - off])
        off += block
        pos += size
    entries = 0
    if table:
        assert table == pos, "table offset %d, data ends at %d" % (table, pos)
        (head,) = struct.unpack(order + "I", data[pos:pos + 4])
        n = head & 0x7FFFFFFF
        assert head & 0x80000000 and data[pos + 4 + n:] == data[pos:pos + 4]
        for k in range(n // 8):
            (foff,) = struct.unpack(order + "Q", data[pos + 4 + 8 * k:pos + 12 + 8 * k])
            assert starts[(k + 1) * step] == foff, "entry %d" % k
        entries = n // 8
    dst.close()
    print("records %d table %d" % (len(starts), entries))


def encode(src, img, order_name, block, granule, pack, finish):
    order = ">" if order_name == "be" else "<"
    magic = b"ZQZ0" if order_name == "be" else b"ZQZ1"
    raw = open(src, "rb").read()
    guid = os.urandom(16)
    step = block * ((granule or 0x8000000) // block)
    body, entries = bytearray(), []
    for off in range(0, len(raw), block):
        plain = raw[off:off + block]
        z = lz4.block.compress(plain, store_size=False) if pack == 1 else plain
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
    else:
        encode(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]),
               sys.argv[8])

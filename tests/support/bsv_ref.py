# An independent decoder of structured records and their UDP packets: RC4,
# CRC-8/SMBUS and the published field layout. Tests prepend it to their code.
import struct
def rc4(key, data):
    s = list(range(256)); j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255; s[i], s[j] = s[j], s[i]
    i = j = 0; out = bytearray()
    for b in data:
        i = (i + 1) & 255; j = (j + s[i]) & 255; s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 255])
    return bytes(out)
def crc8(data):
    c = 0
    for b in data:
        c ^= b
        for _ in range(8):
            c = ((c << 1) ^ 7) & 255 if c & 128 else (c << 1) & 255
    return c
def rec(b):
    sec, usec, pid, tid, level = struct.unpack('>QIIIB', b[:21])
    texts = b[21:].split(b'\0')[:6]
    return [sec, usec, pid, tid, level] + [t.decode() for t in texts]
def packet(p, key=None):
    assert p[:3] == b'bsv'
    if p[3] & 4: p = p[:4] + rc4(key, p[4:])
    assert crc8(p[3:-1]) == p[-1], 'crc'
    total, htype = struct.unpack('>HH', p[4:8])
    assert total == len(p)
    sid, bid, stime, ver, app, os_, arch, typ = struct.unpack('>QQQIHBBH', p[8:42])
    host, _, data = p[42:-1].partition(b'\0')
    return [htype, sid, bid, stime, ver, app, os_, arch, typ, host.decode()] + rec(data)

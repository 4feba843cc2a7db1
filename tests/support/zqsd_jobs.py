"""Server-side jobs of the stand-in zqsd server, computed with python's own
tools over the served file: fills of a range, hashing (streaming digests,
per-block digests with their position-wise sums), byte-value counting and
chained reads and writes. Errors are raised as JobError(verrno, text)."""
import hashlib
import os
import struct

try:
    import xxhash  # python3-xxhash
except ImportError:  # pragma: no cover - the tests that need it say so
    xxhash = None

EOF_VERR = -110


class JobError(Exception):
    def __init__(self, verrno, text):
        super().__init__(text)
        self.verrno = verrno
        self.text = text


def _xxh3():
    if xxhash is None:
        raise JobError(-37, "xxh3 unsupported: python3-xxhash is missing")
    return xxhash.xxh3_128()


# bit, word, factory; canonical order: streaming forms, then per-block forms.
STREAMING = [(0x1, "md5", hashlib.md5), (0x2, "sha1", hashlib.sha1), (0x10, "sha256", hashlib.sha256),
             (0x40, "sha512", hashlib.sha512), (0x100, "sm3", lambda: hashlib.new("sm3")), (0x400, "xxh3", _xxh3)]
PER_BLOCK = [(0x4, "pmd5", hashlib.md5), (0x8, "psha1", hashlib.sha1), (0x20, "psha256", hashlib.sha256),
             (0x80, "psha512", hashlib.sha512), (0x200, "psm3", lambda: hashlib.new("sm3")),
             (0x800, "pxxh3", _xxh3)]
ALL_ALGOS = 0xFFF if xxhash is not None else 0x3FF


def crc8(data, crc=0):
    """CRC-8, polynomial 0x07, MSB first, no final XOR."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def read_blocks(fd, off, length, bs):
    """The blocks of [off, off + length) in pieces of bs; a short block ends
    the range; nothing at all at the first block is the end of the input."""
    done = 0
    while done < length:
        want = min(bs, length - done)
        data = os.pread(fd, want, off + done)
        if not data:
            if done == 0:
                raise JobError(EOF_VERR, "end of data at %d" % (off + done))
            return
        yield data
        done += len(data)
        if len(data) < want:
            return


def find_line(report, word):
    for line in (report or "").split("\n"):
        if line.startswith(word + " "):
            return line[len(word) + 1:]
    return None


class HashJob:
    """The stand-in's streaming state text is the list of ranges hashed so far
    ("off,len,..." in hex): a resumed job hashes them again from the file."""

    def __init__(self, fd, mask, bs, report):
        if mask <= 0 or mask >= 0x1000:
            raise JobError(-37, "flag=0x%x" % mask)
        if bs <= 0:
            raise JobError(-2, "bs=%d" % bs)
        self.fd, self.mask, self.bs, self.max_len = fd, mask, bs, 0
        self.ranges_of = {}
        self.stream = {w: f() for bit, w, f in STREAMING if mask & bit}
        self.sums = {}
        self.plist = {}
        for bit, w, f in PER_BLOCK:
            if mask & bit:
                size = f().digest_size
                saved = find_line(report, w)
                self.sums[w] = [int(x, 16) for x in saved.split(",")] if saved else [0] * size
                if len(self.sums[w]) != size:
                    raise JobError(-2, "%s sum of %d words" % (w, len(self.sums[w])))
                self.plist[w] = []
        for bit, w, f in STREAMING:
            saved = find_line(report, w) if mask & bit else None
            if saved:
                vals = [int(x, 16) for x in saved.split(",") if x]
                for i in range(0, len(vals) - 1, 2):
                    for data in read_blocks(fd, vals[i], vals[i + 1], bs):
                        self.stream[w].update(data)
                self.ranges_of[w] = vals

    def cal(self, off, length):
        if self.max_len == 0:
            self.max_len = self.bs * -(-length // self.bs)
        if length > self.max_len:
            raise JobError(-1, "len=%u > max_len=%u" % (length, self.max_len))
        for w in self.plist:
            self.plist[w] = []
        hashed = 0
        for data in read_blocks(self.fd, off, length, self.bs):
            for h in self.stream.values():
                h.update(data)
            for bit, w, f in PER_BLOCK:
                if w in self.sums:
                    d = f()
                    d.update(data)
                    dig = d.digest()
                    self.plist[w].append(dig.hex())
                    self.sums[w] = [(s + x) & 0xFFFFFFFF for s, x in zip(self.sums[w], dig)]
            hashed += len(data)
        for w in self.stream:
            self.ranges_of.setdefault(w, []).extend([off, hashed])
        return self.report()

    def report(self):
        lines = []
        for bit, w, f in STREAMING:
            if w in self.stream:
                lines.append("%s %s" % (w, ",".join("%x" % v for v in self.ranges_of.get(w, []))))
        for bit, w, f in PER_BLOCK:
            if w in self.sums:
                lines.append("%s %s" % (w, ",".join("%x" % v for v in self.sums[w])))
        return "\n".join(lines)

    def plist_report(self):
        lines = ["%s %s" % (w, "|".join(self.plist[w])) for bit, w, f in PER_BLOCK if w in self.plist]
        for w in self.plist:
            self.plist[w] = []
        return "\n".join(lines)

    def final(self, bit):
        for b, w, f in STREAMING:
            if b & bit and w in self.stream:
                return self.stream[w].copy().digest()
        for b, w, f in PER_BLOCK:
            if b & bit and w in self.sums:
                return bytes(crc8(struct.pack(">I", s)) for s in self.sums[w])
        raise JobError(-2, "algo=0x%x not in the job" % bit)


class CountJob:
    def __init__(self, fd, bs, text):
        self.fd, self.bs = fd, bs if bs > 0 else 0x200000
        parts = (text or "").split(",")
        self.counts = [int(p, 16) for p in parts] if len(parts) == 256 else [0] * 256

    def cal(self, off, length):
        for data in read_blocks(self.fd, off, length, self.bs):
            for v in range(256):
                self.counts[v] += data.count(v)
        return ",".join("%x" % c for c in self.counts)


def fill(fd, value, bufsize, length, off):
    """Writes [off, off + length) with the byte value (0-255) or random bytes
    (256) in pieces of bufsize; returns the bytes written."""
    if bufsize <= 0:
        raise JobError(-2, "bufsize=%d" % bufsize)
    total = 0
    const = bytes([value]) * bufsize if value < 256 else None
    while total < length:
        piece = min(bufsize, length - total)
        data = const[:piece] if const is not None else os.urandom(piece)
        n = os.pwrite(fd, data, off + total)
        total += n
        if n < piece:
            break
    return total


def cpread(fd, req, capacity):
    if len(req) < 8 or (len(req) - 8) % 8:
        raise JobError(-1, "invalid param lbs=%d <8" % (len(req) - 8 if len(req) >= 8 else len(req)))
    (base,) = struct.unpack_from("<Q", req, 0)
    out = b""
    for k in range(8, len(req), 8):
        off, ln = struct.unpack_from("<II", req, k)
        if len(out) + ln + 4 > capacity:
            raise JobError(-1, "Data may be incorrect")
        data = os.pread(fd, ln, base + off)
        out += struct.pack("<I", len(data)) + data
        if len(data) < ln:
            break
    return out


def cpwrite(fd, req, capacity):
    if len(req) < 8:
        raise JobError(-1, "invalid param lbs=%d <8" % len(req))
    (base,) = struct.unpack_from("<Q", req, 0)
    out = b""
    k = 8
    while k < len(req):
        if len(req) - k < 8:
            raise JobError(-1, "invalid param lbs=%d <8" % (len(req) - k))
        off, ln = struct.unpack_from("<II", req, k)
        if k + 8 + ln > len(req):
            raise JobError(-1, "invalid param lbs=%d <8" % (len(req) - k))
        if len(out) + 4 > capacity:
            raise JobError(-1, "Data may be incorrect")
        n = os.pwrite(fd, req[k + 8:k + 8 + ln], base + off)
        out += struct.pack("<I", n)
        k += 8 + ln
        if n < ln:
            break
    return out

"""The zqsd wire format, written from its byte layout for the tests: the
message codec (named, typed, big-endian entries behind one head attribute)
and the frame (the 4-byte frame head 'Z', 'Q', protocol byte, command byte
in front of the message). Independent of the C++ codec it checks."""
import struct

UNSPEC, ARRAY, TABLE, BINARY, STRING, INT64, INT32, INT16, INT8 = range(9)
MSG_ID = 2
EXTENDED = 0x80000000
MAX_RAW = 0xFFFFFF


def pad4(n):
    return (n + 3) & ~3


def attr(aid, payload, named=False):
    """One attribute: head word, payload, zero padding."""
    raw = 4 + len(payload)
    if raw > MAX_RAW:
        raise ValueError("attribute of %d bytes does not fit 24 bits" % raw)
    word = (EXTENDED if named else 0) | ((aid & 0x7F) << 24) | raw
    return struct.pack(">I", word) + payload + b"\0" * (pad4(raw) - raw)


def name_area(name):
    n = len(name)
    area = (n + 6) & ~3
    return struct.pack(">H", n) + name + b"\0" * (area - 2 - n)


def entry(etype, name, value):
    if isinstance(name, str):
        name = name.encode()
    return attr(etype, name_area(name) + value, named=True)


def s(name, text):
    if isinstance(text, str):
        text = text.encode()
    return entry(STRING, name, text + b"\0")


def i8(name, v):
    return entry(INT8, name, struct.pack(">B", v & 0xFF))


def i16(name, v):
    return entry(INT16, name, struct.pack(">H", v & 0xFFFF))


def i32(name, v):
    return entry(INT32, name, struct.pack(">I", v & 0xFFFFFFFF))


def i64(name, v):
    return entry(INT64, name, struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF))


def b(name, data):
    return entry(BINARY, name, bytes(data))


def message(*entries, head_id=MSG_ID):
    return attr(head_id, b"".join(entries))


def frame(proto, cmd, msg):
    return bytes([0x5A, 0x51, proto & 0xFF, cmd & 0xFF]) + msg


class Malformed(ValueError):
    pass


def walk(data):
    """(id, named, payload) of each attribute of a region; refuses what does
    not fit rather than ending quietly, so that a client bug shows."""
    pos = 0
    while pos < len(data):
        if len(data) - pos < 4:
            raise Malformed("%d trailing bytes" % (len(data) - pos))
        (word,) = struct.unpack_from(">I", data, pos)
        raw = word & MAX_RAW
        if raw < 4 or pos + pad4(raw) > len(data):
            raise Malformed("attribute at %d claims %d bytes, %d remain" % (pos, raw, len(data) - pos))
        yield (word >> 24) & 0x7F, bool(word & EXTENDED), data[pos + 4:pos + raw]
        pos += pad4(raw)


def parse_entries(data):
    """[(type, name, value)] of a region of named entries, checked as the
    protocol defines them."""
    out = []
    for etype, named, payload in walk(data):
        if not named:
            raise Malformed("plain attribute among named entries")
        if len(payload) < 2:
            raise Malformed("entry too short for its name length")
        (n,) = struct.unpack_from(">H", payload, 0)
        area = (n + 6) & ~3
        if area > len(payload) or payload[2 + n] != 0:
            raise Malformed("bad name area")
        name = payload[2:2 + n].decode("utf-8", "replace")
        value = payload[area:]
        exact = {INT64: 8, INT32: 4, INT16: 2, INT8: 1}
        if etype > INT8:
            raise Malformed("type %d" % etype)
        if etype in exact and len(value) != exact[etype]:
            raise Malformed("%s: %d bytes for type %d" % (name, len(value), etype))
        if etype == STRING and (not value or value[-1] != 0):
            raise Malformed("%s: string without its NUL" % name)
        out.append((etype, name, value))
    return out


def decode(etype, value):
    """The python value of an entry: ints signed for int64 and int32 as the
    protocol's offsets and errnos are, text for strings, bytes otherwise."""
    if etype == INT64:
        return struct.unpack(">q", value)[0]
    if etype == INT32:
        return struct.unpack(">i", value)[0]
    if etype == INT16:
        return struct.unpack(">H", value)[0]
    if etype == INT8:
        return value[0]
    if etype == STRING:
        return value[:-1].decode("utf-8", "surrogateescape")
    return bytes(value)


def parse_message(msg):
    """{name: value} of a whole message (head attribute first); the first of
    two same-named entries wins, as the client's parser has it."""
    (word,) = struct.unpack_from(">I", msg, 0)
    raw = word & MAX_RAW
    if raw < 4 or raw > len(msg):
        raise Malformed("message head claims %d of %d bytes" % (raw, len(msg)))
    vals = {}
    for etype, name, value in parse_entries(msg[4:pad4(raw)] if pad4(raw) <= len(msg) else msg[4:raw]):
        vals.setdefault(name, decode(etype, value))
    return vals


def recv_exact(sock, n):
    """n bytes, or fewer when the peer closed first."""
    # Received in place: appending part by part copies a 2 MiB block over
    # and over.
    out = bytearray(n)
    view = memoryview(out)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:])
        if not k:
            break
        got += k
    del view
    return bytes(out) if got == n else bytes(out[:got])


def read_frame(sock):
    """(proto, cmd, message) of the next frame, or None when the peer closed."""
    head = recv_exact(sock, 8)
    if len(head) < 8:
        return None
    if head[:2] != b"ZQ":
        raise Malformed("magic %02x %02x" % (head[0], head[1]))
    raw = struct.unpack_from(">I", head, 4)[0] & MAX_RAW
    if raw < 4:
        raise Malformed("message length %d" % raw)
    rest = recv_exact(sock, pad4(raw) - 4)
    if len(rest) < pad4(raw) - 4:
        return None
    return head[2], head[3], head[4:] + rest

"""The stand-in zqsd server's answers to the further control calls of the
client library: each code's argument text is split and checked against the
field layout the client must send, and answered from python's own view of
the served root (os.stat for the eleven values, the listing line of a path)
or with an echo that shows the text as the server read it. Fields arrive
tab-joined; escaped texts use backslash escapes."""
import os
import re

import zqsd_fscmds as fscmds
import zqsd_login_ref as login_ref

# code: (field letters, fewest fields, output, first version); letters as in
# the client: s plain text, e escaped text, z escaped double-NUL list,
# d/I signed decimal, u/U unsigned decimal, x/X hexadecimal.
SRV = {10: ("", 0, "text", None), 12: ("ss", 2, "text", None), 10001: ("s", 1, "values", None),
       10002: ("s", 1, "text", None), 10003: ("s", 1, "text", None), 10004: ("ss", 2, "text", None),
       10005: ("ss", 2, None, None), 10006: ("ex", 2, "dirent", None), 10007: ("ss", 2, "text", None),
       10008: ("ss", 2, "text", None), 10009: ("x", 1, "hex", None), 10101: ("s", 1, "text", None),
       10111: ("s", 1, "text", "1.6.7"), 10112: ("", 0, None, None), 10120: ("exdeeeee", 8, None, "1.8.5"),
       10121: ("", 0, None, None), 10122: ("s", 1, None, None), 10123: ("", 0, "text", None),
       10130: ("dddxxxx", 7, None, None), 10131: ("", 0, None, None), 10132: ("s", 1, "text", None)}
for _c in (10133, 10134, 10135, 10136, 10138, 10140, 10141):
    SRV[_c] = ("ee", 1, None, None)

FILE = {10016: ("ssu", 3), 10021: ("suU", 3), 10029: ("sUUUuuu", 7), 10030: ("sUUUuuu", 7), 10035: ("sI", 2),
        10036: ("sd", 2), 10037: ("sd", 2), 10038: ("edxxXXXuu", 9), 10039: ("dxxXXXuu", 8),
        10040: ("ssdxxXXXuu", 10), 10041: ("zsdxxXXXuu", 10), 10102: ("u", 1), 10103: ("uu", 2),
        10104: ("u", 1), 10200: ("", 0), 10101: ("su", 2)}
for _c in (10013, 10014, 10015, 10042):
    FILE[_c] = ("s", 1)
for _c in (10018, 10019, 10020, 10022, 10025, 10026):
    FILE[_c] = ("su", 2)
for _c in (10023, 10024):
    FILE[_c] = ("ss", 2)
for _c in (10027, 10028):
    FILE[_c] = ("suu", 3)
FILE_SINCE = {10036: "1.7.8", 10037: "1.7.8"}

ESCAPES = {"0": "\0", "b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r"}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append(ESCAPES.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _check(letter, field):
    """The field's value as the server reads it; a wrong form is a client
    fault."""
    pattern = {"d": r"-?[0-9]+", "I": r"-?[0-9]+", "u": r"[0-9]+", "U": r"[0-9]+", "x": r"[0-9a-f]+",
               "X": r"[0-9a-f]+"}.get(letter)
    if pattern and not re.fullmatch(pattern, field):
        raise ValueError("field %r is not of form %s" % (field, letter))
    if letter in "dIuU":
        return int(field)
    if letter in "xX":
        return int(field, 16)
    if letter in "ez":
        if "\t" in field:
            raise ValueError("a raw tab in an escaped field")
        return unescape(field)
    return field


def split(text, letters, least):
    # A single field is the whole text, tabs and all.
    fields = ([text] if len(letters) == 1 else text.split("\t")) if text or least else []
    if not least <= len(fields) <= len(letters):
        raise ValueError("%d fields for %r" % (len(fields), letters))
    return [_check(letter, f) for letter, f in zip(letters, fields)]


def _since(sess, version):
    if version and not sess.srv.version_at_least(tuple(int(x) for x in version.split("."))):
        raise sess.fail(-37, "unsupported on zqsd %s" % sess.srv.version)


def _values(sess, path):
    # A path beginning with '!' answers with the rest as it stands, so a
    # test can hand the client a malformed reply.
    if path.startswith("!"):
        return path[1:]
    st = os.stat(sess._path(path, False))
    vals = [st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid, st.st_rdev, st.st_size,
            st.st_blksize, st.st_blocks, st.st_mtime_ns]
    return "\t".join("%d" % v for v in vals)


# The disk tool's four argument texts, as the client may send them.
DISK_TOOL = [re.compile(p) for p in (r"--scan", r"--smart=on -j -a (?P<dev>[A-Za-z0-9/_.][A-Za-z0-9/_.-]*)",
                                     r"-t force -t [A-Za-z0-9,_][A-Za-z0-9,_-]* (?P<dev>[A-Za-z0-9/_.][A-Za-z0-9/_.-]*)",
                                     r"-X (?P<dev>[A-Za-z0-9/_.][A-Za-z0-9/_.-]*)")]


def set_user(sess, data):
    """Server control 11: "user=" and "passwd=" lines, both values scrambled
    under the session's login key when both are set and there is a key. The
    values as the server reads them are journalled."""
    text = data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
    vals = dict(line.split("=", 1) for line in text.split("\n") if line)
    if set(vals) != {"user", "passwd"} or not text.endswith("\n"):
        raise sess.fail(-2, "invalid param: %r" % text)
    user, pwd = vals["user"], vals["passwd"]
    if user and pwd and sess.lkey:
        user = login_ref.unscramble(user, sess.lkey).decode("utf-8", "surrogateescape")
        pwd = login_ref.unscramble(pwd, sess.lkey).decode("utf-8", "surrogateescape")
    sess.srv._record({"conn": sess.conn_id, "srvctl": 11, "user": user, "passwd": pwd})
    return b""


def disk_tool(sess, data):
    """Server control 10100: the tool's argument text must be one of the
    four forms; the answer shows it as the tool would have been run."""
    text = data.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
    if not any(p.fullmatch(text) for p in DISK_TOOL):
        raise sess.fail(-2, "invalid param: %r" % text)
    if text == "--scan":
        return "/dev/sda -d scsi # /dev/sda, SCSI device\n"
    return "smartctl %s\n" % text


def srv_call(sess, code, text):
    """The output of server control code (str or bytes), or None for a code
    not answered here."""
    row = SRV.get(code)
    if row is None:
        return None
    letters, least, out, since = row
    _since(sess, since)
    try:
        vals = split(text, letters, least)
    except ValueError as e:
        raise sess.fail(-2, "invalid param: %s" % e)
    if code == 10:
        return "allow_set_readonly=1\nver=[%s]\n" % sess.srv.version
    if out == "values":
        return _values(sess, vals[0])
    if out == "dirent":
        full = sess._path(vals[0], False)
        return fscmds.listing_line(os.lstat(full), os.path.basename(full), vals[0],
                                   sess.srv.version_at_least(fscmds.SINCE_LONG))
    if out == "hex":
        return "%x" % ((vals[0] + 1) & 0xFFFFFFFF)
    if out == "text":
        return "%d:%s" % (code, "|".join(str(v) for v in vals))
    return b""


def file_call(sess, code, text):
    """The reply entries of file control code (a list), or None for a code
    not answered here. Removals act on the served root."""
    row = FILE.get(code)
    if row is None:
        return None
    _since(sess, FILE_SINCE.get(code))
    try:
        vals = split(text, *row)
    except ValueError as e:
        raise sess.fail(-2, "invalid param: %s" % e)
    if code == 10041 and not vals[0].strip("\0"):
        raise sess.fail(-2, "empty list")
    if code == 10036:
        os.rmdir(sess._path(vals[0], False))
    elif code == 10037:
        os.remove(sess._path(vals[0], False))
    return []

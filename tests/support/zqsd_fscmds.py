"""File-system commands of the stand-in zqsd server: status records by path
and of open files, file-system status, put, times, lock, the second open
form and directory listings, all over the served root. The listing lines
and status slots are written from the protocol's layout with python's os
module as the source of truth."""
import os
import stat as S

import zqsd_wire as w

STAT_SHORT = 8  # type .. time_create
SINCE_LONG = (1, 5, 3)


def file_type(mode):
    return 2 if S.S_ISDIR(mode) else 1 if S.S_ISREG(mode) else 3


def stat_values(st):
    """The 19 values of a status record, in slot order."""
    return [file_type(st.st_mode), st.st_mode, st.st_uid, st.st_gid, st.st_size,
            int(st.st_atime), int(st.st_mtime), int(st.st_ctime),
            st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9,
            st.st_nlink, st.st_dev, st.st_rdev, st.st_ino, st.st_blksize, st.st_blocks]


STAT_NAMES = [("type", 32), ("attrib_mode", 32), ("uid", 32), ("gid", 32), ("len", 64), ("time_access", 64),
              ("time_write", 64), ("time_create", 64), ("time_access_ns", 32), ("time_write_ns", 32),
              ("time_create_ns", 32), ("st_nlink", 64), ("st_dev", 64), ("st_rdev", 64), ("st_ino", 64),
              ("st_blksize", 64), ("st_blocks", 64)]


def stat_slots(st, long_form):
    vals = stat_values(st)
    n = len(STAT_NAMES) if long_form else STAT_SHORT
    return [(w.i32 if bits == 32 else w.i64)(name, v) for (name, bits), v in zip(STAT_NAMES[:n], vals[:n])]


def listing_line(st, name, rel, long_form):
    vals = stat_values(st)[:len(STAT_NAMES) if long_form else STAT_SHORT]
    return "\t".join(str(v) for v in vals) + "\t%s\t%s\n" % (name, rel)


class Listing:
    def __init__(self, full, rel, pattern, long_form):
        import fnmatch
        names = sorted(os.listdir(full))
        if pattern:
            names = [n for n in names if fnmatch.fnmatch(n, pattern)]
        self.lines = [listing_line(os.lstat(os.path.join(full, n)), n, rel.rstrip("/") + "/" + n, long_form)
                      for n in names] + ["\n"]

    def chunk(self, limit):
        """Whole lines up to limit bytes (one at least)."""
        out = ""
        while self.lines and (not out or len(out) + len(self.lines[0]) <= limit):
            out += self.lines.pop(0)
        return out.encode()


def dispatch(sess, cmd, v):
    """The reply entries of cmd, or None when the command is not one of
    these."""
    srv = sess.srv
    long_form = srv.version_at_least(SINCE_LONG)
    if cmd in (6, 7, 28):
        return stat_slots(os.stat(sess._path(v["path"], False)), cmd == 7 or (cmd == 28 and long_form))
    if cmd in (21, 26):
        return stat_slots(os.fstat(sess._file(v)["fd"]), cmd == 26)
    if cmd == 5:
        st = os.statvfs(sess._path(v["path"], False))
        return [w.i32("flags", st.f_flag), w.i32("name_len", st.f_namemax),
                w.i64("avail_bytes", st.f_bavail * st.f_frsize), w.i64("free_bytes", st.f_bfree * st.f_frsize),
                w.i64("total_bytes", st.f_blocks * st.f_frsize), w.s("fs_name", "standin"), w.s("vol_name", "root")]
    if cmd == 9:
        data = sess._unpack(v["data"], v["len"])
        full = sess._path(os.path.join(v["path"], v["name"]), True)
        with open(full, "wb") as f:
            f.write(data)
        return [w.i32("len", len(data))]
    if cmd in (22, 27):
        f = sess._file(v)
        ns = lambda key: v.get(key + "_ns", 0) if cmd == 27 else 0  # noqa: E731
        os.utime(f["fd"], ns=(v["time_access"] * 10**9 + ns("time_access"),
                               v["time_write"] * 10**9 + ns("time_write")))
        return []
    if cmd == 23:
        sess._file(v)
        return []
    if cmd == 25:
        return sess._open({"path": v["path"], "mode": v["flag"]})
    if cmd in (41, 45):
        full = sess._path(v["path"], False)
        did = sess.next_fd
        sess.next_fd += 1
        sess.dirs[did] = Listing(full, v["path"], v.get("pattern", ""), long_form)
        return [w.i64("fd", did)]
    if cmd in (42, 44):
        lst = sess.dirs.get(v["fd"])
        if lst is None:
            raise sess.fail(-2, "invalid dir fd")
        data = lst.chunk(min(v["len"], srv.dir_chunk or v["len"]))
        return [w.i32("len", len(data)), w.b("data", sess._pack(data))]
    if cmd == 43:
        if sess.dirs.pop(v["fd"], None) is None:
            raise sess.fail(-2, "invalid dir fd")
        return []
    return None

#!/usr/bin/python3
"""A stand-in zqsd server for the tests. It speaks the protocol as the client
relies on it: frames, the probe, plain and challenge logins, the packer
switch, the info text, ping, the file commands of the block driver over a
root directory (paths confined to it), the server-side jobs, and faults on
request. It binds 127.0.0.1 on an ephemeral port and keeps a journal of the
commands it received.

    with StandIn(root) as srv:          # srv.port, srv.journal
        srv.add_fault(12, "delay", seconds=3)

    /usr/bin/python3 zqsd_standin.py --root DIR --port 0 [--journal FILE]
prints "port N" and serves until its standard input closes."""
import argparse
import base64
import errno as E
import hashlib
import json
import os
import random
import socket
import stat
import struct
import sys
import threading
import time

import lz4.block

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zqsd_fscmds as fscmds  # noqa: E402
import zqsd_jobs as jobs  # noqa: E402
import zqsd_srvctl as srvctl  # noqa: E402
import zqsd_wire as w  # noqa: E402

KEY_PREFIX = b"ZQSDK"
WRONG_LOGIN = "Wrong user or password"

# Local errno -> the system's error numbers, which the client shows as they
# come.
VERR_OF_ERRNO = {E.ENOENT: -102, E.ENOTDIR: -103, E.EACCES: -38, E.EPERM: -38, E.EINVAL: -2, E.EISDIR: -2,
                 E.ENOSPC: -152, E.EROFS: -113, E.EIO: -250, E.EBADF: -2}

# The first version that serves a command or control code; the client gates
# on the version, so a request below it is a client fault.
SINCE = {7: "1.5.3", 26: "1.5.3", 27: "1.5.3", 44: "1.5.3", 29: "1.6.4", 30: "1.6.4", 45: "1.8.5",
         ("s", 10108): "1.6.2", ("s", 10109): "1.6.2", ("s", 10103): "1.5.9", ("s", 10106): "1.6.2",
         ("s", 10113): "1.6.8", ("s", 10110): "1.6.3", ("s", 10114): "1.8.2", ("s", 10115): "1.8.2"}

# Context calls: register this connection's context ("0"), its id, and for
# a context given by id: the last command index, attach, attach and resend
# the last reply, run status, stop.
CTX_CODES = (101, 102, 103, 104, 105, 106, 107)

FAULT_KINDS = ("magic", "short_body", "missing_slot", "errno", "delay", "drop", "oversize", "bad_len",
               "wrong_cmd", "close")


def version_tuple(text):
    return tuple(int(x) for x in text.split(".") if x.isdigit()) if text else ()


def pwd_form(password):
    if not password:
        return ""
    return "{SHA}" + base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()


class Fail(Exception):
    def __init__(self, verrno, text):
        super().__init__(text)
        self.verrno = verrno
        self.text = text


class Fault:
    def __init__(self, cmd, kind, count, **arg):
        assert kind in FAULT_KINDS, kind
        self.cmd, self.kind, self.count, self.arg = cmd, kind, count, arg


class StandIn:
    def __init__(self, root, version="1.8.5", plat="linux", protocol=1, users=None, accept_probe=False,
                 os_type=1, key_prefix=None, key_form="form", strict_version=True, sector_bytes=512,
                 ping_unsupported=False, journal_path=None, dev_info="stand-in file"):
        self.root = os.path.realpath(root)
        self.version, self.plat, self.protocol = version, plat, protocol
        self.users = dict(users if users is not None else {"zq": "secret"})
        self.accept_probe, self.os_type, self.key_form = accept_probe, os_type, key_form
        self.key_prefix = key_prefix or os.environ.get("ZQ_LKEY_PREFIX", "").encode() or KEY_PREFIX
        self.strict_version, self.sector_bytes = strict_version, sector_bytes
        self.ping_unsupported = ping_unsupported
        self.dev_info = dev_info  # the text of every device information reply
        self.dir_chunk = None  # listing chunks of at most this many bytes
        self.told_size = None  # a file size to report in place of the real one
        self.journal = []
        self.journal_path = journal_path
        self.journal_data = True  # byte entries kept (as hex) in the journal
        self.faults = []
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.sock = None
        self.threads = []
        self.port = 0
        self.next_conn = 0
        self.contexts = {}  # context id -> the session holding that context

    # -- life ---------------------------------------------------------------
    def start(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, name="standin-accept", daemon=True)
        t.start()
        self.threads.append(t)
        return self.port

    def stop(self):
        self.stop_event.set()
        for t in list(self.threads):
            t.join(10)
        if self.sock:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def add_fault(self, cmd, kind, count=1, **arg):
        """The next `count` replies to `cmd` (None: all) go wrong as `kind`
        says: magic, short_body, missing_slot, errno (errno=, text=),
        delay (seconds=), drop, oversize, bad_len, wrong_cmd, close (the
        connection ends instead of the reply); after=N lets
        the first N replies go right."""
        with self.lock:
            self.faults.append(Fault(cmd, kind, count, **arg))

    def commands(self):
        with self.lock:
            return [j["cmd"] for j in self.journal]

    def _accept_loop(self):
        while not self.stop_event.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.next_conn += 1
            t = threading.Thread(target=Session(self, conn, self.next_conn).run, daemon=True)
            t.start()
            self.threads.append(t)

    def _record(self, rec):
        with self.lock:
            self.journal.append(rec)
            if self.journal_path:
                with open(self.journal_path, "a") as f:
                    f.write(json.dumps(rec, default=lambda v: v.hex() if isinstance(v, bytes) else str(v)) + "\n")

    def _take_fault(self, cmd):
        with self.lock:
            for f in self.faults:
                if f.cmd == cmd and (f.count is None or f.count > 0):
                    if f.arg.get("after", 0) > 0:  # replies that still go right first
                        f.arg["after"] -= 1
                        continue
                    if f.count is not None:
                        f.count -= 1
                    return f
        return None

    def version_at_least(self, t):
        return version_tuple(self.version) >= tuple(t)

    def info_text(self):
        lines = []
        if self.version is not None:
            lines.append("ver=[%s]" % self.version)
        lines += ["plat=[%s]" % self.plat, "arch=[x86_64]", "bit=[64]", "order=[little]",
                  "is_root=[%d]" % (os.geteuid() == 0), "log_file=[/var/log/zqsd/zqsd.log]"]
        return "\n".join(lines) + "\n"


class Ctx:
    def __init__(self, cid):
        self.id, self.idx, self.last_reply = cid, 0, None
        self.running = False
        self.kept = False


class Session:
    """One client connection: strictly one request, one reply."""

    def __init__(self, srv, conn, conn_id):
        self.srv, self.conn, self.conn_id = srv, conn, conn_id
        self.logged_in = False
        self.user = None
        self.cert = None
        self.lkey = ""  # the login key of a challenge login
        self.packer = "none"
        self.files = {}
        self.dirs = {}
        self.next_fd = 0x100000000 + 3  # above 32 bits: the id must travel as int64
        self._ctx_init()

    def run(self):
        self.conn.settimeout(0.2)
        try:
            while not self.srv.stop_event.is_set():
                try:
                    got = self._read_frame()
                except socket.timeout:
                    continue
                if got is None:
                    return
                proto, cmd, msg = got
                if not self._ctx_serve(proto, cmd, msg):
                    return
        except (OSError, w.Malformed):
            return
        finally:
            self._ctx_close_files()
            self.conn.close()

    def _read_frame(self):
        # The first byte decides between waiting on and reading a frame.
        first = self.conn.recv(1)
        if not first:
            return None
        self.conn.settimeout(30)
        try:
            rest = w.recv_exact(self.conn, 7)
            if len(rest) < 7:
                return None
            head = first + rest
            if head[:2] != b"ZQ":
                raise w.Malformed("magic")
            raw = struct.unpack_from(">I", head, 4)[0] & w.MAX_RAW
            if raw < 4:
                raise w.Malformed("length %d" % raw)
            body = w.recv_exact(self.conn, w.pad4(raw) - 4)
            if len(body) < w.pad4(raw) - 4:
                return None
            return head[2], head[3], head[4:] + body
        finally:
            self.conn.settimeout(0.2)

    # -- one exchange -------------------------------------------------------
    def _serve(self, proto, cmd, msg):
        vals = w.parse_message(msg)
        rec = {"conn": self.conn_id, "cmd": cmd, "proto": proto, "len": len(msg),
               "entries": {k: (v.hex() if isinstance(v, bytes) else v) for k, v in vals.items()
                           if self.srv.journal_data or not isinstance(v, bytes)}}
        self.srv._record(rec)
        if cmd == 2:
            return False
        if cmd in (12, 29) and self._read_direct(proto, cmd, vals):
            return True
        fault = self.srv._take_fault(cmd)
        try:
            if fault and fault.kind == "errno":
                raise Fail(fault.arg.get("errno", 5), fault.arg.get("text", "stand-in fault"))
            result = self._dispatch(cmd, vals)
            errno_v, text = 0, ""
        except Fail as e:
            result, errno_v, text = [], e.verrno, e.text
        except jobs.JobError as e:
            result, errno_v, text = [], e.verrno, e.text
        except OSError as e:
            result, errno_v, text = [], VERR_OF_ERRNO.get(e.errno, -1), os.strerror(e.errno or 0)
        entries = [w.i32("errno", errno_v), w.s("errno_str", text)] + result
        return self._ctx_reply(cmd, entries, fault)

    def _send_reply(self, cmd, entries, fault):
        kind = fault.kind if fault else None
        if kind == "missing_slot" and len(entries) > 2:
            entries = entries[:-1]
        if kind == "oversize":
            entries = [e for e in entries if not e[6:].startswith(b"data\0")] + \
                [w.b("data", os.urandom(fault.arg.get("size", 1 << 16)))]
        msg = w.message(*entries)
        out = w.frame(self.srv.protocol, cmd, msg)
        if kind == "magic":
            out = b"ZX" + out[2:]
        elif kind == "wrong_cmd":
            out = out[:3] + bytes([(cmd + 1) & 0xFF]) + out[4:]
        elif kind == "bad_len":
            out = out[:4] + struct.pack(">I", (w.MSG_ID << 24) | fault.arg.get("raw", 2)) + out[8:]
        elif kind == "delay":
            # Ends early when the server stops, so the wait stays bounded.
            self.srv.stop_event.wait(fault.arg.get("seconds", 2))
        elif kind == "drop":
            return True
        elif kind == "close":
            return False
        if kind == "short_body":
            self.conn.sendall(out[:max(8, len(out) - fault.arg.get("cut", 4))])
            return False
        self.conn.sendall(out)
        return True

    def _read_direct(self, proto, cmd, v):
        """A plain read's reply built in one buffer, the block read straight
        into its place: the general encoder copies a 2 MiB block some ten
        times, which made the benchmarks measure the stand-in. False leaves
        the request to the general path (faults, packing, errors)."""
        f = self.files.get(v.get("fd"))
        if (f is None or not self.logged_in or self.packer != "none" or self.srv.faults or
                self.ctx_resend is not None or not isinstance(v.get("len"), int)):
            return False
        n = max(0, min(v["len"], w.MAX_RAW - 256))
        def lead(k):  # the entries before the data: fixed sizes
            return [w.i32("errno", 0), w.s("errno_str", ""), w.i32("len", k), w.i32("flags", 0)]
        name = w.name_area(b"data")
        # frame head and message word, the leading entries, the data entry's head
        head = 8 + sum(map(len, lead(0))) + 4 + len(name)
        buf = bytearray(head + w.pad4(n))
        view = memoryview(buf)
        try:
            if cmd == 29:
                got = os.preadv(f["fd"], [view[head:head + n]], v["offset"])
            else:
                got = os.readv(f["fd"], [view[head:head + n]])
        except (OSError, KeyError, TypeError):
            return False
        finally:
            del view
        data_raw = 4 + len(name) + got
        entries = b"".join(lead(got))
        msg_raw = 4 + len(entries) + w.pad4(data_raw)
        entries += struct.pack(">I", w.EXTENDED | (w.BINARY << 24) | data_raw) + name
        buf[0:8] = bytes([0x5A, 0x51, self.srv.protocol & 0xFF, cmd & 0xFF]) + \
            struct.pack(">I", (w.MSG_ID << 24) | msg_raw)
        buf[8:head] = entries
        del buf[head + w.pad4(got):]
        buf[head + got:] = bytes(w.pad4(got) - got)
        self.ctx.last_reply = buf
        self.conn.sendall(buf)
        return True

    @staticmethod
    def fail(verrno, text):
        return Fail(verrno, text)

    def _need_login(self):
        if not self.logged_in:
            raise Fail(-38, "not logged in")

    def _gate(self, key):
        since = SINCE.get(key)
        if self.srv.strict_version and since and version_tuple(self.srv.version) < version_tuple(since):
            raise Fail(-37, "unsupported on zqsd %s" % self.srv.version)

    def _dispatch(self, cmd, v):
        if cmd == 1:
            return self._plain_login(v)
        if cmd == 90:
            return self._challenge(v)
        if cmd == 91:
            return self._challenge_key(v)
        self._need_login()
        self._gate(cmd)
        if cmd == 3:
            return [w.s("lsblk", "sda\t8:0\t0\tdisk\n")]
        if cmd == 4:
            return [w.s("info", self.srv.info_text())]
        if cmd == 8:
            return self._srv_ioctl(v)
        if cmd == 10:
            return self._open(v)
        if cmd == 20:
            return self._file_ioctl(v)
        out = fscmds.dispatch(self, cmd, v)
        if out is not None:
            return out
        f = self._file(v)
        if cmd == 11:
            os.close(f["fd"])
            del self.files[v["fd"]]
            return []
        if cmd in (12, 29):
            n = max(0, v["len"])
            data = os.pread(f["fd"], n, v["offset"]) if cmd == 29 else os.read(f["fd"], n)
            return [w.i32("len", len(data)), w.i32("flags", 0), w.b("data", self._pack(data))]
        if cmd in (13, 30):
            data = self._unpack(v["data"], v["len"])
            n = os.pwrite(f["fd"], data, v["offset"]) if cmd == 30 else os.write(f["fd"], data)
            return [w.i32("len", n)]
        if cmd == 14:
            os.fsync(f["fd"])
            return []
        if cmd == 15:
            return [w.i64("offset", os.lseek(f["fd"], v["offset"], v["mode"]))]
        if cmd == 16:
            os.ftruncate(f["fd"], v["len"])
            return []
        if cmd == 19:
            pos = os.lseek(f["fd"], 0, os.SEEK_CUR)
            size = os.lseek(f["fd"], 0, os.SEEK_END)
            os.lseek(f["fd"], pos, os.SEEK_SET)
            # The class of the file layer: 5 a block device, 2 any other file.
            kind = 5 if stat.S_ISBLK(os.fstat(f["fd"]).st_mode) else 2
            if self.srv.told_size is not None:
                size = self.srv.told_size
            return [w.i32("type", kind), w.i64("len", size), w.i64("offset", pos),
                    w.i32("sector_bytes", self.srv.sector_bytes), w.s("info", self.srv.dev_info)]
        if cmd == 50:
            if not (version_tuple("1.5.2") <= version_tuple(self.srv.version) < version_tuple("1.6.2")):
                raise Fail(-37, "unsupported on zqsd %s" % self.srv.version)
            return [w.i32("len", jobs.fill(f["fd"], v["mode"], 1 << 20, v["len"], v["offset"]))]
        raise Fail(-37, "unsupported cmd=%d" % cmd)

    # -- logins -------------------------------------------------------------
    def _plain_login(self, v):
        user, pwd = v.get("user", ""), v.get("passwd", "")
        if user == ":" and pwd == "":
            if self.srv.accept_probe:
                self.logged_in = True
                return [w.i32("os_type", self.srv.os_type)]
            raise Fail(1, WRONG_LOGIN)
        stored = self.srv.users.get(user)
        if self.srv.protocol != 1 or stored is None or pwd not in (stored, pwd_form(stored)):
            raise Fail(1, WRONG_LOGIN)
        self.logged_in, self.user = True, user
        return [w.i32("os_type", self.srv.os_type)]

    def _challenge(self, v):
        user = v.get("user", "")
        if self.srv.protocol == 1 or user not in self.srv.users:
            raise Fail(1, WRONG_LOGIN)
        self.user = user
        self.cert = os.urandom(128).hex()
        return [w.i32("ver", 1), w.s("cert", self.cert)]

    def _expected_key(self):
        pwd = self.srv.users[self.user]
        secret = pwd_form(pwd) if self.srv.key_form == "form" else pwd
        return hashlib.sha1(self.srv.key_prefix + self.user.encode() + secret.encode() +
                            self.cert.encode()).hexdigest()

    def _challenge_key(self, v):
        if not self.cert or self.user is None:
            raise Fail(1, WRONG_LOGIN)
        expected = self._expected_key()
        ok = v.get("lkey", "") == expected
        self.cert = None
        if not ok:
            raise Fail(1, WRONG_LOGIN)
        self.lkey = expected
        self.logged_in = True
        return []

    # -- files --------------------------------------------------------------
    def _path(self, path, create):
        rel = path.lstrip("/")
        full = os.path.realpath(os.path.join(self.srv.root, rel))
        if full != self.srv.root and not full.startswith(self.srv.root + os.sep):
            raise Fail(-38, "path outside the served root")
        if create:
            os.makedirs(os.path.dirname(full), exist_ok=True)
        return full

    def _open(self, v):
        mode = v["mode"]
        if mode & 0x1:
            flags = os.O_RDONLY
        elif mode & 0x2:
            flags = os.O_WRONLY
        elif mode & 0x4:
            flags = os.O_RDWR
        else:
            flags = os.O_RDONLY
        flags |= (os.O_CREAT if mode & 0x8 else 0) | (os.O_APPEND if mode & 0x10 else 0) | \
            (os.O_TRUNC if mode & 0x20 else 0)
        fd = os.open(self._path(v["path"], mode & 0x8), flags, 0o644)
        sid = self.next_fd
        self.next_fd += 1
        self.files[sid] = {"fd": fd, "path": v["path"], "fill": None, "hash": None, "count": None,
                           "read_timeout": None, "write_timeout": None}
        return [w.i64("fd", sid)]

    def _file(self, v):
        f = self.files.get(v.get("fd"))
        if f is None:
            raise Fail(-2, "invalid fd")
        return f

    def _pack(self, data):
        return lz4.block.compress(data, store_size=False) if self.packer == "lz4" else data

    def _unpack(self, data, n):
        if self.packer == "none":
            if len(data) != n:
                raise Fail(-2, "data of %d bytes for len=%d" % (len(data), n))
            return data
        try:
            out = lz4.block.decompress(data, uncompressed_size=n)
        except Exception:
            raise Fail(-2, "unpack failed")
        if len(out) != n:
            raise Fail(-2, "unpacked %d bytes for len=%d" % (len(out), n))
        return out

    # -- control calls ------------------------------------------------------
    @staticmethod
    def _text(data):
        return data.split(b"\0", 1)[0].decode()

    def _file_ioctl(self, v):
        code, data = v["cmd"], v.get("data", b"")
        if code == 10001:
            name = self._text(data)
            if name not in ("none", "lz4"):
                raise Fail(-37, "unsupported packer [%s]" % name)
            self.packer = name
            return []
        if code == 10002:
            if self.srv.ping_unsupported:
                raise Fail(-37, "cmd unsupported")
            return []
        if code in (10100, 10105):
            f = self._file(v)
            f["read_timeout" if code == 10100 else "write_timeout"] = int(self._text(data))
            return []
        out = srvctl.file_call(self, code, self._text(data))
        if out is not None:
            return out
        raise Fail(-37, "unsupported cmd=%d" % code)

    # -- command contexts -----------------------------------------------------
    # A session's context is its command count, its last reply and its open
    # files, directories and packer. Once registered it outlives the
    # connection: a session that reconnects attaches to it and carries on.
    # The count of a context is the number of requests it has answered; a
    # request counts once its reply is out (or lost), the attach requests do
    # not count.
    def _ctx_init(self):
        self.ctx = Ctx(self.conn_id)
        self.ctx_nocount = False
        self.ctx_resend = None

    def _ctx_serve(self, proto, cmd, msg):
        if cmd == 2:
            self._ctx_release()
        ctx = self.ctx
        ctx.running = True
        self.ctx_nocount = False
        try:
            return self._serve(proto, cmd, msg)
        finally:
            ctx.running = False
            if not self.ctx_nocount:
                self.ctx.idx += 1

    def _ctx_reply(self, cmd, entries, fault):
        if self.ctx_resend is not None:
            out, self.ctx_resend = self.ctx_resend, None
            self.conn.sendall(out)
            return True
        if not self.ctx_nocount:
            self.ctx.last_reply = w.frame(self.srv.protocol, cmd, w.message(*entries))
        return self._send_reply(cmd, entries, fault)

    def _ctx_holder(self, arg):
        """The session holding the context named by arg (srv.lock held)."""
        if arg in ("0", str(self.ctx.id)):
            return self
        holder = self.srv.contexts.get(int(arg)) if arg.isdigit() else None
        if holder is None:
            raise Fail(-2, "no context [%s]" % arg)
        return holder

    def _ctx_call(self, code, arg):
        if code == 101:
            with self.srv.lock:
                self.ctx.kept = True
                self.srv.contexts[self.ctx.id] = self
            return b""
        if code == 102:
            return "%d" % self.ctx.id
        with self.srv.lock:
            holder = self._ctx_holder(arg)
            if code == 103:
                return "%d" % holder.ctx.idx
            if code == 106:
                return "1" if holder.ctx.running else "0"
            if code == 107:
                # Ends the old connection; a request it is still working on
                # runs to its end.
                if holder is not self:
                    try:
                        holder.conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return b""
            if holder is self or holder.ctx.running:
                raise Fail(-2, "context [%s] cannot be attached" % arg)
            if code == 105 and holder.ctx.last_reply is None:
                raise Fail(-2, "context [%s] has no reply" % arg)
            for f in self.files.values():
                os.close(f["fd"])
            self.files, self.dirs, self.packer, self.next_fd = holder.files, holder.dirs, holder.packer, \
                holder.next_fd
            holder.files, holder.dirs = {}, {}
            self.ctx, holder.ctx = holder.ctx, Ctx(-1)
            self.srv.contexts[self.ctx.id] = self
            self.ctx_nocount = True
            if code == 105:
                self.ctx_resend = self.ctx.last_reply
            return b""

    def _ctx_release(self):
        with self.srv.lock:
            if self.srv.contexts.get(self.ctx.id) is self:
                del self.srv.contexts[self.ctx.id]
            self.ctx.kept = False

    def _ctx_close_files(self):
        with self.srv.lock:
            if self.ctx.kept and self.srv.contexts.get(self.ctx.id) is self:
                return
            for f in self.files.values():
                os.close(f["fd"])
            self.files = {}

    def _srv_ioctl(self, v):
        code, data, olen = v["cmd"], v.get("data", b""), v.get("olen", 0)
        self._gate(("s", code))
        out = self._srv_ioctl_out(code, data, olen, v)
        if isinstance(out, str):
            out = out.encode() + b"\0"
        return [w.b("data", out)]

    def _srv_ioctl_out(self, code, data, olen, v):
        if code in CTX_CODES:
            return self._ctx_call(code, self._text(data) if data else "")
        if code == 11:
            return srvctl.set_user(self, data)
        if code == 10100:
            return srvctl.disk_tool(self, data)
        if code == 10109:
            fd_hex, value, bufsize = self._text(data).split("\t")
            f = self._file({"fd": int(fd_hex, 16)})
            f["fill"] = (int(value), int(bufsize))
            return b""
        if code == 10108:
            f = self._file(v)
            if not f["fill"]:
                raise Fail(-2, "fill not prepared")
            off, length = self._text(data).split("\t")
            return "%d" % jobs.fill(f["fd"], f["fill"][0], f["fill"][1], int(length), int(off))
        if code == 10103:
            fd_hex, mask, bs, _pool, report = (self._text(data).split("\t", 4) + [""])[:5]
            f = self._file({"fd": int(fd_hex, 16)})
            f["hash"] = jobs.HashJob(f["fd"], int(mask), int(bs), report)
            return b""
        if code in (10104, 10105, 10113):
            f = self._file(v)
            if not f["hash"]:
                raise Fail(-2, "no hash job")
            if code == 10104:
                off, length = self._text(data).split("\t")
                return f["hash"].cal(int(off), int(length))
            if code == 10105:
                return f["hash"].final(int(self._text(data)))
            return f["hash"].plist_report()
        if code == 10110:
            return "%x" % jobs.ALL_ALGOS
        if code == 10106:
            fd_hex, _mode, bs, _pool, text = (self._text(data).split("\t", 4) + [""])[:5]
            f = self._file({"fd": int(fd_hex, 16)})
            f["count"] = jobs.CountJob(f["fd"], int(bs), text)
            return b""
        if code == 10107:
            f = self._file(v)
            if not f["count"]:
                raise Fail(-2, "no count job")
            off, length = self._text(data).split("\t")
            return f["count"].cal(int(off), int(length))
        if code == 10114:
            return jobs.cpread(self._file(v)["fd"], data, olen)
        if code == 10115:
            return jobs.cpwrite(self._file(v)["fd"], data, olen)
        out = srvctl.srv_call(self, code, self._text(data))
        if out is not None:
            return out
        raise Fail(-37, "unsupported cmd=%d" % code)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--version", default="1.8.5")
    ap.add_argument("--plat", default="linux")
    ap.add_argument("--protocol", type=int, default=1)
    ap.add_argument("--user", action="append", default=[], help="name:password (repeatable)")
    ap.add_argument("--accept-probe", action="store_true")
    ap.add_argument("--ping-unsupported", action="store_true")
    ap.add_argument("--no-version", action="store_true", help="an info text without its ver line")
    ap.add_argument("--dir-chunk", type=int, default=0, help="listing chunks of at most this many bytes")
    ap.add_argument("--dev-info", default="stand-in file", help="the device information text (command 19)")
    ap.add_argument("--journal")
    ap.add_argument("--no-journal-data", action="store_true", help="keep byte entries out of the journal")
    ap.add_argument("--fault", action="append", default=[], help="cmd:kind[:count[:key=value,...]]")
    a = ap.parse_args(argv)
    users = dict(u.split(":", 1) for u in a.user) if a.user else None
    srv = StandIn(a.root, version=None if a.no_version else a.version, plat=a.plat, protocol=a.protocol,
                  users=users, accept_probe=a.accept_probe, journal_path=a.journal,
                  ping_unsupported=a.ping_unsupported, dev_info=a.dev_info)
    srv.dir_chunk = a.dir_chunk or None
    srv.journal_data = not a.no_journal_data
    for spec in a.fault:
        parts = spec.split(":")
        count = None if len(parts) < 3 or parts[2] in ("", "all") else int(parts[2])
        extra = {}
        for kv in (parts[3].split(",") if len(parts) > 3 else []):
            k, val = kv.split("=", 1)
            extra[k] = int(val) if val.lstrip("-").isdigit() else val
        srv.add_fault(int(parts[0]), parts[1], count, **extra)
    port = srv.start(a.port)
    print("port %d" % port, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

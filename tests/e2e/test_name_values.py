"""Values of device-name keys as long or as odd as a user may type them: a
value too long for what reads it is refused before anything is opened,
naming its key and never showing its value (a cipher or a proxy is never
silently dropped); a name that does not parse is refused once, saying why;
internal lines for a user's word stay at debug level; an E01 case value the
header cannot hold as typed is refused, one it can hold is stored exactly
(judged by ewfinfo)."""
import http.server
import os
import re
import threading

import pytest

from dd_e2e import make, read, text, zq
from ewf_e2e import run

KEY = "0123456789abcdef" * 4  # 64 hexadecimal digits
LONG = "q" * 300
# Lines that only a developer reads: overflow reports, stack dumps, and the
# function-tagged lines of the layers below the command.
INTERNAL = re.compile(r"overflow\(\)|pl_dump_stack|\b[a-z_0-9]+\(\): ")


def assert_clean(r, *secrets):
    err = r.stderr.decode(errors="replace")
    assert not INTERNAL.search(err), err
    for s in secrets:
        # Not even a piece of it: eight characters in a row.
        for i in range(0, max(1, len(s) - 7)):
            assert s[i:i + 8] not in err, (s[i:i + 8], err)


def refused(r, said):
    assert r.returncode == 1, text(r)
    err = r.stderr.decode(errors="replace")
    assert said in err, err
    assert "in_file=" not in err and "out_file=" not in err, err


# ---- values too long for their readers ----

# (query of the output name, what the refusal says, secrets not to show)
LONG_VALUES = [
    (f"key={KEY}", "of: query key [key] is given without alg", [KEY]),
    (f"alg=aes{LONG}&key={KEY}", "of: query key [alg] has a value longer than 63 bytes", [KEY]),
    (f"alg=aes{LONG}", "of: query key [alg] has a value longer than 63 bytes", []),
    (f"alg=aes&key={KEY * 5}", "of: invalid encryption key", [KEY]),
    (f"key={KEY * 5}", "of: query key [key] is given without alg", [KEY]),
    ("pack=" + "lz4" * 10, "of: query key [pack] has a value longer than 15 bytes", []),
]
# Every key a reader takes through a bounded buffer, with 3,800 characters
# (a whole word stays within what the command line takes as one).
BOUNDED = {"alg": 63, "flags": 255, "sector_size": 63, "vol_idx": 63, "sector_off": 63,
           "connect_timeout": 63, "read_timeout": 63, "write_timeout": 63, "read-timeout": 63, "proxy": 255,
           "allow_plain_login": 63, "debug": 63, "pack": 15, "size": 63, "wcache_read": 63,
           "wcache_max_size": 63, "fsize": 63, "pack_level": 63, "examiner": 511, "case_number": 511}
LONG_VALUES += [(f"{k}={'1' * 3800}", f"of: query key [{k}] has a value longer than {n} bytes", ["1" * 3800])
                for k, n in BOUNDED.items()]


@pytest.mark.parametrize("query,said,secrets", LONG_VALUES, ids=[c[0][:24] for c in LONG_VALUES])
def test_a_value_too_long_for_its_reader_is_refused_before_the_output_opens(tmp_path, query, said, secrets):
    src, out = tmp_path / "plain.bin", tmp_path / "enc.img"
    make(src, 64 * 1024)
    r = zq(f"if={src}", f"of={out}?{query}", "bs=4k")
    refused(r, said)
    assert_clean(r, *secrets)
    assert not out.exists()
    # An output that exists is left as it was.
    old = make(out, 10000, seed=7)
    r = zq(f"if={src}", f"of={out}?{query}", "bs=4k")
    refused(r, said)
    assert read(out) == old


def test_a_long_cipher_name_never_writes_in_the_clear(tmp_path):
    src, out = tmp_path / "plain.bin", tmp_path / "enc.img"
    plain = make(src, 256 * 1024)
    r = zq(f"if={src}", f"of={out}?alg=aes{LONG}&key={KEY}", "bs=4k")
    refused(r, "of: query key [alg] has a value longer than 63 bytes")
    assert not out.exists()
    # The cipher with its own name still works, and does encipher.
    r = zq(f"if={src}", f"of={out}?alg=aes&key={KEY}", "bs=4k")
    assert r.returncode == 0, text(r)
    assert len(read(out)) == len(plain) and read(out) != plain and plain[:4096] not in read(out)


def test_a_long_fill_pattern_is_refused_and_one_of_32_characters_works(tmp_path):
    src, out = tmp_path / "in.bin", tmp_path / "out.bin"
    make(src, 8192)
    r = zq(f"if={src}", f"of={out}", "conv=bad_read", "bad_fill_str=" + "F" * 400)
    refused(r, "error: the value for [bad_fill_str] is longer than 32 characters")
    assert not out.exists()
    r = zq(f"if={src}", f"of={out}", "conv=bad_read", "bad_fill_str=" + "F" * 32)
    assert r.returncode == 0, text(r)
    assert read(out) == read(src)


def test_values_as_long_as_a_name_holds_still_work(tmp_path):
    # Keys read whole: a long value is no reason to refuse.
    src, out = tmp_path / "in.bin", tmp_path / "out.bin"
    make(src, 8192)
    r = zq(f"if={src}?read_timeout={'0' * 62}9", f"of={out}?username={'u' * 1800}&password={'p' * 1800}")
    assert r.returncode == 0, text(r)
    assert_clean(r)
    assert read(out) == read(src)


# ---- names that do not parse ----

@pytest.mark.parametrize("name,why", [
    ("http://[::1", "url host has no closing ']'"),
    ("zqp://u:Pw9x7Zq@127.0.0.1:99999/x", "url port is out of range"),
])
def test_a_name_that_does_not_parse_is_refused_once_saying_why(tmp_path, name, why):
    out = tmp_path / "out.bin"
    r = zq(f"if={name}", f"of={out}")
    refused(r, "error: if: the name does not parse: " + why)
    err = r.stderr.decode()
    assert err.count(why) == 1, err
    assert_clean(r, "Pw9x7Zq")
    assert not out.exists()


# ---- proxies: used as named, or refused ----

class Recorder(http.server.ThreadingHTTPServer):
    """Records the request line of every request; answers 200 with a body,
    or 403 to everything when it plays a proxy that refuses."""

    def __init__(self, body=b"", refuse=False):
        self.seen, self.body, self.refuse = [], body, refuse
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self):
                outer.seen.append(self.requestline)
                if outer.refuse:
                    self.send_error(403)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(outer.body)

            do_GET = do_HEAD = do_CONNECT = answer

        super().__init__(("127.0.0.1", 0), Handler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(timeout=10)


@pytest.fixture
def servers():
    made = []

    def start(**kw):
        s = Recorder(**kw)
        made.append(s)
        return s
    yield start
    for s in made:
        s.stop()


NO_PROXY_ENV = {k: None for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                                  "ALL_PROXY", "no_proxy", "NO_PROXY")}


@pytest.mark.parametrize("how", ["query", "word"])
def test_a_proxy_name_too_long_is_refused_and_nothing_is_sent(tmp_path, servers, how):
    web = servers(body=b"x" * 4096)
    out = tmp_path / "out.bin"
    url = f"http://127.0.0.1:{web.port}/f.bin"
    words = [f"if={url}?proxy={LONG}"] if how == "query" else [f"if={url}", f"proxy={LONG}"]
    r = zq(*words, f"of={out}", env=NO_PROXY_ENV)
    refused(r, "if: query key [proxy] has a value longer than 255 bytes")
    assert_clean(r)
    assert web.seen == [] and not out.exists()


def test_a_long_proxy_url_is_used_not_gone_around(tmp_path, servers):
    web = servers(body=b"x" * 4096)
    proxy = servers(refuse=True)
    out = tmp_path / "out.bin"
    r = zq(f"if=http://127.0.0.1:{web.port}/f.bin", f"of={out}",
           f"proxy_url=http://127.0.0.1:{proxy.port}/{'p' * 168}", "retry_open=0", env=NO_PROXY_ENV)
    # The proxy refuses: the run fails, and nothing went around it.
    assert r.returncode != 0, text(r)
    assert proxy.seen, text(r)
    assert web.seen == [], web.seen


def test_a_proxy_url_that_is_not_base64_is_refused_without_internal_lines(tmp_path, servers):
    web = servers(body=b"x" * 4096)
    out = tmp_path / "out.bin"
    r = zq(f"if=http://127.0.0.1:{web.port}/f.bin?proxy_url=http://127.0.0.1:1/", f"of={out}", env=NO_PROXY_ENV)
    refused(r, "if: query key [proxy_url] has an unusable value")
    assert_clean(r)
    assert web.seen == [] and not out.exists()


# ---- internal lines for a user's word ----

def test_a_volume_that_is_not_there_is_refused_without_internal_lines(tmp_path):
    src, out = tmp_path / "in.bin", tmp_path / "out.bin"
    make(src, 64 * 1024)
    for words in ([f"if={src}?vol_idx=-1", f"of={out}"], [f"if={src}", f"of={out}?vol_idx=-1"]):
        r = zq(*words)
        assert r.returncode != 0, text(r)
        assert "error" in r.stderr.decode(), text(r)
        assert_clean(r)


# (damaged image, what the refusal says): a negative length, no block
# length, a granule below the block length.
DAMAGED_ZQZ = [
    ("length.zqz", lambda b: b[:24] + b"\xff" * 8 + b[32:], "the image's length (header offset 24) is -1, below 0"),
    ("block.zqz", lambda b: b[:12] + b"\0" * 4 + b[16:], "the image's block length (header offset 12) is 0, outside 1 to"),
    # "ZQZ1" images hold little-endian fields, "ZQZ0" big-endian ones.
    ("granule.zqz", lambda b: b[:32] + (b"\x01\0\0\0" if b[3:4] == b"1" else b"\0\0\0\x01") + b[36:],
     "the image's granule (header offset 32) is 1, smaller than its block length"),
]


def zqz_image(tmp_path):
    """The bytes of a finished 3 MiB zqz image of random data."""
    src, img = tmp_path / "in.bin", tmp_path / "a.zqz"
    make(src, 3 * 1024 * 1024)
    r = zq(f"if={src}", f"of={img}", "bs=1M")
    assert r.returncode == 0, text(r)
    return read(img)


def test_a_zqz_that_cannot_be_opened_is_refused_without_internal_lines(tmp_path):
    whole = zqz_image(tmp_path)
    for name, damage, said in DAMAGED_ZQZ:
        bad = tmp_path / name
        bad.write_bytes(damage(whole))
        for out in ("back.zqz", "back.bin"):
            r = zq(f"if={bad}", f"of={tmp_path / out}")
            assert r.returncode != 0 and said in r.stderr.decode(), text(r)
            assert_clean(r)


def test_a_damaged_offset_table_shows_no_internal_line(tmp_path):
    whole = zqz_image(tmp_path)
    # The table's closing length word no longer matches its opening one.
    (tmp_path / "t.zqz").write_bytes(whole[:-4] + b"\x01\x02\x03\x04")
    for words in ([f"of={tmp_path / 'back.bin'}"], [f"of={tmp_path / 'back.bin'}", "level=err"],
                  [f"of={tmp_path / 'back.bin'}", "skip=2", "bs=1M"]):
        r = zq(f"if={tmp_path / 't.zqz'}", *words)
        assert_clean(r)


# ---- E01 case values ----

# (typed value, why the header cannot hold it)
BAD_CASE = [
    ("a%09b", "holds a control character"),
    ("a%0Ab", "holds a control character"),
    ("a%0D%0Ab", "holds a control character"),
    ("a%1B]0;pwned%07b", "holds a control character"),
    ("a%1B[2Jb", "holds a control character"),
    ("a%C2%9Bb", "holds a control character"),
    ("a%7Fb", "holds a control character"),
    ("a%FFb", "is not UTF-8 text"),
    ("x" * 512, "has a value longer than 511 bytes"),
    ("%C3%BC" * 256, "has a value longer than 511 bytes"),
]
CASE_KEYS = ["case_number", "evidence_number", "description", "examiner", "ewf_notes", "acquiry_os_ver",
             "acquiry_soft_ver"]


@pytest.mark.parametrize("key", CASE_KEYS)
@pytest.mark.parametrize("value,why", BAD_CASE, ids=[b[0][:12] for b in BAD_CASE])
def test_a_case_value_the_header_cannot_hold_is_refused(tmp_path, key, value, why):
    src, out = tmp_path / "in.bin", tmp_path / "x.E01"
    make(src, 64 * 1024)
    r = zq(f"if={src}", f"of={out}?{key}={value}&case_number=C-42" if key != "case_number"
           else f"of={out}?{key}={value}")
    refused(r, f"of: query key [{key}] ")
    assert why in r.stderr.decode(), text(r)
    for raw in (b"\t", b"\x1b", b"\x07", b"\x7f", b"\xff", b"\xc2\x9b", b"pwned", b"x" * 64):
        assert raw not in r.stderr, (raw, text(r))
    assert not list(tmp_path.glob("x.*")) and not list(tmp_path.glob(".x.*")), os.listdir(tmp_path)


# Blanks typed around a case value: a lookup (or, at the end of the name,
# the name's trimming) would drop them, and the header would hold another
# value than the one typed.
CASE_BLANKS = [("examiner= lead", "examiner"), ("examiner=trail ", "examiner"),
               ("examiner=trail &case_number=C-42", "examiner"), ("case_number=C-42&ewf_notes=\tn", "ewf_notes"),
               ("description=d\t", "description"), ("evidence_number= ", "evidence_number")]


@pytest.mark.parametrize("query,key", CASE_BLANKS, ids=[c[0] for c in CASE_BLANKS])
def test_blanks_typed_around_a_case_value_are_refused_naming_the_key(tmp_path, query, key):
    src, out = tmp_path / "in.bin", tmp_path / "x.E01"
    make(src, 64 * 1024)
    r = zq(f"if={src}", f"of={out}?{query}")
    refused(r, f"error: of: query key [{key}] has blanks typed around its value, which would be dropped: write "
               "%20 for a blank that belongs to it")
    assert not list(tmp_path.glob("x.*")) and not list(tmp_path.glob(".x.*")), os.listdir(tmp_path)


def ewf_header(info, label):
    m = re.search(r"^\s*" + re.escape(label) + r":\t*(.*)$", info, re.M)
    return m and m.group(1)


def test_case_values_the_header_holds_are_stored_exactly(tmp_path):
    src, out = tmp_path / "in.bin", tmp_path / "x.E01"
    make(src, 64 * 1024)
    examiner = "Jane Roe-Müller 😀 <lab> \"A&B\" 50%"
    notes = "n" * 511
    r = zq(f"if={src}", f"of={out}?examiner=Jane%20Roe-M%C3%BCller%20%F0%9F%98%80%20<lab>%20%22A%26B%22%2050%25"
           f"&case_number=C-42/7:x&ewf_notes={notes}")
    assert r.returncode == 0, text(r)
    info = run("ewfinfo", out)
    assert info.returncode == 0, text(info)
    shown = info.stdout.decode()
    assert ewf_header(shown, "Examiner name") == examiner, shown
    assert ewf_header(shown, "Case number") == "C-42/7:x", shown
    assert ewf_header(shown, "Notes") == notes, shown
    assert ewf_header(shown, "Acquisition date"), shown

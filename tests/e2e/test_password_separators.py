"""A URL password that holds '@', '\\' or an encoded separator (%40, %3A,
%2F) is hidden whole wherever the value or the name that holds it is shown:
the console's lines, a log file at level=verb (the logged command line, the
open line, the cache file lines), syslog, a pcap log file and the process's
arguments (what ps shows). The witness is the input: the password that
python's urllib.parse.urlsplit finds in the typed URL, or in its %-decoding;
no piece of it may show."""
import os
import re
import shutil
import subprocess
from urllib.parse import unquote, urlsplit

import pytest

from dd_e2e import ZQDD, data, datagrams, run_reading_fifo, text, udp_socket

# URLs whose password urlsplit reads across the separators; each piece of it
# a token that shows nowhere else.
FORMS = [
    "http://u:Pw1Zq@Pw2Zq\\Pw3Zq@h/",
    "http://u:Pw1Zq%40Pw2Zq\\Pw3Zq@h/",
    "http://u:Pw1Zq%40Pw2Zq%3APw3Zq%2FPw4Zq@h/",
    "http://u:Pw1Zq@Pw2Zq%2FPw3Zq@h/",
]


def tokens(url):
    """The pieces of the password that urlsplit finds in the URL as typed
    and in its decoding."""
    found = set()
    for reading in (url, unquote(url)):
        pw = urlsplit(reading).password
        if pw:
            found.update(t for t in re.split(r"[^0-9A-Za-z]+", pw) if len(t) >= 3)
            found.update(t for t in re.split(r"[^0-9A-Za-z]+", unquote(pw)) if len(t) >= 3)
    return found


@pytest.mark.parametrize("url", FORMS)
def test_each_form_holds_the_whole_password(url):
    # The witness reads past the separators: every token is the password's.
    assert tokens(url) >= {"Pw1Zq", "Pw2Zq", "Pw3Zq"}, urlsplit(url)


def assert_hidden(url, where, got):
    for t in tokens(url):
        assert t.encode() not in got, (where, t, got[-3000:])


@pytest.fixture
def prog(tmp_path):
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    (tmp_path / "in").write_bytes(data(64 * 1024))
    return d / "zqdd"


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG", "ZQ_CACHE"))}
    e.pop("ZQ_SH_DBG", None)
    return e


def settings(prog, body):
    ini = prog.parent / "zqdd.ini"
    ini.write_text("[log]\nlevel=verb\n" + body)
    os.chmod(ini, 0o644)


# The words that carry the URL: a word's value refused by the console, and a
# write cache's file name inside an input's name (its name line and the
# cache file lines of the log). What the run ends with; a text that shows
# the carrier's line was written.
CARRIERS = [
    ("count", lambda t, u: [f"if={t / 'in'}", f"of={t / 'o.bin'}", f"count={u}"], 1, b"for [count]"),
    ("wcache", lambda t, u: [f"if={t / 'in'}?wcache=rel/{u}c.cache", f"of={t / 'o.bin'}"], 2, b"cache_file=["),
    # A file name whose folders spell the URL: the open refused, naming it.
    ("path", lambda t, u: [f"if={t}/no/{u}x.bin", f"of={t / 'o.bin'}"], 1, b"error:"),
    # Folders that spell it, made for an output (an E01 image's run folder).
    ("E01 folders", lambda t, u: [f"if={t / 'in'}", f"of={t}/no/{u}x.E01"], 0, b"out_file=["),
]


@pytest.mark.parametrize("carrier", [c[0] for c in CARRIERS])
@pytest.mark.parametrize("url", FORMS)
def test_console_log_file_and_syslog_hide_the_password(prog, tmp_path, url, carrier):
    _, words, rc, named = next(c for c in CARRIERS if c[0] == carrier)
    log = tmp_path / "run.log"
    syslog, records = udp_socket(), udp_socket()
    try:
        settings(prog, f"file={log}\nsyslog=udp://127.0.0.1:{syslog.getsockname()[1]}\n"
                       f"bsvlog=udp://127.0.0.1:{records.getsockname()[1]}\n")
        r = subprocess.run([str(prog), "bs=4k", *words(tmp_path, url)], capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL, env=env())
        sys_got, rec_got = b"".join(datagrams(syslog)), b"".join(datagrams(records))
    finally:
        syslog.close()
        records.close()
    assert r.returncode == rc, text(r)
    body = log.read_bytes()
    # The lines that quote the value are there, without its password.
    assert named in r.stderr + body, text(r)
    assert b"cmd=[" in body, body[-3000:]
    if carrier != "count":
        assert b"open [" in body, body[-3000:]
    assert sys_got
    for where, got in (("console", r.stdout + r.stderr), ("log file", body), ("syslog", sys_got),
                       ("records", rec_got)):
        assert_hidden(url, where, got)


@pytest.mark.parametrize("url", FORMS)
def test_pcap_log_hides_the_password(prog, tmp_path, url):
    log = tmp_path / "run.pcap"
    settings(prog, f"file={log}\n")
    r = subprocess.run([str(prog), "bs=4k", *CARRIERS[1][1](tmp_path, url)], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL, env=env())
    assert r.returncode == 2, text(r)
    got = log.read_bytes()
    assert b"cache_file=[" in got
    assert_hidden(url, "pcap", got)
    # tshark reads the file the test judged.
    t = subprocess.run(["tshark", "-r", str(log), "-T", "fields", "-e", "data.data"], capture_output=True,
                       text=True, timeout=120)
    assert t.returncode == 0 and t.stdout.strip(), t.stderr


@pytest.mark.parametrize("where", ["examiner", "wcache", "path"])
@pytest.mark.parametrize("url", FORMS)
def test_ps_hides_the_password_while_the_run_reads(tmp_path, url, where):
    """The run reads a FIFO the test holds open: once it has it open, its
    words were read and its arguments scrubbed; ps reads them."""
    fifo = tmp_path / "in.fifo"
    if where == "examiner":
        words = [f"if={fifo}", f"of={tmp_path / 'q.E01'}?examiner={url}"]
    elif where == "wcache":
        os.mkdir(tmp_path / "c")
        words = [f"if={fifo}?wcache={tmp_path / 'c'}/{url}c.cache", f"of={tmp_path / 'q.bin'}"]
    else:
        words = [f"if={fifo}", f"of={tmp_path}/no/{url}q.bin"]

    def ps(pid):
        return subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(pid)], capture_output=True, timeout=60).stdout

    opened, shown, r = run_reading_fifo([ZQDD, *words, "bs=4k", "count=1"], fifo, ps, data(4096), env=env())
    if not opened:
        # A name the run refuses before it reads: its console says why.
        assert r.returncode != 0, text(r)
    else:
        assert shown.strip(), r.args
        assert_hidden(url, "ps", shown)
    assert_hidden(url, "console", r.stdout + r.stderr)

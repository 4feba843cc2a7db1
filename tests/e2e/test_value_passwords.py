"""A URL inside a value, after any separator, typed or %-encoded (one layer
or several), nested in another URL: its password shows nowhere. Not in the
console's lines at the default level, not in a log file at level=verb, not
in the process's arguments (/proc/PID/cmdline, what ps shows) while the run
goes on. Python's urllib.parse.urlsplit of the text after the separator,
decoded as many times as it was encoded, is the witness that each form
does carry that password."""
import os
import shutil
import subprocess
from urllib.parse import unquote, urlsplit

import pytest

from dd_e2e import ZQDD, data, run_reading_fifo, text

# A value holding a URL, its password as {pw} (and an outer URL's as {pw2}),
# and how many decodings show the URL whole.
FORMS = [
    ("x%20http://u:{pw}@h/", 1),
    ("x%23http://u:{pw}@h/", 1),
    ("x,http://u:{pw}@h/", 0),
    ("x%2Chttp://u:{pw}@h/", 1),
    ("x%26http://u:{pw}@h/", 1),
    ("x%3Fhttp://u:{pw}@h/", 1),
    ("x=http://u:{pw}@h/", 0),
    ("x%3Dhttp://u:{pw}@h/", 1),
    ("http://h/%23http://u:{pw}@h/", 1),
    ("x%2520http%253A%252F%252Fu%253A{pw}%2540h%252F", 2),
    ("x%20http%3A%2F%2Fu%3A{pw}%40h%3A8%2Fp", 1),
    ("http://a:{pw2}@h/?x=http://u:{pw}@h:1/", 0),
    ("http://a:{pw2}@h/?x=http%3A%2F%2Fu%3A{pw}%40h%2F", 1),
    ("x%20ftp://u:{pw}@h:21/a/b", 1),
    ("x%20zqp://u:{pw}@h@g/dev/sda", 1),
]


def passwords(i):
    return f"PwIn{i}Zq", f"PwOut{i}Zq"


def form(i):
    value, _ = FORMS[i]
    pw, pw2 = passwords(i)
    return value.format(pw=pw, pw2=pw2)


def secrets(i):
    pw, pw2 = passwords(i)
    return [pw, pw2] if "{pw2}" in FORMS[i][0] else [pw]


@pytest.mark.parametrize("i", range(len(FORMS)))
def test_each_form_carries_the_password(i):
    """The witness: urlsplit reads the password in the text after the
    separator (the last scheme of the value, decoded)."""
    value, layers = FORMS[i]
    s = form(i)
    for _ in range(layers):
        s = unquote(s)
    scheme = max(s.rfind(p) for p in ("http:", "ftp:", "zqp:"))
    # The user information ends at the authority's last '@'.
    assert passwords(i)[0] in urlsplit(s[scheme:]).password, s[scheme:]


@pytest.fixture
def prog(tmp_path):
    """A copy of the command beside a zqdd.ini that logs at level verb to
    run.log; an input file."""
    d = tmp_path / "bin"
    d.mkdir()
    os.chmod(d, 0o755)
    shutil.copy(ZQDD, d / "zqdd")
    ini = d / "zqdd.ini"
    ini.write_text(f"[log]\nfile={tmp_path / 'run.log'}\nlevel=verb\n")
    os.chmod(ini, 0o644)
    (tmp_path / "in").write_bytes(data(64 * 1024))
    return d / "zqdd"


def env():
    e = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG"))}
    e.pop("ZQ_SH_DBG", None)
    return e


def logged(tmp_path):
    """Every log file the run wrote (the configured name and any it rolled
    over to)."""
    return b"".join(p.read_bytes() for p in sorted(tmp_path.glob("run*.log*")))


def assert_hidden(i, where, got):
    for secret in secrets(i):
        assert secret.encode() not in got, (where, secret, got[-3000:])


# The words that carry the value: an E01 output's examiner (its name line,
# exit 0), and refusals naming a word's value or an input's query value.
CARRIERS = [
    ("examiner", lambda t, v: [f"if={t / 'in'}", f"of={t / 'q.E01'}?examiner={v}"], 0, b"out_file=["),
    ("count", lambda t, v: [f"if={t / 'in'}", f"of={t / 'q.bin'}", f"count={v}"], 1, b"count"),
    ("ewf_notes", lambda t, v: [f"if={t / 'missing.bin'}?ewf_notes={v}", f"of={t / 'q.bin'}"], 1, b"missing.bin?ewf_notes="),
]


@pytest.mark.parametrize("carrier", [c[0] for c in CARRIERS])
@pytest.mark.parametrize("i", range(len(FORMS)))
def test_console_and_log_file_hide_the_password(tmp_path, prog, i, carrier):
    _, words, rc, named = next(c for c in CARRIERS if c[0] == carrier)
    r = subprocess.run([str(prog), "bs=4k", *words(tmp_path, form(i))], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL, env=env())
    assert r.returncode == rc, text(r)
    # The line that names the value is there, without its password.
    assert named in r.stderr, text(r)
    assert_hidden(i, "console", r.stdout + r.stderr)
    body = logged(tmp_path)
    assert body, "no log file written"
    assert_hidden(i, "log file", body)


@pytest.mark.parametrize("i", range(len(FORMS)))
def test_arguments_hide_the_password_while_the_run_reads(tmp_path, i):
    """The run reads a FIFO that the test holds open: once the run has it
    open, its words were read and its arguments scrubbed."""
    word = f"of={tmp_path / 'q.E01'}?examiner={form(i)}"
    args = [ZQDD, f"if={tmp_path / 'in.fifo'}", word, "bs=4k"]

    def cmdline(pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()

    opened, shown, r = run_reading_fifo(args, tmp_path / "in.fifo", cmdline, data(4096), env=env())
    assert opened, "the run never opened its input"
    assert_hidden(i, "arguments", shown)
    # The same words, the same length: only the password's bytes are '*'.
    want = b"\0".join(a.encode() for a in args) + b"\0"
    assert len(shown) == len(want), shown
    assert all(a == b or a == ord("*") for a, b in zip(shown, want)), shown
    assert r.returncode == 0, text(r)
    assert_hidden(i, "console", r.stdout + r.stderr)


# Values that reach the log's debug and warning lines: a write cache's file
# name (logged as typed, then with its "//" folded) and a word of "flags"
# that no flag has. The URL, its password, and the line that names it.
LOGGED = [
    ("wcache", "http://u:{pw}@h/c.cache",
     lambda t, v: [f"if={t / 'in'}", f"of={t / 'out'}?wcache={t / v}", "bs=8k", "conv=notrunc"], 0,
     b"cache_file_real=["),
    # The cache named is a directory (made below): refused, naming it.
    ("wcache_dir", "http://u:{pw}@h/d",
     lambda t, v: [f"if={t / 'in'}", f"of={t / 'out'}?wcache={t / v}", "bs=8k", "conv=notrunc"], 1,
     b"is_dir"),
    ("flags", "http://u:{pw}@h/", lambda t, v: [f"if={t / 'in'}", f"of={t / 'o2'}?flags=rw,{v}"], 1,
     b"flags=["),
]


@pytest.mark.parametrize("name,url,words,rc,line", LOGGED, ids=[c[0] for c in LOGGED])
def test_debug_and_warning_lines_hide_the_password(tmp_path, prog, name, url, words, rc, line):
    pw = f"PwLog{name}Zq"
    value = url.format(pw=pw)
    assert urlsplit(value).password == pw
    shutil.copy(tmp_path / "in", tmp_path / "out")
    if name == "wcache_dir":
        # As the name is read: its "//" folded.
        (tmp_path / value.replace("//", "/")).mkdir(parents=True)
    r = subprocess.run([str(prog), *words(tmp_path, value)], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL, env=env())
    assert r.returncode == rc, text(r)
    body = logged(tmp_path)
    assert line in body, body[-3000:]
    for where, got in (("console", r.stdout + r.stderr), ("log file", body)):
        assert pw.encode() not in got, (where, got[-3000:])

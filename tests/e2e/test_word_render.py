"""What the lines show of a user's words: no secret (a password of the URL
or of a proxy inside a query value, %-encoded too, a cipher key), no byte a
terminal would act on (shown escaped as GNU dd shows them: \\033, \\a), and
no internal overflow or stack line for a word, however long."""
import os
import re

import pytest

import net_peers
from dd_e2e import data, read, text, zq

HEX = "5eC7" * 16
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]")
INTERNAL = (b"overflow(", b"buf_size=", b"pl_dump_stack", b"no stack info", b"head=[")
TITLE = "\033]0;pwned\007"


def console(debug):
    """The run's environment: with the debug console or without it."""
    return {"ZQ_SH_DBG": "1"} if debug else None


def raw_controls(err):
    """Raw control bytes in stderr, the progress lines' leading CR aside."""
    return RAW_CONTROL.findall(re.sub(rb"\r(?=\d)", b"", err))


def assert_clean(r, *secrets, internal=True):
    out = r.stdout + r.stderr
    for s in secrets:
        assert s.encode() not in out, (s, text(r))
    assert not raw_controls(r.stderr), text(r)
    if internal:
        for word in INTERNAL:
            assert word not in r.stderr, (word, text(r))


@pytest.fixture
def served(tmp_path):
    """in.bin, served over HTTP on loopback; (port, its bytes)."""
    body = data(256 * 1024, seed=5)
    (tmp_path / "in.bin").write_bytes(body)
    peers = net_peers.Peers(str(tmp_path))
    try:
        yield net_peers.http_server(peers, str(tmp_path)), body
    finally:
        peers.stop()


@pytest.mark.parametrize("debug", [False, True], ids=["console", "debug_console"])
def test_a_long_signed_url_with_a_password_copies_and_shows_neither(tmp_path, served, debug):
    port, body = served
    signature = "Sig9" + "a1" * 2480
    url = f"http://u:Hunter2Pass@127.0.0.1:{port}/in.bin?sig={signature}"
    assert len(url) >= 5000
    # One read: the test server ignores byte ranges.
    r = zq(f"if={url}", f"of={tmp_path / 'o.bin'}", "bs=1M", env=console(debug))
    assert r.returncode == 0, text(r)
    assert read(tmp_path / "o.bin") == body
    # The debug console may tell a copy was cut, with its sizes alone.
    assert_clean(r, "Hunter2Pass", "Sig9a1a1", internal=not debug)
    assert b"in_file=[http://u@127.0.0.1:%d/in.bin?sig=_]" % port in r.stderr, text(r)


@pytest.mark.parametrize("where", ["if", "of"])
def test_a_key_without_alg_is_refused_showing_no_digit_of_it(tmp_path, where):
    src = tmp_path / "plain.bin"
    src.write_bytes(data(4096))
    names = {"if": f"{src}", "of": f"{tmp_path / 'o.bin'}"}
    names[where] += f"?key={HEX}"
    r = zq(f"if={names['if']}", f"of={names['of']}")
    assert r.returncode != 0, text(r)
    assert b"without alg" in r.stderr, text(r)
    assert_clean(r, HEX[:4], HEX[4:8].lower(), HEX[:4].upper())
    assert not (tmp_path / "o.bin").exists()


# Where a proxy's password stands: a name's query (typed or %-encoded, on a
# URL or on a local file) and the proxy word itself.
PROXY_CASES = [
    ("local", ["if=@SRC@?proxy=http://u:PXPASS77@127.0.0.1:1"], 0),
    ("url", ["if=http://127.0.0.1:@PORT@/in.bin?proxy=http://u:PXPASS77@127.0.0.1:1"], None),
    ("encoded", ["if=http://127.0.0.1:@PORT@/in.bin?proxy=http%3A%2F%2Fu%3APXPASS77%40127.0.0.1%3A1"], None),
    ("fragment", ["if=@SRC@?vol_idx=0#proxy=socks5://u:PXPASS77@127.0.0.1:1"], None),
    ("word", ["if=http://127.0.0.1:@PORT@/in.bin", "proxy=http://u:PXPASS77@127.0.0.1:1"], None),
    ("word_verb", ["if=http://127.0.0.1:@PORT@/in.bin", "proxy=http://u:PXPASS77@127.0.0.1:1", "level=verb"], None),
    ("output", ["if=@SRC@", "of=@OUT@?proxy=http://u:PXPASS77@127.0.0.1:1"], None),
    # With a proxy file the name is looked up there, and its refusal names it.
    ("zqp_file", ["if=zqp://127.0.0.1:@PORT@/in.bin", "proxy=http://u:PXPASS77@127.0.0.1:1", "level=verb"], None),
    ("http_file", ["if=http://127.0.0.1:@PORT@/in.bin?proxy=http://u:PXPASS77@127.0.0.1:1"], None),
]


@pytest.mark.parametrize("debug", [False, True], ids=["console", "debug_console"])
@pytest.mark.parametrize("name,words,status", PROXY_CASES, ids=[c[0] for c in PROXY_CASES])
def test_a_proxy_password_is_never_shown(tmp_path, served, name, words, status, debug):
    port, body = served
    src = tmp_path / "in.bin"
    out = tmp_path / "o.bin"
    args = [w.replace("@SRC@", str(src)).replace("@PORT@", str(port)).replace("@OUT@", str(out)) for w in words]
    if not any(a.startswith("of=") for a in args):
        args.append(f"of={out}")
    env = dict(console(debug) or {})
    env["ZQ_PROXY_FILE"] = None
    if name.endswith("_file"):
        (tmp_path / "px.ini").write_text("[p1]\nproto=http\nip=127.0.0.1\nport=1\n")
        env["ZQ_PROXY_FILE"] = str(tmp_path / "px.ini")
    r = zq(*args, env=env, timeout=60)
    if status is not None:
        assert r.returncode == status, text(r)
    assert_clean(r, "PXPASS77", internal=not debug)
    if name in ("local", "url"):
        shown = [l for l in r.stderr.splitlines() if l.startswith(b"in_file=[")]
        # The value as typed, without its password.
        assert shown and b"proxy=http://u@127.0.0.1:1]" in shown[0], text(r)


# The words of the command, each with a value that would set the terminal's
# title; the line that refuses or reports it shows the bytes escaped.
COMMAND_WORDS = [
    "bs", "mbs", "count", "seek", "skip", "offset", "status", "ibs", "obs", "conv", "iflag", "oflag", "level",
    "retry_open", "bad_fill_str", "bad_skip_sectors", "bad_retry_count", "retry_timeout_minutes",
    "retry_delay_seconds", "disable_os_hibernate", "disable_pack_transport", "cool_down", "bs_count",
    "clear_mode", "hash_mode", "bcount_mode", "diff_mode", "diff_max_count", "sync_mode", "proxy", "proxy_url",
    "unknown_word",
]


@pytest.mark.parametrize("word", COMMAND_WORDS)
def test_control_bytes_in_a_command_word_reach_no_terminal(tmp_path, word):
    src = tmp_path / "in.bin"
    src.write_bytes(data(8192))
    r = zq(f"if={src}", f"of={tmp_path / 'o.bin'}", f"{word}={TITLE}", timeout=60)
    assert_clean(r)
    assert b"\033" not in r.stdout + r.stderr and b"\007" not in r.stdout + r.stderr, text(r)


# Each key of a device name with a value that decodes to the same bytes.
DEVICE_KEYS = [
    "alg", "key", "flags", "sector_size", "vol_idx", "sector_off", "connect_timeout", "read_timeout",
    "write_timeout", "proxy", "proxy_url", "username", "password", "cookie", "debug", "pack", "size", "wcache",
    "wcache_read", "wcache_max_size", "fsize", "pack_level", "no_such_key",
]


@pytest.mark.parametrize("where", ["if", "of"])
@pytest.mark.parametrize("key", DEVICE_KEYS)
def test_control_bytes_decoded_from_a_device_key_reach_no_terminal(tmp_path, key, where):
    src = tmp_path / "in.bin"
    src.write_bytes(data(8192))
    names = {"if": f"{src}", "of": f"{tmp_path / 'o.bin'}"}
    names[where] += f"?{key}=%1b]0;pwned%07x"
    r = zq(f"if={names['if']}", f"of={names['of']}", timeout=60)
    assert_clean(r)
    assert b"\033" not in r.stdout + r.stderr and b"\007" not in r.stdout + r.stderr, text(r)


def test_a_number_word_and_an_output_name_show_their_control_bytes_escaped(tmp_path):
    r = zq(f"bs={TITLE}")
    assert r.returncode == 1, text(r)
    assert b"error: invalid number [\\033]0;pwned\\a] for [bs]" in r.stderr, text(r)
    assert_clean(r)
    src = tmp_path / "in.bin"
    body = data(8192)
    src.write_bytes(body)
    out = tmp_path / "o\033[2J.bin"
    r = zq(f"if={src}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert read(out) == body
    assert b"out_file=[%s/o\\033[2J.bin]" % str(tmp_path).encode() in r.stderr, text(r)
    assert_clean(r)


def test_a_file_name_made_by_someone_else_is_shown_escaped(tmp_path):
    # A name holding a line end, a bell, an 8-bit CSI and bytes that are
    # not UTF-8; the debug console shows the name in more lines.
    name = os.fsencode(tmp_path) + b"/in\n\007\x9b2J\xff.bin"
    with open(name, "wb") as f:
        f.write(data(4096))
    r = zq(os.fsdecode(b"if=" + name), f"of={tmp_path / 'o.bin'}", env={"ZQ_SH_DBG": "1"})
    assert r.returncode == 0, text(r)
    assert read(tmp_path / "o.bin") == data(4096)
    assert b"in_file=[%s/in\\n\\a\\2332J\\377.bin]" % os.fsencode(tmp_path) in r.stderr, text(r)
    assert_clean(r, internal=False)
    assert b"\x9b" not in r.stderr and b"\xff" not in r.stderr, text(r)

"""Names and values read as typed or refused with their line: a name of up
to 8191 characters works with its keys and a longer one is refused naming
the word and the limit; a value the program reads itself that does not
decode as typed (a %00, a '%' without two hexadecimal digits), or a key
given twice with different values, is refused naming the key and never its
value, before anything is opened; items an HTTP server reads go to it as
typed; a password of a URL inside any value is never shown back. E01 case
values are judged by ewfinfo."""
import os

import pytest

from dd_e2e import make, read, text, zq
from ewf_e2e import run
from test_name_values import NO_PROXY_ENV, Recorder, ewf_header  # noqa: F401 (Recorder serves the fixture)
from test_name_values import servers  # noqa: F401 (a fixture)

SECRET = "SeKr3tVal"
PASSWORD = "NESTPW99"
NO_CACHE_ENV = dict(NO_PROXY_ENV, ZQ_CACHE=None)


def err_of(r):
    return r.stderr.decode(errors="replace")


def refused_with(r, said, before_open=True):
    assert r.returncode == 1, text(r)
    assert said in err_of(r), text(r)
    # Said once, on its own line, and nothing was opened.
    assert err_of(r).count(said) == 1, text(r)
    if before_open:
        assert "in_file=" not in err_of(r) and "out_file=" not in err_of(r), text(r)


def never_shown(r, *secrets):
    both = r.stdout + r.stderr
    for s in secrets:
        assert s.encode() not in both, (s, text(r))


# ---- names as long as a name may be ----

# (characters of the input name, what happens)
NAME_LENGTHS = [(8100, None), (8191, None), (8192, "error: the value for [if] is longer than 8191 characters"),
                (9000, "error: the value for [if] is longer than 8191 characters")]


@pytest.mark.parametrize("length,said", NAME_LENGTHS, ids=[str(n) for n, _ in NAME_LENGTHS])
def test_a_name_up_to_8191_characters_works_with_its_keys_a_longer_one_is_refused(tmp_path, servers, length, said):
    body = os.urandom(8192)
    web = servers(body=body)
    out = tmp_path / "out.bin"
    head = f"http://127.0.0.1:{web.port}/f.bin?read_timeout=30&connect_timeout=5&sig="
    name = head + "s" * (length - len(head))
    assert len(name) == length
    r = zq(f"if={name}", f"of={out}", "retry_open=0", env=NO_PROXY_ENV)
    if said:
        refused_with(r, said)
        assert web.seen == [] and not out.exists()
        return
    assert r.returncode == 0, text(r)
    assert read(out) == body
    assert "url too long" not in err_of(r) and "url_set_query" not in err_of(r), text(r)
    # The program's keys are taken out; the server's item goes whole.
    got = [line for line in web.seen if line.startswith("GET")]
    assert got, web.seen
    for line in got:
        assert "timeout" not in line, line
        assert line.split(" ")[1] == "/f.bin?sig=" + "s" * (length - len(head)), line[:120]


@pytest.mark.parametrize("ext", ["E01", "vmdk"])
def test_an_image_name_without_room_for_the_keys_the_run_adds_is_refused(tmp_path, ext):
    src = tmp_path / "in.bin"
    make(src, 64 * 1024)
    head = f"{tmp_path}/x.{ext}?password="
    r = zq(f"if={src}", f"of={head}{'p' * (8191 - len(head))}")
    # Known once the input is open: the output is not made.
    refused_with(r, "error: of: the name has no room for [fsize], which the run adds", before_open=False)
    assert not [p for p in os.listdir(tmp_path) if p != "in.bin"], os.listdir(tmp_path)
    # With room for them, the same name works.
    r = zq(f"if={src}", f"of={head}{'p' * (8000 - len(head))}")
    assert r.returncode == 0, text(r)


@pytest.mark.parametrize("length,said", [(8100, None), (8191, "the name has no room for [connect_timeout] of the "
                                                           "client file")])
def test_a_time_out_of_the_client_file_goes_into_the_name_or_the_name_is_refused(tmp_path, servers, length, said):
    conf = tmp_path / "conf"
    conf.mkdir()
    client = conf / "zq_client.ini"
    client.write_text("[conf]\nconnect_timeout=9\n")
    os.chmod(client, 0o600)
    body = os.urandom(4096)
    web = servers(body=body)
    out = tmp_path / "out.bin"
    head = f"http://127.0.0.1:{web.port}/f.bin?sig="
    r = zq(f"if={head}{'s' * (length - len(head))}", f"of={out}", "retry_open=0",
           env=dict(NO_PROXY_ENV, ZQ_ENV_CONF_DIR=str(conf)))
    if said:
        # Told by the open, as every device the run cannot open.
        assert r.returncode == 2, text(r)
        assert said in err_of(r) and err_of(r).count(said) == 1, text(r)
        assert web.seen == [] and not out.exists()
        return
    assert r.returncode == 0, text(r)
    assert read(out) == body
    assert all("timeout" not in line for line in web.seen), web.seen


def test_a_proxy_word_without_room_in_the_name_is_refused_and_nothing_is_sent(tmp_path, servers):
    web = servers(body=b"x" * 4096)
    head = f"http://127.0.0.1:{web.port}/f.bin?sig="
    r = zq(f"if={head}{'s' * (8180 - len(head))}", f"of={tmp_path / 'out.bin'}",
           f"proxy_url=http://u:{PASSWORD}@127.0.0.1:{web.port}/", env=NO_PROXY_ENV)
    refused_with(r, "error: if: the name has no room for [proxy_url], which the run adds")
    never_shown(r, PASSWORD)
    assert web.seen == []


# ---- values read as typed, or refused ----

# (key=value on the output name, E01 output?, what the refusal says)
HOLDS_PCT = "has a value that holds a '%' that does not start two hexadecimal digits"
BAD_VALUES = [
    ("flags=%20readonly", False, "query key [flags] has an unusable value"),
    ("flags=readonly%20", False, "query key [flags] has an unusable value"),
    ("flags=%0Areadonly", False, "query key [flags] has an unusable value"),
    ("read_timeout=%205", False, "query key [read_timeout] has an unusable value"),
    (f"password={SECRET}%zz", False, f"query key [password] {HOLDS_PCT}"),
    (f"password={SECRET}%00q", False, "query key [password] has a value that holds %00"),
    (f"cookie={SECRET}%", False, f"query key [cookie] {HOLDS_PCT}"),
    (f"key={SECRET}%2", False, f"query key [key] {HOLDS_PCT}"),
    (f"examiner={SECRET}%00b", True, "query key [examiner] has a value that holds %00"),
    (f"examiner={SECRET}%zzb", True, f"query key [examiner] {HOLDS_PCT}"),
    (f"examiner={SECRET}%4", True, f"query key [examiner] {HOLDS_PCT}"),
    (f"examiner={SECRET}%", True, f"query key [examiner] {HOLDS_PCT}"),
    (f"examiner={SECRET}%%b", True, f"query key [examiner] {HOLDS_PCT}"),
    (f"description=x%G1{SECRET}", True, f"query key [description] {HOLDS_PCT}"),
    ("read_timeout=5&read_timeout=6", False, "query key [read_timeout] is given twice with different values"),
    (f"examiner={SECRET}&case_number=1&examiner=B", True, "query key [examiner] is given twice with different values"),
    (f"password={SECRET}&password=x", False, "query key [password] is given twice with different values"),
]


@pytest.mark.parametrize("query,e01,said", BAD_VALUES, ids=[c[0][:28] for c in BAD_VALUES])
def test_a_value_that_does_not_decode_as_typed_is_refused_naming_the_key(tmp_path, query, e01, said):
    src = tmp_path / "in.bin"
    make(src, 64 * 1024)
    out = tmp_path / ("x.E01" if e01 else "keep.bin")
    old = None if e01 else make(out, 10000, seed=7)
    r = zq(f"if={src}", f"of={out}?{query}", "bs=4k")
    refused_with(r, f"error: of: {said}")
    never_shown(r, SECRET)
    if e01:
        assert not [p for p in os.listdir(tmp_path) if p != "in.bin"], os.listdir(tmp_path)
    else:
        assert read(out) == old


def test_a_readonly_flag_spelled_plainly_keeps_the_output(tmp_path):
    # The form the check passes is the form the open uses.
    src, out = tmp_path / "in.bin", tmp_path / "keep.bin"
    make(src, 4096)
    old = make(out, 10000, seed=7)
    r = zq(f"if={src}", f"of={out}?flags=readonly")
    refused_with(r, "query key [flags]: readonly, and the device is opened for writing")
    assert read(out) == old


def test_a_key_given_twice_with_one_value_is_taken(tmp_path):
    src, out = tmp_path / "in.bin", tmp_path / "out.bin"
    body = make(src, 4096)
    r = zq(f"if={src}?read_timeout=5&read_timeout=%35", f"of={out}")
    assert r.returncode == 0, text(r)
    assert read(out) == body


def test_case_values_that_decode_are_stored_as_typed(tmp_path):
    src, out = tmp_path / "in.bin", tmp_path / "x.E01"
    make(src, 64 * 1024)
    # Blanks a %20 puts around a value are kept; those around the quoted
    # name go, as ever.
    r = zq(f"if={src}",
           f"of= '{out}?examiner=50%25%25%20sure&case_number=%41%42-%2542&description=a%2Bb%3Dc&ewf_notes=%20n%20'  ")
    assert r.returncode == 0, text(r)
    info = run("ewfinfo", out)
    assert info.returncode == 0, text(info)
    shown = info.stdout.decode()
    assert ewf_header(shown, "Examiner name") == "50%% sure", shown
    assert ewf_header(shown, "Case number") == "AB-%42", shown
    assert ewf_header(shown, "Description") == "a+b=c", shown
    assert ewf_header(shown, "Notes") == " n ", shown


def test_items_for_an_http_server_go_to_it_as_typed(tmp_path, servers):
    body = os.urandom(4096)
    web = servers(body=body)
    out = tmp_path / "out.bin"
    r = zq(f"if=http://127.0.0.1:{web.port}/f.bin?sig=a%zz&x=%00&y=%&z=1&z=2&read_timeout=30", f"of={out}",
           "retry_open=0", env=NO_PROXY_ENV)
    assert r.returncode == 0, text(r)
    assert read(out) == body
    assert any(line.split(" ")[1] == "/f.bin?sig=a%zz&x=%00&y=%&z=1&z=2" for line in web.seen), web.seen


def test_a_password_the_server_would_get_cut_is_refused_before_it_is_sent(tmp_path, servers):
    web = servers(body=b"x" * 4096)
    out = tmp_path / "out.bin"
    r = zq(f"if=http://127.0.0.1:{web.port}/f.bin?username=u&password={SECRET}%00q", f"of={out}",
           "retry_open=0", env=NO_PROXY_ENV)
    refused_with(r, "error: if: query key [password] has a value that holds %00")
    never_shown(r, SECRET)
    assert web.seen == [] and not out.exists()


# ---- a URL's password inside any value ----

WORDS = ["bs", "mbs", "count", "seek", "skip", "offset", "status", "ibs", "obs", "conv", "iflag", "oflag", "level",
         "retry_open", "bad_fill_str", "bad_skip_sectors", "bad_retry_count", "retry_timeout_minutes",
         "retry_delay_seconds", "disable_os_hibernate", "disable_pack_transport", "cool_down", "bs_count",
         "clear_mode", "hash_mode", "bcount_mode", "diff_mode", "diff_max_count", "sync_mode", "proxy", "proxy_url"]
NESTED = [f"http://u:{PASSWORD}@h:1/", f"http%3A%2F%2Fu%3A{PASSWORD}%40h%3A1%2F", f"ftp://u:{PASSWORD}@h/x?a=1"]


@pytest.mark.parametrize("value", NESTED, ids=["typed", "encoded", "query"])
@pytest.mark.parametrize("word", WORDS)
def test_a_command_word_never_shows_a_password_in_its_value(tmp_path, word, value):
    src = tmp_path / "in.bin"
    make(src, 4096)
    r = zq(f"if={src}", f"of={tmp_path / 'out.bin'}", f"{word}={value}", "retry_open=0", timeout=60,
           env=NO_CACHE_ENV)
    never_shown(r, PASSWORD)


@pytest.mark.parametrize("value", NESTED[:2], ids=["typed", "encoded"])
@pytest.mark.parametrize("query,said", [
    ("alg={}", "error: if: Unsupported encryption algorithm: http://u@h:1/"),
    ("alg={}&key=" + "ab" * 32, "error: if: Unsupported encryption algorithm: http://u@h:1/"),
    ("wcache={}", "ZQ_CACHE names no directory for it"),
    ("pack_level={}", "query key [pack_level] has an unusable value"),
])
def test_a_refused_key_never_shows_a_password_in_its_value(tmp_path, query, said, value):
    src = tmp_path / "in.bin"
    make(src, 4096)
    r = zq(f"if={src}?{query.format(value)}", f"of={tmp_path / 'out.bin'}", env=NO_CACHE_ENV)
    assert r.returncode != 0, text(r)
    assert said in err_of(r), text(r)
    never_shown(r, PASSWORD)


@pytest.mark.parametrize("word,said", [
    ("bs", "error: invalid number [http://u@h:1/] for [bs]"),
    ("level", "error: invalid level [http://u@h:1/]"),
    ("conv", "error: invalid arg [http://u@h:1/] in [conv]"),
])
def test_a_refused_word_shows_the_url_without_its_password(tmp_path, word, said):
    r = zq(f"{word}=http://u:{PASSWORD}@h:1/", f"of={tmp_path / 'out.bin'}")
    assert r.returncode == 1, text(r)
    assert said in err_of(r), text(r)
    never_shown(r, PASSWORD)


# file:// names are taken as typed, never %-decoded, where curl and python's
# urllib decode them: the file a decoder would name is neither read nor made.
FILE_LEAVES = ["a%41b", "sp%20ace", "pct%25", "x%2Fy", "e%C3%A9"]


@pytest.mark.parametrize("leaf", FILE_LEAVES)
def test_file_names_are_taken_as_typed_never_decoded(tmp_path, leaf):
    from urllib.parse import urlsplit
    from urllib.request import url2pathname

    def decoded(name):
        return url2pathname(urlsplit("file://" + name).path)

    src, out = tmp_path / leaf, tmp_path / ("out-" + leaf)
    assert decoded(str(src)) != str(src)
    make(src, 4096, seed=71)
    decoy = tmp_path / "decoy"
    make(decoy, 4096, seed=72)
    if os.path.dirname(decoded(str(src))) == str(tmp_path):
        os.link(decoy, decoded(str(src)))  # what a decoder would read
    r = zq(f"if=file://{src}", f"of=file://{out}")
    assert r.returncode == 0, text(r)
    assert read(out) == read(src)
    assert not os.path.exists(decoded(str(out)))

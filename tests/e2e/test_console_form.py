"""What a user sees at the default level is the report, the refusals
("error: ...", "open [...] error: ...") and "warning: ..." lines: never a
logger's internal line ("HH:MM:SS [pid] func(): ..."), a library's trace,
an "eno=" or the usage text after a refused value. Each case below is judged
by the exact bytes of the console, and where GNU dd does the same thing, by
what dd does (its status, its records, the system's reason it gives); full
disks are a real tmpfs where one can be mounted, other faults the failing-
disk shim."""
import os
import re
import resource
import shutil
import signal
import subprocess
import time

import pytest

from dd_e2e import ZQDD, _env, data, fault_env, gnu_dd, lines, make, read, records, text, zq
from test_cli import USAGE
from test_stop_jobs import Holding, _stop_when
from test_vdi_vmdk import small_disk  # noqa: F401 (a fixture)

K = 1024
M = 1024 * 1024
# The forms no line at the default level may take.
INTERNAL = re.compile(r"^\d\d:\d\d:\d\d|\b[a-z_0-9]+\(\): |eno=|errno=|^lib[a-z]+_[a-z_]+: |pl_dump_stack|chk_assert")
USER_LINE = re.compile(r"^(error: |warning: |open \[)")


def err_lines(stderr):
    """The console's lines that are not the report's."""
    report = re.compile(r"^(\d+\+\d+ records (in|out)|\d+ bytes \(|in_file=|out_file=|block_size=|is_contiue=|"
                        r"(in|out) type=|real_hash_mode=|diff_|sync_|hash_|clear_|bcount_|Check \d+|padding: )")
    return [l for l in lines(stderr) if l and not report.match(l)]


def assert_console(r, *want):
    """Every line that is not the report's is one of want (exact, or a
    compiled pattern it matches whole), each once, in order; none is an
    internal line."""
    got = err_lines(r.stderr)
    assert not [l for l in got if INTERNAL.search(l)], text(r)
    assert len(got) == len(want), text(r)
    for line, w in zip(got, want):
        assert (w.fullmatch(line) if isinstance(w, re.Pattern) else line == w), (line, w, text(r))
        assert USER_LINE.match(line), line


def dd_reason(r):
    """The system's reason that GNU dd gives on its last line."""
    last = r.stderr.decode(errors="replace").strip().splitlines()[0]
    return last.rsplit(": ", 1)[-1]


# ---- values and names refused before anything is opened ----

LONG = 9000
# (words with {d} for the test's folder, the whole console, GNU dd's words
# or None)
REFUSED = [
    ("bs=0", ["if={d}/in", "of={d}/out", "bs=0"], "error: bs=0 error range: [1-2147483647]\n",
     ["if={d}/in", "of={d}/out", "bs=0"]),
    ("name over 8191", ["if={d}/" + "a" * 8190, "of={d}/out"],
     "error: the value for [if] is longer than 8191 characters\n", ["if={d}/" + "a" * 8190, "of={d}/out"]),
    ("case value over 8191", ["if={d}/in", "of={d}/out.E01?case_number=7&examiner=" + "e" * LONG],
     "error: the value for [of] is longer than 8191 characters: its query key [examiner] holds %d of them\n"
     % LONG, None),
    ("fill pattern over 32", ["if={d}/in", "of={d}/out", "conv=bad_read", "bad_fill_str=" + "F" * 33],
     "error: the value for [bad_fill_str] is longer than 32 characters\n", None),
    ("no driver for the output", ["if={d}/in", "of=nosuchdrv://h/x"],
     "error: of: no driver serves [nosuchdrv://] names\n", None),
    ("no driver for the input", ["if=nosuchdrv://h/x", "of={d}/out"],
     "error: if: no driver serves [nosuchdrv://] names\n", None),
    ("http output", ["if={d}/in", "of=http://127.0.0.1:9/x"],
     "error: of: the [curl] driver that serves the name reads, and never writes\n", None),
    ("ftp output", ["if={d}/in", "of=ftp://u:Pw9secret@127.0.0.1:9/x"],
     "error: of: the [curl] driver that serves the name reads, and never writes\n", None),
    ("vdi output", ["if={d}/in", "of={d}/out.vdi"],
     "error: of: the [vdi] driver that serves the name reads, and never writes\n", None),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_refused_value_or_name_is_one_error_line(tmp_path, case):
    _, words, said, dd_words = case
    make(tmp_path / "in", 70000)
    r = zq(*[w.format(d=tmp_path) for w in words], env={"ZQ_PROXY_FILE": None})
    assert r.returncode == 1, text(r)
    assert r.stdout == b""
    # The line alone: no set-up lines, no usage text.
    assert r.stderr.decode() == said, text(r)
    assert "Pw9secret" not in said
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]
    if dd_words:
        assert gnu_dd(*[w.format(d=tmp_path) for w in dd_words]).returncode == 1


def test_a_too_long_value_is_told_without_the_usage_text_a_word_without_value_keeps_it(tmp_path):
    r = zq("of=" + "x" * 8200, text=True)
    assert r.returncode == 1 and USAGE not in r.stderr, r.stderr
    r = zq("noequals", text=True)
    assert r.returncode == 1 and r.stderr == "error: unrecognized operand [noequals]\n" + USAGE


# ---- devices of the file layer, as GNU dd takes them ----

@pytest.mark.parametrize("dev", ["/dev/zero", "/dev/random", "/dev/null"])
def test_writing_the_zero_and_random_devices_is_a_copy_as_with_dd(tmp_path, dev):
    src = tmp_path / "in"
    make(src, 300 * K + 17)
    r = zq(f"if={src}", f"of={dev}", "bs=64k")
    want = gnu_dd(f"if={src}", f"of={dev}", "bs=64k")
    assert r.returncode == want.returncode == 0, text(r)
    assert_console(r)
    assert records(r.stderr) == records(want.stderr)


def test_a_standard_stream_opened_the_other_way_is_one_open_line(tmp_path):
    src, out = tmp_path / "in", tmp_path / "stdout.bin"
    make(src, 4096)
    with open(out, "wb") as f:
        r = subprocess.run([ZQDD, "if=/dev/stdout", f"of={tmp_path / 'x'}"], stdout=f, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, env=_env(None), timeout=120)
    assert r.returncode == 2, text(r)
    assert_console(r, "open [/dev/stdout] error: standard output is written, never read")
    assert read(out) == b"" and not (tmp_path / "x").exists()
    r = zq(f"if={src}", "of=/dev/stdin", input=b"")
    assert r.returncode == 1, text(r)
    assert_console(r, "open [/dev/stdin] error: standard input is read, never written")
    # Each the way it goes, as dd takes them.
    for words in ([], ["if=/dev/stdin", "of=/dev/stdout"]):
        r = zq(*words, "bs=3", input=b"hello")
        want = gnu_dd(*words, "bs=3", input=b"hello")
        assert r.returncode == want.returncode == 0 and r.stdout == want.stdout == b"hello", text(r)
        assert records(r.stderr) == records(want.stderr)


def test_a_proxy_name_without_a_proxy_file_says_how_to_name_one(tmp_path):
    r = zq("if=http://127.0.0.1:9/x?proxy=tp", f"of={tmp_path / 'out'}", "retry_open=0",
           env={"ZQ_PROXY_FILE": None, "ZQ_ENV_CONF_DIR": None, "http_proxy": None})
    assert r.returncode == 2, text(r)
    assert_console(r, "open [http://127.0.0.1:9/x?proxy=tp] error: the proxy [tp] is named, but no proxy file is "
                      "set: name one with the environment variable ZQ_PROXY_FILE (a zq_proxy.ini holding the "
                      "proxy), or give the proxy as proxy_url=")
    assert not (tmp_path / "out").exists()


# ---- failures of a run, against GNU dd on the same fault ----

def test_skip_past_the_end_is_one_line(tmp_path):
    src = tmp_path / "in"
    make(src, 100000)
    r = zq(f"if={src}", f"of={tmp_path / 'out'}", "bs=4k", "skip=100")
    assert r.returncode == 7, text(r)
    assert_console(r, f"error: skip=100: offset 409600 is at or past the end of the input [{src}] (100000 bytes)")


def small_files():
    """The kernel refuses files past 8 KiB (RLIMIT_FSIZE), with EFBIG and
    not the signal."""
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def test_a_seek_the_output_cannot_be_cut_to_gives_the_systems_reason(tmp_path):
    src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
    make(src, 8192)
    for f in (out, ref):
        make(f, 100)
    runs = [subprocess.run([prog, f"if={src}", f"of={o}", "bs=4k", "seek=4"], capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL, env=_env(None), preexec_fn=small_files)
            for prog, o in ((ZQDD, out), ("dd", ref))]
    r, want = runs
    assert r.returncode == want.returncode == 1, text(r)
    reason = dd_reason(want)
    assert reason == "File too large" and b"16384 bytes" in want.stderr, want.stderr
    assert_console(r, f"error: seek=4: the output [{out}] cannot be truncated to 16384 bytes: {reason}")
    assert read(out) == read(ref)


@pytest.mark.parametrize("errno_name,shim", [("EIO", {"write": "65536-65537"}),
                                             ("ENOSPC", {"short_write": 65536})])
def test_a_failed_write_of_a_file_gives_the_systems_reason(tmp_path, errno_name, shim):
    src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
    make(src, 256 * K)
    extra = {"write_errno": errno_name} if "write" in shim else {}
    for f in (out, ref):
        f.write_bytes(b"")
    r = zq(f"if={src}", f"of={out}", "bs=64k", "conv=notrunc", env=fault_env(out, **shim, **extra))
    want = gnu_dd(f"if={src}", f"of={ref}", "bs=64k", "conv=notrunc", env=fault_env(ref, **shim, **extra))
    assert r.returncode == want.returncode == 1, text(r)
    assert_console(r, f"error: writing [{out}] at offset 65536: {dd_reason(want)}")
    assert read(out) == read(ref)


def test_an_error_after_a_progress_line_starts_a_line_of_its_own(tmp_path):
    """Standard input fed block by block until the progress line shows, then
    on to where the output fails."""
    out, err_path = tmp_path / "out", tmp_path / "err"
    fail_at = 32 * M
    env = _env(fault_env(out, write=f"{fail_at}-{fail_at + 1}", write_errno="EIO"))
    chunk = data(64 * K, seed=9)
    with open(err_path, "wb") as err:
        p = subprocess.Popen([ZQDD, f"of={out}", "bs=64k"], stdin=subprocess.PIPE, stderr=err, env=env)
        try:
            fed = 0
            for _ in range(600):
                if b"\r" in read(err_path):
                    break
                p.stdin.write(chunk)
                p.stdin.flush()
                fed += len(chunk)
                time.sleep(0.1)
            assert b"\r" in read(err_path), "no progress line"
            while fed <= fail_at:
                p.stdin.write(chunk)
                fed += len(chunk)
            p.stdin.close()
            rc = p.wait(timeout=120)
        except BrokenPipeError:
            rc = p.wait(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    shown = read(err_path)
    assert rc == 1, shown
    assert f"\nerror: writing [{out}] at offset {fail_at}: Input/output error\n".encode() in shown, shown


def test_a_stream_longer_than_a_fixed_output_says_what_does_not_fit(tmp_path):
    """dd onto a full device ends with the system's "No space left on
    device"; the run fills the device as dd does and says why it ends."""
    dev = "dev://umem_disk?size=1000"
    r = zq(f"of={dev}", "bs=64k", input=data(M))
    want = gnu_dd("of=/dev/full", "bs=64k", input=data(M))
    assert r.returncode == want.returncode == 1, text(r)
    assert dd_reason(want) == "No space left on device", want.stderr
    # The name as the device layer shows it, with the path it gives a host.
    assert_console(r, "error: the input does not fit the output [dev://umem_disk/?size=1000]: its 1000 bytes are "
                      "full and the input holds more")


def test_a_clear_that_cannot_write_gives_the_systems_reason(tmp_path):
    out = tmp_path / "out"
    make(out, 256 * K)
    r = zq(f"of={out}", "clear_mode=0", "bs=64k", env=fault_env(out, write="70000-70001", write_errno="EIO"))
    assert r.returncode == 1, text(r)
    assert_console(r, f"error: clearing [{out}] at offset 65536: Input/output error")


def test_an_input_that_ends_before_its_size_is_told_in_the_users_words(tmp_path):
    """The input says it holds 1 MiB and gives 300000 bytes (a file cut
    while it is copied): dd copies what it gets; the run copies the same
    bytes and says what is missing."""
    src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
    make(src, M)
    r = zq(f"if={src}", f"of={out}", "bs=64k", env=fault_env(src, short_read=300000))
    want = gnu_dd(f"if={src}", f"of={ref}", "bs=64k", env=fault_env(src, short_read=300000))
    assert want.returncode == 0 and r.returncode == 1, text(r)
    assert read(out) == read(ref) and len(read(out)) == 300000
    assert_console(r, f"error: the input [{src}] ended early: {M - 300000} of the {M} bytes to copy were not read")


def test_a_sync_that_cannot_cut_its_output_gives_the_systems_reason(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 200 * K)
    make(out, 300 * K, seed=2)
    r = zq(f"if={src}", f"of={out}", "sync_mode=1", env=fault_env(out, truncate_errno="EIO"))
    assert r.returncode != 0, text(r)
    assert_console(r, f"error: sync: the output [{out}] cannot be cut to {200 * K} bytes, the input's end: "
                      "Input/output error")


@pytest.mark.parametrize("side", ["out", "in"])
def test_a_sync_that_cannot_write_or_read_its_pieces_gives_the_reason(tmp_path, side):
    """A write refused by the output, as dd meets it on the same file; an
    input that gives fewer bytes than its size: the pieces before the fault
    are synced, and the one line says what stopped the rest."""
    src, out, ref = tmp_path / "in", tmp_path / "out", tmp_path / "ref"
    want_in = make(src, 300000, seed=3)
    for f in (out, ref):
        make(f, 300000, seed=4)
    if side == "out":
        r = zq(f"if={src}", f"of={out}", "sync_mode=1", "bs=64k",
               env=fault_env(out, write="70000-70001", write_errno="EIO"))
        want = gnu_dd(f"if={src}", f"of={ref}", "bs=300000", "conv=notrunc",
                      env=fault_env(ref, write="70000-70001", write_errno="EIO"))
        assert r.returncode == want.returncode == 1, text(r)
        assert_console(r, f"error: writing [{out}] at offset 0: {dd_reason(want)}")
    else:
        r = zq(f"if={src}", f"of={out}", "sync_mode=1", "bs=64k", env=fault_env(src, short_read=100000))
        assert r.returncode == 3, text(r)
        assert_console(r, f"error: the input [{src}] ended early: nothing could be read at offset 100000, "
                          "before its end")
        assert read(out)[:100000] == want_in[:100000]


# ---- E01 outputs that cannot be written ----

def e01_console(r, out, *want):
    assert r.returncode == 1, text(r)
    assert_console(r, *want)
    # Nothing takes the set's names.
    assert not os.path.exists(out)


def test_an_e01_onto_a_full_disk_says_the_disk_is_full(tmp_path, small_disk):  # noqa: F811
    src, out = tmp_path / "in", small_disk / "x.E01"
    make(src, 10 * M)
    r = zq(f"if={src}", f"of={out}", "bs=64k")
    e01_console(r, out, re.compile(re.escape(f"error: writing [{out}] at offset ") + r"\d+: No space left on device"),
                re.compile(re.escape(f"warning: the image [{out}] was not finished: the ") +
                           r"\d+ bytes written are removed, and nothing is written under its names"))


@pytest.mark.parametrize("fault,said", [
    ({"write": "100000-100001", "write_errno": "EIO"},
     r"error: writing \[{out}\] at offset \d+: Input/output error"),
    ({"close_errno": "EIO"},
     r"error: finishing \[{out}\]: the image \[{out}\] could not be completed: nothing is written there "
     r"\(Input/output error\)"),
], ids=["write", "close"])
def test_an_e01_that_fails_with_an_io_error_says_so(tmp_path, fault, said):
    src, out = tmp_path / "in", tmp_path / "x.E01"
    make(src, 2 * M)
    r = zq(f"if={src}", f"of={out}", "bs=64k", env=fault_env("", name="x.E01", **fault))
    want = [re.compile(said.format(out=re.escape(str(out))))]
    if "write" in fault:
        want.append(re.compile(re.escape(f"warning: the image [{out}] was not finished: the ") +
                               r"\d+ bytes written are removed, and nothing is written under its names"))
    e01_console(r, out, *want)


# ---- the settings file ----

@pytest.fixture
def prog(tmp_path):
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    return d / "zqdd"


def run_with_settings(prog, body, tmp_path):
    ini = prog.parent / "zqdd.ini"
    ini.write_text(body)
    os.chmod(ini, 0o644)
    src = tmp_path / "in"
    if not src.exists():
        make(src, 4096)
    r = subprocess.run([str(prog), f"if={src}", f"of={tmp_path / 'out'}"], capture_output=True,
                       stdin=subprocess.DEVNULL, env=_env({"ZQ_LOG_LEVEL": None}), timeout=120)
    return r, ini


NOT_USED = "warning: settings file [{ini}] line {n} is neither key=value, [section] nor a comment: it is ignored"
# (settings, the lines said, whether the log file they name is written)
SETTINGS = [
    ("[log]\nfile={log}\nthis is junk\n", [NOT_USED.format(ini="{ini}", n=3)], True),
    ("[log]\n[broken\nfile={log}\n", [NOT_USED.format(ini="{ini}", n=2)], True),
    ("this is junk\n\n[log]\n; a comment\n   \nfile={log}\nPassw0rdLine\n",
     [NOT_USED.format(ini="{ini}", n=1), NOT_USED.format(ini="{ini}", n=7)], True),
    ("[log]\nfile={log}\nx=" + "a" * 1100 + "\n",
     ["warning: settings file [{ini}] line 3 is longer than 1022 characters: none of the file is used"], False),
    ("[log]\nfile={log}\n[bd_plugins_load]\n0=/nonexistent/libnothere.so\n",
     ["warning: plug-in [/nonexistent/libnothere.so] refused: no such file"], True),
]


@pytest.mark.parametrize("body,said,logged", SETTINGS, ids=["junk", "broken section", "two", "too long", "plug-in"])
def test_a_settings_line_that_is_not_used_is_said_once_with_its_file_and_line(prog, tmp_path, body, said, logged):
    log = tmp_path / "run.log"
    r, ini = run_with_settings(prog, body.format(log=log), tmp_path)
    assert r.returncode == 0, text(r)
    assert_console(r, *[s.format(ini=ini) for s in said])
    # A line's text is never shown: it may be a password typed in the wrong place.
    assert b"Passw0rd" not in r.stderr and b"junk" not in r.stderr
    assert log.exists() == logged
    assert read(tmp_path / "out") == read(tmp_path / "in")


# ---- a stop during a diff or sync over a zqsd device ----

@pytest.mark.parametrize("mode", ["diff_mode=byte", "diff_mode=bs", "sync_mode=1"])
def test_a_stopped_diff_or_sync_over_zqp_says_only_the_stop(tmp_path, mode):
    root = tmp_path / "root"
    root.mkdir()
    make(root / "disk", 4 * M, seed=5)
    local = tmp_path / "local"
    before = make(local, 4 * M, seed=6)
    with Holding(root, 10104) as srv:
        dev = "zqp://zq:secret@127.0.0.1:%d/disk" % srv.port
        status, took, err = _stop_when([f"if={dev}", f"of={local}", mode, "bs=64k", "bs_count=16"],
                                       srv.held.is_set, tmp_path / "err")
    shown = err.decode(errors="replace")
    assert status == 8, shown
    assert "error" not in shown and "canceled" not in shown, shown
    assert not [l for l in err_lines(err) if INTERNAL.search(l)], shown
    # The stop's report is there, and nothing was synced.
    assert re.search(r"^(0 bytes \(0\) diff_hash|Check 0 \(0\) Sync 0 \(0\) Bytes), ", shown, re.M), shown
    assert read(local) == before

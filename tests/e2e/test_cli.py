"""The zqdd command line: usage text, version, bad words and set-up lines."""
import re

import pytest

from dd_e2e import zq

USAGE_LINES = [
    "zqdd v1.7.7.0 (2025-11-27) [big] - convert and copy a file [staic]",
    "",
    "usage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]",
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]",
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]",
    "status=[noxfer|none|md5|sha1] retry_open=NUM level=[LEVEL]",
    "\tbs=BYTES    read and write BYTES bytes at a time",
    "\tibs=N       Read N bytes at a time",
    "\tobs=N       Write N bytes at a time",
    "\tmbs=N       Sync Diff N bytes at a time",
    "\tcount=N     copy only N input blocksn",
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output",
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input",
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes",
    "\tif=FILE     read from FILE instead of stdin",
    "\tof=FILE     write to FILE instead of stdout",
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]",
    "\tconv=notrunc   Don't truncate output file",
    "\tconv=noerror   Stop at the first read error instead of filling it",
    "\tconv=bad_read  Allows damaged sector fills to continue reading",
    "\tconv=sync      Pad blocks with zeros",
    "\tconv=fsync     Physically write data out before finishing",
    "\tconv=swab      Swap every pair of bytes",
    "\tconv=resume    Continue writing at the end of the output file",
    "\tconv=off_blocks offset=N is in BLOCKS",
    "\tconv=cal_one_task [hash bcount] is computed using one thread",
    "\tconv=cal_force_local [hash bcount] force local calculation",
    "\tiflag=skip_bytes skip=N is in bytes",
    "\toflag=seek_bytes seek=N is in bytes",
    "\tiflag=direct   use direct I/O for data",
    "\tiflag=file Open as a file, otherwise parse as a supported image format",
    "\tiflag=vss   use windows shadow copy file",
    "\tretry_timeout_minutes=NUM  Retry limit time minutes",
    "\tretry_delay_seconds=NUM  Retry delay interval seconds",
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors",
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors",
    "\tbad_retry_count=NUM maximum number of retries for a sector read error",
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation",
    "\tdisable_pack_transport=[1|0] disable pack transport",
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device",
    "\tbs_count=[1-4096] The number of hash blocks is cal each time",
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random",
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]",
    "\tbcount_mode=[u8] Calculate the distribution of data",
    "\tdiff_mode=[byte|bs|bin] Compare mode",
    "\tdiff_max_count=[1-8192] Record the maximum number of different positions",
    "\tsync_mode=[auto] Synchronize file data",
    "\tstatus=noxfer  Suppress rate output",
    "\tstatus=none    Suppress all output",
    "\tstatus=md5     output MD5 value of copy data",
    "\tproxy=[name] zq_proxy.ini proxy_name",
    "\tproxy_url=[http|sock4|sock5] set proxy url",
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]",
    "",
    "",
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T",
]
USAGE = "\n".join(USAGE_LINES) + "\n"


def run(*args, env=None, timeout=60):
    return zq(*args, env=env, timeout=timeout, text=True)


def test_version():
    r = run("-v")
    assert (r.returncode, r.stdout) == (0, "1.7.7.0\n")


# A word or value refused for a reason the usage text cannot show is named
# in one line before it.
# Every word the usage text offers is one the command takes: a word it
# refuses as unknown would send a reader of the usage astray.
USAGE_KEYS = sorted({m for l in USAGE_LINES for m in re.findall(r"(?:^|[\s\[])([a-z_]+)=", l)})
# The words of the lists it offers (conv=[a|b], conv=CONVS [a,b,], conv=a).
USAGE_LIST_WORDS = sorted({(k, w) for l in USAGE_LINES
                           for k, ws in re.findall(r"\b(conv|iflag|oflag|status)=(?:CONVS\s+)?\[?([a-z0-9_|,]+)", l)
                           for w in re.split(r"[|,]", ws) if w})


@pytest.mark.parametrize("key", USAGE_KEYS)
def test_usage_names_only_words_the_command_takes(key, tmp_path):
    word = {"if": f"if={tmp_path}/in", "of": f"of={tmp_path}/out"}.get(key, key + "=1")
    r = run(f"if={tmp_path}/in", f"of={tmp_path}/out", word)
    assert "unrecognized operand" not in r.stderr, r.stderr


@pytest.mark.parametrize("key,word", USAGE_LIST_WORDS)
def test_usage_names_only_list_words_the_command_takes(key, word, tmp_path):
    r = run(f"if={tmp_path}/in", f"of={tmp_path}/out", f"{key}={word}")
    assert f"invalid arg [{word}]" not in r.stderr, r.stderr


def test_usage_offers_the_retry_and_proxy_words():
    assert "retry_open" in USAGE_KEYS and "retry" not in USAGE_KEYS
    assert "proxy" in USAGE_KEYS and "proxy_name" not in USAGE_KEYS


@pytest.mark.parametrize("args,named", [
    (["-v", "if=x"], "error: unrecognized operand [-v]\n"),  # -v is only the version when alone
    (["noequals"], "error: unrecognized operand [noequals]\n"),
    (["bogus=1"], "error: unrecognized operand [bogus]\n"),
    (["cool_down=5"],
     "error: invalid arg [5] in [cool_down]: minutes of work and minutes of rest joined by - or _, as 5-1\n"),
    (["cool_down=99999999999999999999-1"],
     "error: invalid number [99999999999999999999-1] for [cool_down]: out of range [0, 2147483647 minutes each]\n"),
    (["cool_down=1-999999999999999999"],
     "error: invalid number [1-999999999999999999] for [cool_down]: out of range [0, 2147483647 minutes each]\n"),
    (["clear_mode=zz"], "error: invalid number [zz] for [clear_mode]\n"),
    (["clear_mode="], "error: invalid number [] for [clear_mode]\n"),
    (["hash_mode=md7"], "error: invalid arg [md7] in [hash_mode]\n"),
    (["hash_mode="], "error: invalid arg [] in [hash_mode]: no algorithm named\n"),
    (["diff_mode=xyz"], "error: invalid arg [xyz] in [diff_mode]: one of byte, bs, bin\n"),
])
def test_usage_errors_print_usage_and_exit_1(args, named):
    r = run(*args)
    assert r.returncode == 1
    assert r.stderr == named + USAGE
    assert r.stdout == ""


@pytest.mark.parametrize("word,listname,bad", [
    ("conv=notrunc,bogus", "conv", "bogus"),
    ("iflag=file,xx", "iflag", "xx"),
    ("oflag=direct,file,seek", "oflag", "seek"),
    ("status=md4", "status", "md4"),
])
def test_unknown_list_word_is_fatal(word, listname, bad):
    r = run(word)
    assert r.returncode == 1
    # The one line every refused word gets, without a logger's prefix.
    assert r.stderr == f"error: invalid arg [{bad}] in [{listname}]\n"
    assert r.stdout == ""


@pytest.mark.parametrize("args", [["ibs=0"], ["obs=0"], ["bs=0"]])
def test_zero_block_size_is_refused(args, tmp_path):
    r = run(f"if={tmp_path}/in", f"of={tmp_path}/out", *args)
    assert r.returncode == 1
    assert "error range: [1-2147483647]" in r.stderr
    assert "in_file=" not in r.stderr


def test_setup_lines_of_copy_hide_the_password(tmp_path):
    key = "abc" * 21 + "d"
    r = run(f"if=zqp://bob:s3cret@127.0.0.1:1/x?alg=aes&key={key}", f"of={tmp_path}/out", "bs=1M",
            "retry_delay_seconds=0")
    assert "s3cret" not in r.stderr and "abc" not in r.stderr
    lines = r.stderr.splitlines()
    assert any(l.startswith("in_file=[zqp://bob") and "dtype=[" in l for l in lines)
    assert f"out_file=[{tmp_path}/out] dtype=[" in r.stderr
    assert "block_size=[1048576]" in lines
    assert "is_contiue=[0]" in lines
    assert r.returncode != 0  # nothing was copied


def test_password_never_reaches_the_debug_log(tmp_path):
    r = run("if=zqp://bob:s3cret@127.0.0.1:1/x", f"of={tmp_path}/o", env={"ZQ_SH_DBG": "1"})
    assert "cmd=[" in r.stderr
    assert "s3cret" not in r.stderr


@pytest.mark.parametrize("args,expect", [
    (["clear_mode=100"], ["out_file=[", "clear_chr=[RANDOM]", "clear_bs_count=[1]"]),
    (["clear_mode=ff", "bs_count=4"], ["clear_chr=[FF]", "clear_bs_count=[4]"]),
    (["hash_mode=md5,sha256"], ["in_file=[", "hash_mode=[md5|sha256]", "hash_bs_count=[32]"]),
    (["bcount_mode=u8"], ["bcount_mode=u8", "bcount_bs_count=[32]"]),
    (["diff_mode=bs", "bs=64M"], ["diff_mode=[auto]", "diff_real_mode=[hash]", "diff_hash_mode=[auto]",
                                  "diff_hash_bs_count=[1024]", "diff_hash_bs=[65536]", "diff_max=8"]),
    (["diff_mode=bin"], ["diff_real_mode=[bin]", "diff_max=8"]),
    (["sync_mode=auto", "bs=64M"], ["sync_hash_mode=[auto]", "sync_hash_bs_count=[1024]", "sync_hash_bs=[65536]"]),
])
def test_mode_setup_lines(args, expect, tmp_path):
    r = run(f"if={tmp_path}/in", f"of={tmp_path}/out", *args)
    lines = r.stderr.splitlines()
    for e in expect:
        assert any(l.startswith(e) for l in lines), (e, r.stderr)


@pytest.mark.parametrize("args,msg", [
    (["sync_mode=auto", "mbs=0"], "hash_bs must > 0"),
    (["diff_mode=bs", "ibs=100000"], "hash_bs=65536 bs/hash_bs Must be a multiple"),
])
def test_diff_setup_refusals(args, msg, tmp_path):
    r = run(f"if={tmp_path}/in", f"of={tmp_path}/out", *args, env={"ZQ_SH_DBG": "1"})
    assert r.returncode == 1
    assert msg in r.stderr


def test_lone_double_dash_is_ignored(tmp_path):
    r = run("--", f"if={tmp_path}/in", "--", f"of={tmp_path}/out")
    assert r.stderr != USAGE
    assert "in_file=[" in r.stderr


@pytest.mark.parametrize("args,expect", [
    (["clear_mode=ab", "bs=4k", "bs_count=2"], ["clear_chr=[AB]", "bs_count=[2]"]),
    (["clear_mode=100", "bs=4k"], ["clear_chr=[RANDOM]", "bs_count=[1]"]),
    (["hash_mode=md5,sha256", "bs=4k"], ["hash_mode=[md5|sha256]", "bs_count=[32]", "use_thread_pool=[1]"]),
    (["hash_mode=md5", "bs=4k", "conv=cal_one_task"], ["use_thread_pool=[0]"]),
    (["bcount_mode=u8", "bs=4k", "bs_count=3"], ["bcount_mode=[byte]", "bs_count=[3]", "use_thread_pool=[1]"]),
    (["diff_mode=bs", "bs=64k", "mbs=64k", "bs_count=2", "diff_max_count=5"],
     ["diff_mode=[{algo}]", "max_diff=[5]", "bs_count=[2]", "use_thread_pool=[1]"]),
    (["diff_mode=bin", "bs=64k", "diff_max_count=7"], ["diff_mode=[bin]", "max_diff=[7]"]),
])
def test_worker_debug_dump_names_the_mode(args, expect, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    src.write_bytes(bytes(range(256)) * 256)
    out.write_bytes(bytes(range(256)) * 256)
    r = run(f"if={src}", f"of={out}", *args, env={"ZQ_SH_DBG": "1"})
    dump = [l.split("print_ctx(): ", 1)[1] for l in r.stderr.splitlines() if "print_ctx(): " in l]
    assert dump[:2] == [l for l in dump[:2] if l.startswith("ctx->")], r.stderr
    # A diff by hashes names the piece algorithm it chose for the two devices.
    chosen = {"xxh3_128": "pxxh3", "md5": "md5"}
    algo = [chosen[l.split("=", 1)[1]] for l in r.stderr.splitlines() if l.startswith("real_hash_mode=")]
    for e in expect:
        e = e.format(algo=algo[0] if algo else "?")
        assert e in dump, (e, dump, r.stderr)


@pytest.mark.parametrize("level", ["err", "crit"])
def test_data_cipher_open_failure_is_a_critical_log_line(level, tmp_path):
    src = tmp_path / "in"
    src.write_bytes(bytes(4096))
    r = run(f"if={src}", f"of={tmp_path}/out", f"level={level}",
            env={"ZQ_CRYPT_NAME": "des", "ZQ_CRYPT_KEY": "k" * 40})
    assert r.returncode == 1, r.stderr
    # A log line (time, process, function), still shown when only critical lines are.
    assert re.search(r"^\d\d:\d\d:\d\d \[\d+\] dd_crypt_init\(\): cipher_bs_open \[des\] failed$", r.stderr,
                     re.M), r.stderr
    assert not (tmp_path / "out").exists() or (tmp_path / "out").stat().st_size == 0

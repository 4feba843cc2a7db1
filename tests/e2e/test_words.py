"""The command's numbers and words: sizes whose products would not fit,
values that mean nothing, unknown hash names and words, and an output that
is its own input. Each refusal names the word and leaves every file as it
was; what runs is checked against md5sum, sha256sum, cmp and GNU dd."""
import os
import subprocess

import pytest

from dd_e2e import gnu_dd, make, read, text, zq
from test_cli import USAGE

K = 1024
M = 1024 * K


def tool_sum(tool, path):
    return subprocess.run([tool, str(path)], capture_output=True, check=True, text=True).stdout.split()[0]


@pytest.fixture
def files(tmp_path):
    """An input, and an output that already holds other bytes."""
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 300 * K + 17, seed=3)
    old = make(out, 64 * K, seed=4)
    return src, out, old


def assert_refused(r, line, out, old):
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 1, text(r)
    assert line in err, text(r)
    assert read(out) == old  # never opened, truncated or written
    assert "in_file=" not in err and "out_file=" not in err  # refused before set-up


# Item 1: a step of bs x bs_count (or mbs x bs_count) larger than 2^31-1
# bytes is refused naming both words; smaller steps run and hash right.
@pytest.mark.parametrize("args,line", [
    (["hash_mode=md5", "bs=128M"], "error: bs=134217728 x bs_count=32 = 4294967296 bytes a step"),
    (["hash_mode=md5", "bs=1G"], "error: bs=1073741824 x bs_count=32 = 34359738368 bytes a step"),
    (["hash_mode=md5", "bs=64M"], "error: bs=67108864 x bs_count=32 = 2147483648 bytes a step"),
    (["hash_mode=md5", "bs=1M", "bs_count=4096"], "error: bs=1048576 x bs_count=4096"),
    (["hash_mode=pmd5", "bs=128M"], "error: bs=134217728 x bs_count=32"),
    (["bcount_mode=u8", "bs=128M"], "error: bs=134217728 x bs_count=32"),
    (["clear_mode=0", "bs=1G", "bs_count=4"], "error: bs=1073741824 x bs_count=4"),
    (["sync_mode=auto", "bs=1M", "mbs=1M", "bs_count=4096"], "error: mbs=1048576 x bs_count=4096"),
    (["diff_mode=bs", "bs=1M", "mbs=1M", "bs_count=2048"], "error: mbs=1048576 x bs_count=2048"),
])
def test_step_too_large_is_refused_naming_the_words(files, args, line):
    src, out, old = files
    r = zq(f"if={src}", f"of={out}", *args)
    assert_refused(r, line, out, old)
    assert b"Floating point" not in r.stderr and r.stdout == b""


@pytest.mark.parametrize("args", [
    ["hash_mode=md5", "bs=16M", "bs_count=4"],
    ["hash_mode=md5", "bs=64M", "bs_count=1"],
    ["hash_mode=md5", "bs=4k", "bs_count=3"],
    ["hash_mode=md5", "bs=1M", "bs_count=0"],
])
def test_steps_within_range_hash_like_md5sum(files, args):
    src = files[0]
    r = zq(f"if={src}", *args)
    assert r.returncode == 0, text(r)
    assert r.stdout.decode().splitlines()[0] == "MD5: " + tool_sum("md5sum", src)


def test_large_block_copy_matches_cmp(files, tmp_path):
    src = files[0]
    dst = tmp_path / "copy"
    r = zq(f"if={src}", f"of={dst}", "bs=64M")
    assert r.returncode == 0, text(r)
    subprocess.run(["cmp", str(src), str(dst)], check=True)


# Item 2: numbers that mean nothing, or whose bytes do not fit 63 bits, are
# refused naming the word before anything is opened. gnu is GNU dd's
# refusal of the same words (None where GNU dd takes the word).
WORDS = [
    (["count=abc"], "error: invalid number [abc] for [count]", "invalid number"),
    (["count=-1"], "error: invalid number [-1] for [count]", "invalid number"),
    (["count=1.5"], "error: invalid number [1.5] for [count]", "invalid number"),
    (["count="], "error: invalid number [] for [count]", "invalid number"),
    (["skip=abc"], "error: invalid number [abc] for [skip]", "invalid number"),
    (["skip=-1"], "error: invalid number [-1] for [skip]", "invalid number"),
    (["skip=99999999999999999999"], "error: invalid number [99999999999999999999] for [skip]: out of range",
     "invalid number"),
    (["seek=1O", "conv=notrunc"], "error: invalid number [1O] for [seek]", "invalid number"),
    (["bs=abc"], "error: invalid number [abc] for [bs]", "invalid number"),
    (["bs=3G"], "error: invalid number [3G] for [bs]: out of range [0, 2147483647]", None),
    (["ibs=2147483648"], "error: invalid number [2147483648] for [ibs]: out of range", None),
    (["obs=-4k"], "error: invalid number [-4k] for [obs]", "invalid number"),
    (["skip=100T"], "error: skip=109951162777600 blocks of 2097152 bytes: too large for a 64-bit offset",
     "cannot skip"),
    (["seek=8P", "bs=2M"], "error: seek=9007199254740992 blocks of 2097152 bytes", "offset too large"),
    (["offset=1e3"], "error: invalid number [1e3] for [offset]", None),
    (["mbs=1x", "sync_mode=auto"], "error: invalid number [1x] for [mbs]", None),
    (["bs_count=x", "hash_mode=md5"], "error: invalid number [x] for [bs_count]", None),
    (["diff_max_count=1.5", "diff_mode=bin"], "error: invalid number [1.5] for [diff_max_count]", None),
    (["retry_open=-1"], "error: invalid number [-1] for [retry_open]: out of range [0, 2147483647]", None),
    (["retry_timeout_minutes=abc"], "error: invalid number [abc] for [retry_timeout_minutes]", None),
    (["retry_delay_seconds=5s"], "error: invalid number [5s] for [retry_delay_seconds]", None),
    (["bad_skip_sectors=-1", "conv=bad_read"], "error: invalid number [-1] for [bad_skip_sectors]", None),
    (["bad_retry_count=x"], "error: invalid number [x] for [bad_retry_count]", None),
    (["disable_os_hibernate=256"], "error: invalid number [256] for [disable_os_hibernate]: out of range [0, 255]",
     None),
    (["disable_pack_transport=yes"], "error: invalid number [yes] for [disable_pack_transport]", None),
    (["cool_down=1-x"], "error: invalid number [1-x] for [cool_down]", None),
    (["clear_mode=1ff"], "error: invalid number [1ff] for [clear_mode]: out of range [00, 100 (hexadecimal)]",
     None),
    (["level=loud"], "error: invalid level [loud]", None),
]


@pytest.mark.parametrize("args,line,gnu", WORDS, ids=lambda v: v if isinstance(v, str) else None)
def test_unusable_number_is_refused_before_anything_opens(files, tmp_path, args, line, gnu):
    src, out, old = files
    r = zq(f"if={src}", f"of={out}", *args)
    assert_refused(r, line, out, old)
    # Nor is an output that did not exist created.
    new = tmp_path / "new"
    r = zq(f"if={src}", f"of={new}", *args)
    assert r.returncode == 1 and not new.exists(), text(r)
    if gnu is not None:
        g = gnu_dd(f"if={src}", f"of={tmp_path}/gnu", *args)
        assert g.returncode == 1 and gnu in g.stderr.decode(), g.stderr


@pytest.mark.parametrize("args,want", [
    (["count=2", "bs=4k"], lambda b: b[:8 * K]),
    (["skip=2", "bs=4k"], lambda b: b[8 * K:]),
    (["skip=1kw", "iflag=skip_bytes"], lambda b: b[2 * K:]),
    (["count=00003", "bs=1k"], lambda b: b[:3 * K]),
])
def test_whole_numbers_copy_like_gnu_dd(files, tmp_path, args, want):
    src = files[0]
    r = zq(f"if={src}", f"of={tmp_path}/zq", *args)
    assert r.returncode == 0, text(r)
    assert read(tmp_path / "zq") == want(read(src))
    gnu = [a.replace("1kw", "2048") for a in args]
    g = gnu_dd(f"if={src}", f"of={tmp_path}/gnu", *gnu)
    assert g.returncode == 0
    subprocess.run(["cmp", str(tmp_path / "zq"), str(tmp_path / "gnu")], check=True)


# Item 4: a list with any unknown hash name is refused naming it.
@pytest.mark.parametrize("value,bad", [
    ("md5,sha265", "sha265"),
    ("sha265,md5", "sha265"),
    ("md5,SHA256", "SHA256"),
    ("md5,pmd5,xx", "xx"),
])
def test_unknown_hash_name_is_refused_naming_it(files, value, bad):
    src = files[0]
    r = zq(f"if={src}", f"hash_mode={value}")
    err = r.stderr.decode()
    assert r.returncode == 1 and r.stdout == b"", text(r)
    assert err.startswith(f"error: invalid arg [{bad}] in [hash_mode]\n"), err
    assert "in_file=" not in err


def test_known_hash_names_give_the_tools_digests(files):
    src = files[0]
    r = zq(f"if={src}", "hash_mode=sha256,md5")
    assert r.returncode == 0, text(r)
    lines = r.stdout.decode().splitlines()
    assert "MD5: " + tool_sum("md5sum", src) in lines
    assert "SHA256: " + tool_sum("sha256sum", src) in lines


# Item 8: a file as its own output, where the output's open would truncate.
def _same(tmp_path, src):
    link = tmp_path / "link"
    link.symlink_to(src)
    hard = tmp_path / "hard"
    os.link(src, hard)
    return {"same": str(src), "dotted": f"{tmp_path}/./{src.name}", "symlink": str(link), "hardlink": str(hard)}


@pytest.mark.parametrize("kind", ["same", "dotted", "symlink", "hardlink"])
def test_own_output_that_would_be_truncated_is_refused(files, tmp_path, kind):
    src = files[0]
    blob = read(src)
    name = _same(tmp_path, src)[kind]
    r = zq(f"if={src}", f"of={name}")
    err = r.stderr.decode()
    assert r.returncode == 1, text(r)
    assert f"error: if=[{src}] and of=[{name}] are the same file" in err, err
    assert read(src) == blob
    # GNU dd empties the file and calls that success.
    victim = tmp_path / "gnu"
    victim.write_bytes(blob)
    g = gnu_dd(f"if={victim}", f"of={victim}")
    assert g.returncode == 0 and read(victim) == b""


def test_own_output_through_standard_input_is_refused(files):
    src = files[0]
    blob = read(src)
    with open(src, "rb") as f:
        r = zq(f"of={src}", stdin=f)
    assert r.returncode == 1, text(r)
    assert f"error: if=[/dev/stdin] and of=[{src}] are the same file" in r.stderr.decode()
    assert read(src) == blob


@pytest.mark.parametrize("args", [["conv=notrunc"], ["conv=notrunc", "bs=4k"], ["conv=resume"]])
def test_own_output_that_is_not_truncated_runs(files, args):
    src = files[0]
    blob = read(src)
    r = zq(f"if={src}", f"of={src}", *args)
    assert b"are the same file" not in r.stderr, text(r)
    if "conv=resume" not in args:
        assert r.returncode == 0, text(r)
    assert read(src) == blob


def test_equal_content_in_another_file_is_copied(files, tmp_path):
    src = files[0]
    twin = tmp_path / "twin"
    twin.write_bytes(read(src))
    r = zq(f"if={src}", f"of={twin}")
    assert r.returncode == 0, text(r)
    subprocess.run(["cmp", str(src), str(twin)], check=True)


# Item 11: an unknown word is named in one line, then the usage text.
@pytest.mark.parametrize("word,named", [
    ("bogus=1", "bogus"),
    ("noequals", "noequals"),
    ("BS=1M", "BS"),
    ("kee=e6a7f00dfeedc0de", "kee"),
])
def test_unknown_word_is_named_before_the_usage(files, tmp_path, word, named):
    src, out, old = files
    r = zq(f"if={src}", f"of={out}", word, text=True)
    assert r.returncode == 1
    assert r.stderr == f"error: unrecognized operand [{named}]\n" + USAGE
    assert read(out) == old
    assert "e6a7f00d" not in r.stderr  # a mistyped word's value may be a secret
    g = gnu_dd(f"if={src}", f"of={tmp_path}/gnu", word)
    assert g.returncode == 1 and "unrecognized operand" in g.stderr.decode()

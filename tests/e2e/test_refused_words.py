"""Every word the command refuses is named in one error line, exit 1, before
any device is opened: an output that did not exist is not created and one
that did keeps its bytes. A word the command does not know is named by its
key only, since its value may be a secret typed in the wrong place."""
import pytest

from dd_e2e import make, read, text, zq
from test_cli import USAGE

SECRET = "S3cretValue0123"

# args, the error line that must be there (whole, or its start), and whether
# the argument loop refused it (then the usage text follows the line).
CASES = [
    (["diff_mode=xyz"], "error: invalid arg [xyz] in [diff_mode]: one of byte, bs, bin", True),
    (["diff_mode="], "error: invalid arg [] in [diff_mode]", True),
    (["diff_mode=BIN"], "error: invalid arg [BIN] in [diff_mode]", True),
    (["cool_down=5"], "error: invalid arg [5] in [cool_down]: minutes of work and minutes of rest", True),
    (["cool_down="], "error: invalid arg [] in [cool_down]", True),
    (["cool_down=5-"], "error: invalid number [5-] for [cool_down]", True),
    (["cool_down=5:1"], "error: invalid arg [5:1] in [cool_down]", True),
    (["hash_mode="], "error: invalid arg [] in [hash_mode]: no algorithm named", True),
    (["hash_mode=,"], "error: invalid arg [,] in [hash_mode]: no algorithm named", True),
    (["hash_mode=md5,sha265"], "error: invalid arg [sha265] in [hash_mode]", True),
    (["count=abc"], "error: invalid number [abc] for [count]", True),
    (["bs_count=x", "hash_mode=md5"], "error: invalid number [x] for [bs_count]", True),
    # The usage text states bs_count=[1-4096] and diff_max_count=[1-8192]
    # (bs_count=0 stands for one block a step).
    (["hash_mode=md5", "bs_count=-5"], "error: invalid number [-5] for [bs_count]: out of range [0, 4096]", True),
    (["hash_mode=md5", "bs_count=4097"], "error: invalid number [4097] for [bs_count]: out of range [0, 4096]",
     True),
    (["diff_mode=byte", "diff_max_count=-5"],
     "error: invalid number [-5] for [diff_max_count]: out of range [1, 8192]", True),
    (["diff_mode=byte", "diff_max_count=0"],
     "error: invalid number [0] for [diff_max_count]: out of range [1, 8192]", True),
    (["diff_mode=byte", "diff_max_count=8193"],
     "error: invalid number [8193] for [diff_max_count]: out of range [1, 8192]", True),
    (["clear_mode=zz"], "error: invalid number [zz] for [clear_mode]", True),
    (["level=loud"], "error: invalid level [loud]", True),
    (["noequals"], "error: unrecognized operand [noequals]", True),
    (["=5"], "error: unrecognized operand []", True),
    (["kee=" + SECRET], "error: unrecognized operand [kee]", True),
    # A URL typed without its "if=", its password holding the '=' the word
    # is split at: none of the password shows.
    (["http://u:" + SECRET[:4] + "=" + SECRET[4:] + "@h/x"], "error: unrecognized operand [http://u@h/x]", True),
    (["conv=notrunc,bogus"], "error: invalid arg [bogus] in [conv]", False),
    (["status=md4"], "error: invalid arg [md4] in [status]", False),
    (["iflag=fullblock"], "error: invalid arg [fullblock] in [iflag]", False),
    (["oflag=file,append"], "error: invalid arg [append] in [oflag]", False),
    (["conv=sparse"], "error: invalid arg [sparse] in [conv]", False),
    (["bs=0"], "error: bs=0 error range: [1-2147483647]", False),
    (["obs=0"], "error: obs=0 error range: [1-2147483647]", False),
    (["sync_mode=auto", "mbs=0"], "error: mbs=0: hash_bs must > 0", False),
    (["diff_mode=bs", "ibs=100000"], "error: ibs=100000 mbs=65536: hash_bs=65536 bs/hash_bs Must be a multiple",
     False),
    (["hash_mode=md5", "bs=128M"], "error: bs=134217728 x bs_count=32", False),
    # The limit of a step, and what set bs_count when the user did not.
    (["hash_mode=md5", "bs=64M"],
     "error: bs=67108864 x bs_count=32 = 2147483648 bytes a step: out of range [1, 2147483647]: bs x bs_count is at "
     "most 2147483647 bytes; hash_mode sets bs_count=32 unless a bs_count= after it gives one", False),
    (["bcount_mode=u8", "bs=64M"],
     "error: bs=67108864 x bs_count=32 = 2147483648 bytes a step: out of range [1, 2147483647]: bs x bs_count is at "
     "most 2147483647 bytes; bcount_mode sets bs_count=32 unless a bs_count= after it gives one", False),
    (["bs_count=4096", "hash_mode=md5", "bs_count=4096"],
     "error: bs=2097152 x bs_count=4096 = 8589934592 bytes a step: out of range [1, 2147483647]: bs x bs_count is "
     "at most 2147483647 bytes", False),
    (["sync_mode=1", "mbs=1M", "bs_count=4096"],
     "error: mbs=1048576 x bs_count=4096 = 4294967296 bytes a step: out of range [1, 2147483647]: mbs x bs_count "
     "is at most 2147483647 bytes; sync_mode sets bs_count=1024 and mbs=65536 unless words after it give them",
     False),
    (["clear_mode=0", "bs_count=1024"],
     "error: bs=2097152 x bs_count=1024 = 2147483648 bytes a step: out of range [1, 2147483647]: bs x bs_count is "
     "at most 2147483647 bytes", False),
    (["skip=100T"], "error: skip=109951162777600 blocks of 2097152 bytes", False),
    (["of=@OUT@?algo=aes"], "error: of: query key [algo] is not a key of any device", False),
    (["if=@IN@?kee=" + SECRET], "error: if: query key [kee] is not a key of any device", False),
]


def _args(args, src, out):
    named = [a.replace("@IN@", str(src)).replace("@OUT@", str(out)) for a in args]
    if not any(a.startswith("if=") for a in named):
        named.insert(0, f"if={src}")
    if not any(a.startswith("of=") for a in named):
        named.insert(1, f"of={out}")
    return named


def _one_error_line(err, line):
    errors = [l for l in err.splitlines() if "error: " in l]
    assert len(errors) == 1, err
    assert errors[0].startswith(line), err
    return errors[0]


@pytest.mark.parametrize("args,line,usage", CASES, ids=lambda v: v if isinstance(v, str) else None)
def test_refusal_names_the_word_before_anything_opens(tmp_path, args, line, usage):
    src, out, new = tmp_path / "in", tmp_path / "out", tmp_path / "new"
    make(src, 64 * 1024 + 5, seed=1)
    old = make(out, 4096, seed=2)
    for target in (out, new):
        r = zq(*_args(args, src, target), text=True)
        assert r.returncode == 1, text(r)
        assert r.stdout == ""
        named = _one_error_line(r.stderr, line)
        assert SECRET not in r.stderr
        if usage:
            assert r.stderr == named + "\n" + USAGE
        else:
            assert "in_file=" not in r.stderr and "out_file=" not in r.stderr
    assert read(out) == old
    assert not new.exists()


# cool_down takes the two periods in minutes joined by '-' or '_'; a run
# shorter than the working period copies as any other.
@pytest.mark.parametrize("word", ["cool_down=5-1", "cool_down=1_1", "cool_down=0-0"])
def test_cool_down_pairs_run(tmp_path, word):
    src, out = tmp_path / "in", tmp_path / "out"
    body = make(src, 300 * 1024 + 7, seed=3)
    r = zq(f"if={src}", f"of={out}", "bs=64k", word)
    assert r.returncode == 0, text(r)
    assert read(out) == body

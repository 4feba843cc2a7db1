"""Device names as a user types them: query keys no part of the system reads,
and values no reader can use, are refused before anything is opened, and
never shown; names with a blank at the end name the same device for the
probe and the open; outputs keep the user's umask as GNU dd's do. Images are
judged by ewfverify/ewfexport, the independent zqz reader and qemu-img."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

from dd_e2e import ZQDD, data, make, read, text, zq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "libzqz"))

M = 1024 * 1024
PY = "/usr/bin/python3"
ZQZ_REF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib", "libzqz", "zqz_ref.py")
# A cipher key, and a mistyped key that is one too: neither may show.
KEY = "e6a7" + "5c" * 30
SECRET = "9f1d" + "ab" * 30


def run(*cmd, timeout=300):
    return subprocess.run([str(c) for c in cmd], capture_output=True, timeout=timeout)


@pytest.fixture
def prog(tmp_path):
    """A copy of the command with a settings file that logs everything,
    the command line included, to a file."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    ini = d / "zqdd.ini"
    ini.write_text(f"[log]\nfile={tmp_path / 'run.log'}\nlevel=dbg\n")
    os.chmod(ini, 0o644)
    return d / "zqdd"


def run_prog(prog, *args):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZQ_CRYPT_")}
    env.pop("ZQ_SH_DBG", None)
    return subprocess.run([str(prog), *map(str, args)], capture_output=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=env)


# (words with IN and OUT standing for the paths, what the refusal says).
REFUSED = [
    # A mistyped cipher key word: the data would be written in the clear.
    (["if=IN", f"of=OUT?algo=aes&key={KEY}"], "of: query key [algo] is not a key of any device"),
    (["if=IN", f"of=OUT?alg=aes&kee={SECRET}"], "of: query key [kee] is not a key of any device"),
    (["if=IN", f"of=OUT?key={KEY}"], "of: query key [key] is given without alg"),
    (["if=IN", f"of=OUT?alg=&key={KEY}"], "of: query key [key] is given without alg"),
    (["if=IN", f"of=OUT?alg=aes&key={KEY[:-2]}"], "of: invalid encryption key"),
    # A separator mistyped: the key's place holds a secret, or the item has no '='.
    (["if=IN", f"of=OUT?alg=aes&{SECRET}=1"], "of: query key 2 of the name is not a key of any device"),
    (["if=IN", f"of=OUT?alg=aes&key:{SECRET}"], "of: query item 2 of the name is not key=value"),
    (["if=IN", f"of=OUT?debug&alg=aes&key={KEY}"], "of: query item 1 of the name is not key=value"),
    # A partition asked for, the whole disk copied instead.
    (["if=IN?vol_id=1", "of=OUT"], "if: query key [vol_id] is not a key of any device"),
    (["if=IN?vol_idx=one", "of=OUT"], "if: query key [vol_idx] has an unusable value"),
    (["if=IN?vol_idx=99999999999", "of=OUT"], "if: query key [vol_idx] has an unusable value"),
    (["if=IN?sector_size=x", "of=OUT"], "if: query key [sector_size] has an unusable value"),
    (["if=IN?sector_off=1O", "of=OUT"], "if: query key [sector_off] has an unusable value"),
    (["if=IN?read_timeout=30s", "of=OUT"], "if: query key [read_timeout] has an unusable value"),
    (["if=IN", "of=OUT?flags=readonyl"], "of: query key [flags] has an unusable value"),
    (["if=IN", "of=OUT?wcache=c&wcache_max_size=1Q"], "of: query key [wcache_max_size] has an unusable value"),
    (["if=IN", "of=OUT.zqz?fsize=-1"], "of: query key [fsize] has an unusable value"),
    # The modes with one device check theirs.
    (["if=IN?sector_of=1", "hash_mode=md5"], "if: query key [sector_of] is not a key of any device"),
    (["of=OUT?vol_idx=x", "clear_mode=0", "count=1"], "of: query key [vol_idx] has an unusable value"),
    (["if=IN?kee=" + SECRET, "of=OUT", "diff_mode=bin"], "if: query key [kee] is not a key of any device"),
]


@pytest.mark.parametrize("words,said", REFUSED, ids=[w[1] for w in REFUSED])
def test_unknown_keys_and_unusable_values_are_refused_before_any_open(prog, tmp_path, words, said):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 64 * 1024)
    args = [w.replace("IN", str(src)).replace("OUT", str(out)) for w in words]
    r = run_prog(prog, *args, "bs=4k")
    assert r.returncode == 1, text(r)
    assert said in r.stderr.decode(), text(r)
    # Nothing was opened: no output made, no set-up lines shown.
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith("out")], text(r)
    assert b"in_file=" not in r.stderr and b"out_file=" not in r.stderr
    log = (tmp_path / "run.log").read_bytes()
    assert b"cmd=[" in log  # the command line was logged, hidden
    for secret in (KEY, SECRET):
        for where in (r.stdout, r.stderr, log):
            assert secret.encode() not in where, (secret, where[-400:])


def test_plain_names_holding_a_question_mark_are_name_and_query(tmp_path):
    # "odd?x=1" is the file "odd" with the key x: refused, not read as "odd".
    src, out = tmp_path / "odd", tmp_path / "out"
    make(src, 8192)
    (tmp_path / "odd?x=1").write_bytes(b"the file with the odd name")
    for name, said in [(f"{src}?x=1", "query key [x] is not a key of any device"),
                       (f"{src}?.jpg", "query item 1 of the name is not key=value")]:
        r = zq(f"if={name}", f"of={out}")
        assert r.returncode == 1 and said in text(r), text(r)
        assert not out.exists()
    # Known keys keep working, and an empty query is none.
    for name in (f"{src}?read_timeout=30&sector_off=0", f"{src}?", f"{src}?&vol_idx=&"):
        r = zq(f"if={name}", f"of={out}", "bs=4k")
        assert r.returncode == 0, text(r)
        assert run("cmp", src, out).returncode == 0
        out.unlink()


def test_a_ciphered_output_with_the_right_words_is_not_clear(tmp_path):
    src, out = tmp_path / "in", tmp_path / "enc.img"
    plain = make(src, 64 * 1024)
    r = zq(f"if={src}", f"of={out}?alg=aes&key={KEY}", "bs=4k")
    assert r.returncode == 0, text(r)
    assert read(out) != plain and len(read(out)) == len(plain)
    r = zq(f"if={out}?alg=aes&key={KEY}", f"of={tmp_path / 'back'}", "bs=4k")
    assert r.returncode == 0, text(r)
    assert run("cmp", src, tmp_path / "back").returncode == 0


# ---- A blank at the end of a name ----

def ewf_media(tmp_path, image, name):
    assert run("ewfverify", "-q", image).returncode == 0, text(run("ewfverify", image))
    x = run("ewfexport", "-u", "-q", "-f", "raw", "-t", tmp_path / name, image)
    assert x.returncode == 0, text(x)
    return read(tmp_path / f"{name}.raw")


@pytest.mark.parametrize("typed", ["{}", "{} ", " {}", '"{}" ', "'{} '"])
def test_blank_after_an_e01_name_writes_and_reads_the_image(tmp_path, typed):
    old = make(tmp_path / "old.raw", 3 * M + 4096)
    r = run("ewfacquire", "-u", "-q", "-S", M, "-c", "none", "-t", tmp_path / "old", tmp_path / "old.raw")
    assert r.returncode == 0, text(r)
    assert len(list(tmp_path.glob("old.E0*"))) >= 3
    new = make(tmp_path / "new.raw", 2 * M, seed=2)
    image = tmp_path / "old.E01"
    # Reading: the media, not the container file.
    r = zq("if=" + typed.format(image), "hash_mode=md5")
    assert r.returncode == 0, text(r)
    assert run("md5sum", tmp_path / "old.raw").stdout.split()[0] in r.stdout, text(r)
    # Writing: a new EWF set in place of the old one, not raw bytes.
    r = zq(f"if={tmp_path / 'new.raw'}", "of=" + typed.format(image))
    assert r.returncode == 0, text(r)
    assert sorted(p.name for p in tmp_path.glob("old.E*")) == ["old.E01"]
    assert ewf_media(tmp_path, image, "x") == new
    assert old != new


@pytest.mark.parametrize("typed", ["{} ", "\t{}\t"])
def test_blank_after_a_zqz_name_writes_an_image(tmp_path, typed):
    src = tmp_path / "in"
    make(src, 3 * M)
    img = tmp_path / "d.zqz"
    r = zq(f"if={src}", "of=" + typed.format(img), "bs=1M")
    assert r.returncode == 0, text(r)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["d.zqz", "in"]
    assert read(img)[:4] in (b"ZQZ0", b"ZQZ1")
    ref = subprocess.run([PY, ZQZ_REF, "decode", img, tmp_path / "dec"], capture_output=True, timeout=300)
    assert ref.returncode == 0, ref.stderr
    assert run("cmp", src, tmp_path / "dec").returncode == 0


# ---- umask ----

def modes_under(mask, fn):
    old = os.umask(mask)
    try:
        return fn()
    finally:
        os.umask(old)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("mask", [0o077, 0o027])
def test_outputs_keep_the_users_umask_like_gnu_dd(prog, tmp_path, mask):
    src = tmp_path / "in"
    make(src, 2 * M)

    def runs():
        g = run("dd", f"if={src}", f"of={tmp_path / 'gnu.raw'}", "bs=1M", "status=none")
        assert g.returncode == 0, g.stderr
        for name in ("plain.raw", "img.zqz", "img.E01", "img.vmdk"):
            r = run_prog(prog, f"if={src}", f"of={tmp_path / name}", "bs=1M")
            assert r.returncode == 0, text(r)

    modes_under(mask, runs)
    want = mode(tmp_path / "gnu.raw")
    assert want == 0o666 & ~mask
    got = {name: mode(tmp_path / name) for name in ("plain.raw", "img.zqz", "img.E01", "img.vmdk", "run.log")}
    assert got == {name: want & 0o644 for name in got}, {k: oct(v) for k, v in got.items()}
    assert run("qemu-img", "check", "-f", "vmdk", tmp_path / "img.vmdk").returncode == 0
    assert ewf_media(tmp_path, tmp_path / "img.E01", "x") == read(src)


def test_a_loose_umask_is_tightened_to_022(tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, 4096)
    r = modes_under(0, lambda: zq(f"if={src}", f"of={out}"))
    assert r.returncode == 0, text(r)
    assert mode(out) == 0o644

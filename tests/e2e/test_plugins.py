"""Devices served by block plug-ins, the AFF4 library and write caches,
copied by the command; the misbehaving plug-in drives bad sectors, retries
and short writes."""
import os
import shutil
import stat
import subprocess

import pytest

from dd_e2e import ZQDD, bytes_line, data, make, read, text, zq

K = 1024
M = 1024 * 1024
TPLUG = os.environ.get("ZQ_TPLUG", "")
TFAULT = os.environ.get("ZQ_TFAULT", "")
AFF4 = os.environ.get("ZQ_AFF4_STUB", "")


@pytest.fixture
def prog(tmp_path):
    """A copy of the command in its own directory, with a settings file that
    lists both test plug-ins, and the stand-in AFF4 library beside it."""
    assert TPLUG and TFAULT and AFF4, "run under ctest"
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    shutil.copy(AFF4, d / "libaff4.dll")
    ini = d / "zqdd.ini"
    ini.write_text("[bd_plugins_load]\n0=%s\n1=%s\n" % (TPLUG, TFAULT))
    os.chmod(ini, 0o644)
    return str(d / "zqdd")


def run(prog, *args, env=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_TPLUG_"))}
    e.pop("ZQ_SH_DBG", None)
    e.update(env or {})
    return subprocess.run([prog, *map(str, args)], capture_output=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=e)


def cmp(a, b):
    return subprocess.run(["cmp", str(a), str(b)], capture_output=True).returncode == 0


def test_plugin_device_copies_end_to_end(prog, tmp_path):
    src, out, back = tmp_path / "in", tmp_path / "out", tmp_path / "back"
    make(src, 3 * M + 512)
    r = run(prog, f"if=tplug://{src}", f"of={out}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert cmp(src, out)
    # And as an output.
    back.write_bytes(b"")
    r = run(prog, f"if={src}", f"of=tplug://{back}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert cmp(src, back)


def test_aff4_image_copies_from_the_library_beside_the_program(prog, tmp_path):
    img, out = tmp_path / "disk.aff4", tmp_path / "out"
    make(img, 2 * M + 4096)
    r = run(prog, f"if={img}", f"of={out}", "bs=1M")
    assert r.returncode == 0, text(r)
    assert cmp(img, out)


def test_aff4_without_the_library_fails_clearly(tmp_path):
    img, out = tmp_path / "disk.aff4", tmp_path / "out"
    make(img, M)
    r = zq(f"if={img}", f"of={out}")
    assert r.returncode != 0
    assert b"libaff4 init failed" in r.stderr, text(r)


def test_settings_file_writable_by_others_loads_nothing(prog, tmp_path):
    os.chmod(os.path.join(os.path.dirname(prog), "zqdd.ini"), 0o666)
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    make(src, M)
    r = run(prog, f"if=tfault://{src}", f"of={out}", env=fault(log=log))
    assert b"refused" in r.stderr, text(r)
    assert not log.exists()  # the plug-in never opened anything


def test_write_cache_leaves_the_original_unchanged(prog, tmp_path):
    raw, patch, whole = tmp_path / "raw", tmp_path / "patch", tmp_path / "whole"
    blob = make(raw, 4 * M)
    orig = tmp_path / "orig"
    shutil.copy(raw, orig)
    patch.write_bytes(data(8192, seed=9))
    cache = tmp_path / "c" / "w.cache"
    r = run(prog, f"if={patch}", f"of={raw}?wcache={cache}", "seek=100", "bs=8k", "conv=notrunc")
    assert r.returncode == 0, text(r)
    assert cmp(raw, orig)
    proj = tmp_path / "c" / "w.zqi"
    assert stat.S_IMODE(os.stat(proj).st_mode) == 0o600
    r = run(prog, f"if={proj}", f"of={whole}", "bs=1M")
    assert r.returncode == 0, text(r)
    want = bytearray(blob)
    want[819200:819200 + 8192] = read(patch)
    assert read(whole) == bytes(want)


def fault(**kv):
    return {"ZQ_TPLUG_" + k.upper(): str(v) for k, v in kv.items()}


def test_bad_read_fills_only_the_failing_piece(prog, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    blob = make(src, M)
    env = fault(bad="300000-300001")
    r = run(prog, f"if=tfault://{src}", f"of={out}", "bs=64k", "conv=bad_read", "bad_skip_sectors=8", env=env)
    assert r.returncode == 0, text(r)
    got = read(out)
    piece = 300000 // 4096 * 4096
    assert got[:piece] == blob[:piece] and got[piece + 4096:] == blob[piece + 4096:]
    assert got[piece:piece + 4096] != blob[piece:piece + 4096]
    assert int(bytes_line(r.stderr)["bad_n"]) == 4096


def test_transient_read_error_is_retried_and_the_copy_completes(prog, tmp_path):
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, 2 * M)
    env = fault(bad="700000-700001", errno="ETIMEDOUT", times=1, log=log)
    r = run(prog, f"if=tfault://{src}", f"of={out}", "bs=64k", "retry_open=2", env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == blob
    assert sum(1 for l in log.read_text().splitlines() if l.startswith("open")) == 2


def test_short_write_ends_with_status_4(prog, tmp_path):
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, M)
    out.write_bytes(b"")
    r = run(prog, f"if={src}", f"of=tfault://{out}", "bs=64k", "conv=notrunc", env=fault(short_write=300000))
    assert r.returncode == 4, text(r)
    assert b"len!=rlen" in r.stderr or b"error" in r.stderr


def test_failed_gathered_write_is_written_again_after_the_retry(prog, tmp_path):
    # ibs 4k gathered into obs 64k writes; the write that reaches 300000 is
    # cut once, the output reopened and the copy resumed from the start of
    # that gathered block.
    src, out, log = tmp_path / "in", tmp_path / "out", tmp_path / "log"
    blob = make(src, M + 4096)
    out.write_bytes(b"")
    env = fault(short_write=300000, write_times=1, log=log)
    r = run(prog, f"if={src}", f"of=tfault://{out}", "ibs=4k", "obs=64k", "conv=notrunc", "retry_open=2",
            env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == blob


@pytest.mark.parametrize("scheme", ["tplug", "nosuchdrv", "zqx"])
def test_scheme_no_driver_claims_is_refused_and_nothing_is_copied(tmp_path, scheme):
    # No plug-in is loaded: the names must not be read or written as files.
    src, out = tmp_path / "src", tmp_path / "out"
    make(src, 64 * K)
    r = zq(f"if={scheme}://{src}", f"of={out}")
    assert r.returncode != 0, text(r)
    assert f"no driver serves [{scheme}://] names".encode() in r.stderr, text(r)
    assert not out.exists() or out.stat().st_size == 0
    r = zq(f"if={src}", f"of={scheme}://{out}")
    assert r.returncode != 0, text(r)
    assert f"no driver serves [{scheme}://] names".encode() in r.stderr, text(r)
    assert not out.exists()


def test_plain_paths_with_colons_and_file_urls_still_copy(tmp_path):
    src = tmp_path / "a:b"
    blob = make(src, 64 * K + 17)
    (tmp_path / "C:").mkdir()
    cases = [("a:b", "C:\\out1"), ("file://" + str(src), "C:/out2"), ("./a:b", str(tmp_path) + "/C://out3")]
    for i, (inp, outp) in enumerate(cases, 1):
        r = subprocess.run([ZQDD, f"if={inp}", f"of={outp}"], capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL, cwd=tmp_path)
        assert r.returncode == 0, text(r)
        assert read(tmp_path / "C:" / f"out{i}") == blob


@pytest.mark.parametrize("where", ["file", "dir"])
def test_aff4_library_others_can_change_is_not_loaded(prog, tmp_path, where):
    # The stand-in would serve the image: refused, it serves nothing.
    bindir = os.path.dirname(prog)
    os.chmod(os.path.join(bindir, "libaff4.dll") if where == "file" else bindir, 0o666 if where == "file" else 0o777)
    img, out = tmp_path / "disk.aff4", tmp_path / "out"
    make(img, M)
    r = run(prog, f"if={img}", f"of={out}")
    os.chmod(bindir, 0o755)
    assert r.returncode != 0, text(r)
    assert b"libaff4 init failed" in r.stderr, text(r)
    assert b"AFF4 library [" in r.stderr and b"refused" in r.stderr, text(r)
    assert not out.exists() or out.stat().st_size == 0


def test_plugin_in_a_directory_others_can_change_is_not_loaded(prog, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o777)
    lib = shared / "tplug.so"
    shutil.copy(TPLUG, lib)
    ini = os.path.join(os.path.dirname(prog), "zqdd.ini")
    with open(ini, "w") as f:
        f.write("[bd_plugins_load]\n0=%s\n" % lib)
    src, out = tmp_path / "in", tmp_path / "out"
    make(src, M)
    r = run(prog, f"if=tplug://{src}", f"of={out}")
    assert r.returncode != 0, text(r)
    assert ("plug-in [%s] refused: directory [%s] is writable by other users" % (lib, shared)).encode() \
        in r.stderr, text(r)
    assert not out.exists() or out.stat().st_size == 0

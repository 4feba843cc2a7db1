"""Copies from VDI images and into streamOptimized VMDK files, judged by
qemu-img (convert, check) and libvmdk's vmdkinfo."""
import os
import subprocess

import pytest

from dd_e2e import fault_env, zq


def run(*cmd):
    return subprocess.run(list(map(str, cmd)), capture_output=True, text=True, timeout=300)


def raw_disk(path, size):
    """Random, zero and text stretches, so that grains pack unevenly."""
    import random
    r = random.Random(size)
    b = bytearray()
    while len(b) < size:
        k = r.randrange(3)
        b += r.randbytes(200000) if k == 0 else bytes(300000) if k == 1 else b"grain " * 30000
    del b[size:]
    with open(path, "wb") as f:
        f.write(b)
    return bytes(b)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def padded(data):
    return data + bytes(-len(data) % 512)


def judge_vmdk(vmdk, want, tmp_path):
    chk = run("qemu-img", "check", "-f", "vmdk", vmdk)
    assert chk.returncode == 0 and "No errors were found" in chk.stdout, chk.stdout + chk.stderr
    back = tmp_path / "back.raw"
    if back.exists():
        back.unlink()
    conv = run("qemu-img", "convert", "-f", "vmdk", "-O", "raw", vmdk, back)
    assert conv.returncode == 0, conv.stderr
    assert read(back) == padded(want)
    info = run("vmdkinfo", vmdk)
    assert info.returncode == 0, info.stdout + info.stderr
    assert "Stream optimized" in info.stdout
    assert "(%d bytes)" % len(padded(want)) in info.stdout


@pytest.mark.parametrize("opts,size", [([], 3 * 1048576 + 4608), (["-o", "static=on"], 3 * 1048576 + 4608),
                                       ([], 1048576), (["-o", "static=on"], 700 * 1024)])
def test_vdi_made_by_qemu_reads_back_equal(tmp_path, opts, size):
    src = tmp_path / "src.raw"
    raw_disk(src, size)
    img = tmp_path / "disk.vdi"
    r = run("qemu-img", "convert", "-O", "vdi", *opts, src, img)
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out.raw"
    r = zq(f"if={img}", f"of={out}", "bs=300k")
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", src, out]).returncode == 0


@pytest.mark.parametrize("size,words", [(5 * 1048576 + 1536, []), (2 * 1048576 + 77, ["bs=100k"]),
                                        (1048576, ["bs=64k"])])
def test_vmdk_written_is_accepted_and_converts_back(tmp_path, size, words):
    src = tmp_path / "src.raw"
    data = raw_disk(src, size)
    vmdk = tmp_path / "disk.vmdk"
    r = zq(f"if={src}", f"of={vmdk}", *words)
    assert r.returncode == 0, r.stderr
    judge_vmdk(vmdk, data, tmp_path)


def test_vmdk_stopped_by_short_input_resumes(tmp_path):
    src = tmp_path / "src.raw"
    data = raw_disk(src, 3 * 1048576 + 1000)
    vmdk = tmp_path / "disk.vmdk"
    # The input ends early, in the middle of a grain: the run stops short.
    r = zq(f"if={src}", f"of={vmdk}", "bs=100k", env=fault_env(src, short_read=1500000))
    assert r.returncode != 0, r.stderr
    assert read(vmdk)[:4] == b"kdmv"
    r = zq(f"if={src}", f"of={vmdk}", "conv=resume", "bs=100k")
    assert r.returncode == 0, r.stderr
    assert read(vmdk)[:4] == b"KDMV"
    judge_vmdk(vmdk, data, tmp_path)


def test_vmdk_stopped_by_full_disk_resumes(tmp_path):
    src = tmp_path / "src.raw"
    data = raw_disk(src, 4 * 1048576)
    vmdk = tmp_path / "disk.vmdk"
    # The output's device fills up after about 1 MB of grains; the header and
    # tables near its start still go in, so the file records where to go on.
    r = zq(f"if={src}", f"of={vmdk}", "bs=256k", env=fault_env(vmdk, short_write=1000000))
    assert r.returncode != 0
    assert read(vmdk)[:4] == b"kdmv"
    r = zq(f"if={src}", f"of={vmdk}", "conv=resume", "bs=256k")
    assert r.returncode == 0, r.stderr
    judge_vmdk(vmdk, data, tmp_path)


def test_complete_vmdk_is_rewritten_only_when_truncated(tmp_path):
    src = tmp_path / "src.raw"
    data = raw_disk(src, 1048576)
    vmdk = tmp_path / "disk.vmdk"
    assert zq(f"if={src}", f"of={vmdk}").returncode == 0
    before = read(vmdk)
    # A resume finds nothing left to copy; notrunc may not write over it.
    assert zq(f"if={src}", f"of={vmdk}", "conv=resume").returncode == 7
    r = zq(f"if={src}", f"of={vmdk}", "conv=notrunc")
    assert r.returncode != 0
    assert read(vmdk) == before
    # A plain copy starts anew.
    assert zq(f"if={src}", f"of={vmdk}", "bs=128k").returncode == 0
    judge_vmdk(vmdk, data, tmp_path)

"""Copies from VDI images and into streamOptimized VMDK files, judged by
qemu-img (convert, check) and libvmdk's vmdkinfo."""
import os
import signal
import subprocess
import time

import pytest

from dd_e2e import ZQDD, fault_env, zq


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


@pytest.fixture
def small_disk(tmp_path):
    """A real 8 MiB file system (tmpfs), so that a full disk refuses every
    block it has not handed out, at any offset."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = run("mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mnt)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
    try:
        yield mnt
    finally:
        if run("umount", mnt).returncode != 0:
            run("umount", "-l", mnt)


def finish_elsewhere(vmdk, src, data, tmp_path, *words):
    moved = tmp_path / "moved.vmdk"
    os.rename(vmdk, moved) if os.stat(vmdk).st_dev == os.stat(tmp_path).st_dev else \
        (moved.write_bytes(read(vmdk)), os.unlink(vmdk))
    r = zq(f"if={src}", f"of={moved}", "conv=resume", *words)
    assert r.returncode == 0, r.stderr
    assert read(moved)[:4] == b"KDMV"
    judge_vmdk(moved, data, tmp_path)
    cmp = run("qemu-img", "compare", "-f", "raw", "-F", "vmdk", src, moved)
    assert cmp.returncode == 0, cmp.stdout + cmp.stderr


def test_vmdk_filled_up_disk_is_finished_on_another(tmp_path, small_disk):
    src = tmp_path / "src.raw"
    data = raw_disk(src, 10 * 1048576 + 512)
    with open(src, "r+b") as f:  # grains that do not shrink
        f.seek(1048576)
        f.write(os.urandom(9 * 1048576))
    data = read(src)
    vmdk = small_disk / "disk.vmdk"
    r = zq(f"if={src}", f"of={vmdk}", "bs=1M")
    assert r.returncode != 0, r.stderr
    err = r.stderr.decode(errors="replace")
    assert "Short write. Disk full?" in err or "No space left on device" in err, err
    assert read(vmdk)[:4] == b"kdmv"
    finish_elsewhere(vmdk, src, data, tmp_path, "bs=1M")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_vmdk_of_a_stopped_copy_is_finished(tmp_path, sig):
    src = tmp_path / "src.raw"
    with open(src, "wb") as f:
        f.write(os.urandom(96 * 1048576))
    data = read(src)
    vmdk = tmp_path / "disk.vmdk"
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    p = subprocess.Popen([ZQDD, f"if={src}", f"of={vmdk}", "bs=1M"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env)
    try:
        for _ in range(3000):  # up to 30 s for the first grains
            if p.poll() is not None or (vmdk.exists() and vmdk.stat().st_size > 4 * 1048576):
                break
            time.sleep(0.01)
        p.send_signal(sig)
        p.wait(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    if p.returncode == 0:
        pytest.skip("the copy ended before the stop")
    assert read(vmdk)[:4] == b"kdmv"
    finish_elsewhere(vmdk, src, data, tmp_path, "bs=1M")


def test_dtype_lines_name_the_driver_that_serves_each_side(tmp_path):
    src = tmp_path / "src.raw"
    raw_disk(src, 1048576)
    vmdk = tmp_path / "disk.vmdk"
    r = zq(f"if={src}", f"of={vmdk}")
    assert r.returncode == 0, r.stderr
    err = r.stderr.decode()
    assert f"in_file=[{src}] dtype=[file]\n" in err and f"out_file=[{vmdk}] dtype=[vmdk2]\n" in err, err
    r = zq(f"if={vmdk}", f"of={tmp_path / 'back.raw'}")
    assert r.returncode == 0, r.stderr
    assert f"in_file=[{vmdk}] dtype=[smif]\n" in r.stderr.decode(), r.stderr

"""Copies onto a fixed-size device: what fits is copied, what does not is an error."""
import os
import subprocess

ZQDD = os.environ.get("ZQDD", "zqdd")
MIB = 1 << 20


def run(args, data=None):
    return subprocess.run([ZQDD] + args, input=data, capture_output=True, timeout=60)


def test_file_onto_larger_and_smaller_ram_disks(tmp_path):
    src = tmp_path / "in.bin"
    src.write_bytes(os.urandom(5 * MIB))
    assert run([f"if={src}", "of=dev://umem_disk?size=10M", "bs=1M"]).returncode == 0
    r = run([f"if={src}", "of=dev://umem_disk?size=4M", "bs=1M"])
    assert r.returncode == 1
    assert b"do not fit" in r.stderr
    assert b"records out" not in r.stderr  # refused before anything was written


def test_stream_onto_a_ram_disk_too_small_is_an_error():
    data = os.urandom(5 * MIB)
    r = run(["of=dev://umem_disk?size=4M", "bs=1M"], data)
    assert r.returncode == 1
    assert b"does not fit" in r.stderr
    # A stream that exactly fills the device is a complete copy.
    assert run(["of=dev://umem_disk?size=4M", "bs=1M"], data[: 4 * MIB]).returncode == 0

"""The size of a VMDK written by a copy is what the copy writes (skip, count,
conv=sync, the input's end), judged by qemu-img check and convert against
GNU dd with the same words; the bytes reported when the image cannot be
finished, and an input of unknown size."""
import re

import pytest

from dd_e2e import BYTES_LINE, data, fault_env, gnu_dd, lines, make, read, text, zq
from test_vdi_vmdk import judge_vmdk

K = 1024
M = 1024 * 1024
GRAIN = 64 * K


def reported_bytes(stderr):
    m = [x for x in (BYTES_LINE.match(l) for l in lines(stderr)) if x]
    assert len(m) == 1, stderr.decode(errors="replace")
    return int(m[0]["bytes"])


WORDS = [
    ["bs=1M", "count=2"],
    ["bs=1M", "skip=1"],
    ["bs=1M", "skip=1", "count=2"],
    ["bs=64k", "skip=1000", "count=3", "iflag=skip_bytes"],
    ["bs=1M", "count=100"],
    ["bs=1M", "conv=sync"],
    ["bs=1M", "skip=4", "conv=sync"],
    ["bs=3000", "skip=7", "count=11"],
]


@pytest.mark.parametrize("words", WORDS, ids=["_".join(w) for w in WORDS])
def test_vmdk_holds_what_the_copy_writes(tmp_path, words):
    src = tmp_path / "src"
    make(src, 5000100, seed=12)
    ref = tmp_path / "ref"
    g = gnu_dd(f"if={src}", f"of={ref}", *words)
    assert g.returncode == 0, g.stderr
    want = read(ref)
    out = tmp_path / "c.vmdk"
    r = zq(f"if={src}", f"of={out}", *words)
    assert r.returncode == 0, text(r)
    assert read(out)[:4] == b"KDMV", "the image is left unfinished"
    assert reported_bytes(r.stderr) == len(want)
    judge_vmdk(out, want, tmp_path)


def test_pipe_into_vmdk_says_the_size_is_unknown(tmp_path):
    out = tmp_path / "p.vmdk"
    r = zq(f"of={out}", "bs=64k", input=data(M))
    assert r.returncode == 1, text(r)
    err = r.stderr.decode(errors="replace")
    assert re.search(r"open \[[^\]]*p\.vmdk\] error: the disk size is unknown", err), err
    assert "Only supports read-only" not in err


def grain_sectors(vmdk):
    """The file sector of each grain stored, in grain order, from the grain
    tables (an image of one directory sector)."""
    b = read(vmdk)
    gd = int.from_bytes(b[56:64], "little") * 512
    overhead = int.from_bytes(b[64:72], "little") * 512
    tables = b[gd + 512:overhead]
    return [int.from_bytes(tables[i:i + 4], "little") for i in range(0, len(tables), 4)]


# (input size, the grain inside which the disk fills up): the last grain is
# stored only when the copy finishes the image, an early one while it runs.
FULL_CASES = [(M + 100, 16), (4 * M, 20)]


@pytest.mark.parametrize("size,grain", FULL_CASES, ids=["at-finish", "mid-copy"])
def test_vmdk_on_a_full_disk_reports_the_bytes_it_holds(tmp_path, size, grain):
    src = tmp_path / "src"
    payload = make(src, size, seed=13)
    good = tmp_path / "good.vmdk"
    assert zq(f"if={src}", f"of={good}").returncode == 0
    end = grain_sectors(good)[grain] * 512 + 100
    out = tmp_path / "full.vmdk"
    out.write_bytes(b"")
    r = zq(f"if={src}", f"of={out}", "bs=64k", env=fault_env(out, short_write=end))
    assert r.returncode == 1, text(r)
    if grain == 16:
        assert re.search(rb"error: finishing \[[^\]]*full\.vmdk\]: (Disk is full|No space left on device)", r.stderr), \
            text(r)
    # The grains before the one that did not fit reached the image, no more.
    assert reported_bytes(r.stderr) == grain * GRAIN
    assert f"{grain}+0 records out" in r.stderr.decode(), text(r)
    # What it holds is what a resume continues from.
    r = zq(f"if={src}", f"of={out}", "conv=resume")
    assert r.returncode == 0, text(r)
    judge_vmdk(out, payload, tmp_path)

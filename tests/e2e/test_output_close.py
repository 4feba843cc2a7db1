"""What happens when the output is closed: a close that fails to store what the
copy left pending ends the run with status 1, and no sync happens unless
conv=fsync asks for one. Sync calls are counted with strace."""
import os
import re
import struct
import subprocess

import pytest

from dd_e2e import ZQDD, fault_env, gnu_dd, make, read, text, zq
from test_vdi_vmdk import judge_vmdk

MIB = 1 << 20


def data_then_zeros(path, data_mib, zero_mib):
    """An input whose end is zeros: the output's writer skips them and
    stores them when it closes the file."""
    b = make(path, data_mib * MIB) + bytes(zero_mib * MIB)
    with open(path, "wb") as f:
        f.write(b)
    return b


def header_length(img):
    """The length field of a little-endian zqz header (offset 24)."""
    with open(img, "rb") as f:
        h = f.read(64)
    assert h[:4] == b"ZQZ1", h[:4]
    return struct.unpack_from("<Q", h, 24)[0]


# (output name, shim settings, bs): each leaves the output without what the
# close had to store.
CLOSE_FAULTS = [
    pytest.param("out", {"truncate_errno": "EIO"}, "1M", id="file-cut-at-close"),
    pytest.param("out", {"close_errno": "EIO"}, "1M", id="file-close"),
    # The header is written once at the first append; the second write into
    # its length field is the one at close.
    pytest.param("out.zqz", {"write": "24-32", "skip": 1, "write_errno": "EIO"}, "64k", id="zqz-header"),
    # The VMDK writer stores its tables and header just before the close.
    pytest.param("out.vmdk", {"close_errno": "EIO"}, "1M", id="vmdk-close"),
]


@pytest.mark.parametrize("name,settings,bs", CLOSE_FAULTS)
def test_a_failed_close_fails_the_run(tmp_path, name, settings, bs):
    src, out, log = tmp_path / "src", tmp_path / name, tmp_path / "fault.log"
    want = data_then_zeros(src, 2, 1)
    # The shim names its target before the run creates it: an empty file
    # stands for the output (a zqz image of 0 bytes is a new image).
    out.touch()
    r = zq(f"if={src}", f"of={out}", f"bs={bs}", env=fault_env(out, log=log, **settings))
    assert r.returncode == 1, text(r)
    # In the console's form, with the reason the close failed for.
    assert re.search(r"^error: closing \[" + re.escape(str(out)) + r"\]: \S", r.stderr.decode(), re.M), text(r)
    assert "fail" in log.read_text(), log.read_text()
    if name.endswith(".zqz"):
        # The header does not describe what was appended.
        assert header_length(out) != len(want)
    elif "truncate_errno" in settings:
        # The zeros at the end were never stored: the file is short.
        assert os.path.getsize(out) == 2 * MIB
        assert read(out) == want[:2 * MIB]
    else:
        if name.endswith(".vmdk"):
            # Everything was written before the close: qemu-img reads it.
            judge_vmdk(out, want, tmp_path)
        else:
            assert read(out) == want
        # GNU dd, told the same at close, fails the same way.
        ref = tmp_path / "ref"
        ref.touch()
        d = gnu_dd(f"if={src}", f"of={ref}", f"bs={bs}", env=fault_env(ref, **settings))
        assert d.returncode == 1, text(d)
        assert b"closing output file" in d.stderr, text(d)


def test_a_vmdk_header_that_cannot_be_written_at_close_fails_the_run(tmp_path):
    """The header is written once when the image is made and again, with the
    tables, as it is closed: the second write failing leaves an image that
    says it is unfinished, and the run says why."""
    src, out = tmp_path / "src", tmp_path / "out.vmdk"
    data_then_zeros(src, 2, 1)
    out.touch()
    r = zq(f"if={src}", f"of={out}", "bs=1M", env=fault_env(out, write="0-1", skip=1, write_errno="EIO"))
    assert r.returncode == 1, text(r)
    err = r.stderr.decode()
    assert (f"\nerror: closing [{out}]: the VMDK tables and header were not written: Input/output error\n"
            in err), text(r)
    q = subprocess.run(["qemu-img", "check", str(out)], capture_output=True, timeout=60)
    assert q.returncode != 0, q


def test_the_same_run_without_faults_succeeds(tmp_path):
    """The shim itself, loaded with nothing to break, changes nothing."""
    src, out, img = tmp_path / "src", tmp_path / "out", tmp_path / "out.zqz"
    want = data_then_zeros(src, 2, 1)
    for o, bs in ((out, "1M"), (img, "64k")):
        o.touch()
        r = zq(f"if={src}", f"of={o}", f"bs={bs}", env=fault_env(o, log=tmp_path / "log", fire="optional"))
        assert r.returncode == 0, text(r)
        assert b"error" not in r.stderr, text(r)
    assert read(out) == want
    assert header_length(img) == len(want)


def test_a_failed_header_write_after_a_sync_fails_the_write(tmp_path):
    """conv=fsync stores the image's length before each flush, so a header
    that cannot be written fails the copy at once, not silently at close."""
    src, img = tmp_path / "src", tmp_path / "out.zqz"
    make(src, 256 * 1024)
    img.touch()
    r = zq(f"if={src}", f"of={img}", "bs=64k", "conv=fsync",
           env=fault_env(img, write="24-32", skip=1, write_errno="EIO"))
    # A local output's failed write or sync is not retried: status 1.
    assert r.returncode == 1, text(r)
    assert f"error: conv=fsync: the output [{img}] could not be synced: Input/output error\n" in r.stderr.decode(), text(r)


STRACE = subprocess.run(["which", "strace"], capture_output=True).returncode == 0
SYNC_CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+)?(?:\d+\s+)?(fsync|fdatasync|ftruncate|pwrite64|pwritev|write)\((\d+)<([^>]*)>")


def traced(cmd, tmp_path, env=None):
    """Runs cmd under strace; the sync, cut and write calls on each path, in
    order, as (call, path)."""
    log = tmp_path / "strace.log"
    if log.exists():
        log.unlink()
    e = dict(os.environ)
    e.pop("LD_PRELOAD", None)
    e["ASAN_OPTIONS"] = "detect_leaks=0"  # LeakSanitizer cannot run under ptrace
    if env:
        e.update(env)
    r = subprocess.run(["strace", "-f", "-y", "-o", str(log), "-e",
                        "trace=fsync,fdatasync,ftruncate,pwrite64,pwritev,write", *cmd],
                       capture_output=True, timeout=180, stdin=subprocess.DEVNULL, env=e)
    assert r.returncode == 0, text(r)
    calls = []
    for line in log.read_text().splitlines():
        m = SYNC_CALL.match(line)
        if m:
            calls.append((m.group(1), m.group(3)))
    return calls


def syncs(calls, path):
    return [c for c, p in calls if p == str(path) and c in ("fsync", "fdatasync")]


@pytest.mark.skipif(not STRACE, reason="strace missing")
@pytest.mark.parametrize("args", [
    pytest.param(["bs=1M"], id="copy"),
    pytest.param(["bs=256k", "count=5"], id="copy-count"),
    pytest.param(["clear_mode=0", "bs=1M"], id="clear"),
])
def test_no_sync_without_conv_fsync(tmp_path, args):
    """Like GNU dd, a plain run leaves the writing back to the system."""
    src, out, ref = tmp_path / "src", tmp_path / "out", tmp_path / "ref"
    data_then_zeros(src, 2, 1)
    if "clear_mode=0" in args:
        make(out, 3 * MIB, seed=2)
        zargs = [f"of={out}", *args]
    else:
        zargs = [f"if={src}", f"of={out}", *args]
    assert syncs(traced([ZQDD, *zargs], tmp_path), out) == []
    assert syncs(traced(["dd", f"if={src}", f"of={ref}", "bs=1M"], tmp_path), ref) == []
    if "clear_mode=0" in args:
        assert read(out) == bytes(3 * MIB)
    else:
        r = gnu_dd(f"if={src}", f"of={ref}", *args)
        assert r.returncode == 0
        assert read(out) == read(ref)


@pytest.mark.skipif(not STRACE, reason="strace missing")
@pytest.mark.parametrize("name,bs", [("out", "1M"), ("out.zqz", "64k")])
def test_conv_fsync_syncs_after_every_write_and_after_the_last_change(tmp_path, name, bs):
    """conv=fsync syncs after each write and once more after the output was
    finished (its length set, an image's table written), so that nothing
    written to it follows the last sync."""
    src, out = tmp_path / "src", tmp_path / name
    want = data_then_zeros(src, 2, 1)
    calls = [(c, p) for c, p in traced([ZQDD, f"if={src}", f"of={out}", f"bs={bs}", "conv=fsync"], tmp_path)
             if p == str(out)]
    writes = [c for c, _ in calls if c not in ("fsync", "fdatasync")]
    # One sync per block written, one after finishing.
    blocks = len(want) // (MIB if bs == "1M" else 64 * 1024)
    assert len(syncs(calls, out)) == blocks + 1, calls
    assert calls[-1][0] in ("fsync", "fdatasync"), calls[-3:]
    assert writes, calls
    if name == "out":
        assert read(out) == want
        # GNU dd makes one sync of the same output.
        ref = tmp_path / "ref"
        assert len(syncs(traced(["dd", f"if={src}", f"of={ref}", "bs=1M", "conv=fsync"], tmp_path), ref)) == 1
        assert read(ref) == want
    else:
        assert header_length(out) == len(want)

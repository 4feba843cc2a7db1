"""diff_mode and sync_mode end to end, checked against cmp and the files themselves."""
import os
import random
import re
import signal
import subprocess
import time

import pytest

from dd_e2e import ZQDD, fault_env, zq

PIECE = 65536
# Small steps (4 pieces) so that a few MiB span many steps.
STEP = ["bs=64K", "bs_count=4"]


def run(*args, timeout=120, env=None):
    return zq(*args, env=env, timeout=timeout, text=True)


def make(path, data):
    path.write_bytes(bytes(data))
    return str(path)


def rand_bytes(n, seed):
    return bytearray(random.Random(seed).randbytes(n))


def cmp_l(a, b):
    """cmp -l as the report's records: (offset, byte of a, byte of b)."""
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True, text=True)
    out = []
    for line in p.stdout.splitlines():
        off, x, y = line.split()
        out.append((int(off) - 1, int(x, 8), int(y, 8)))
    return out


def byte_records(stdout):
    return [(int(m[1], 16), int(m[2], 16), int(m[3], 16))
            for m in re.finditer(r"^0x([0-9a-f]+):\t ([0-9a-f]{2}) ([0-9a-f]{2})$", stdout, re.M)]


def block_records(stdout):
    return [int(m[1], 16) for m in re.finditer(r"^0x([0-9a-f]+)$", stdout, re.M)]


def summary(stdout):
    m = re.search(r"^(\d+) Show, (\d+) \(.*\) difference\(s\) found, ([0-9.]+)%$", stdout, re.M)
    return (int(m[1]), int(m[2]), m[3]) if m else None


SIZE = 3 * 1024 * 1024 + 12345  # the last piece is partial
# Scattered single bytes, both sides of a piece and of a step boundary,
# and the last bytes of the file.
OFFSETS = [0, 777, PIECE - 1, PIECE, 4 * PIECE - 1, 4 * PIECE, 1234567, 2 * 1024 * 1024 + 5,
           SIZE - 12345, SIZE - 1]


@pytest.fixture
def pair(tmp_path):
    a = rand_bytes(SIZE, 1)
    b = bytearray(a)
    for off in OFFSETS:
        b[off] ^= 0x5A
    return make(tmp_path / "a", a), make(tmp_path / "b", b)


@pytest.mark.parametrize("mode", ["byte", "bin"])
def test_byte_records_match_cmp(pair, mode):
    a, b = pair
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *STEP, "diff_max_count=100")
    assert p.returncode == 5, p.stderr
    assert p.stdout.startswith("diff_same=[NO not same!!!]\nOffsets:\n")
    want = cmp_l(a, b)
    assert len(want) == len(OFFSETS)
    assert byte_records(p.stdout) == want
    assert summary(p.stdout) == (len(want), len(want), "%0.3f" % (len(want) / SIZE * 100))


def test_block_records_are_the_differing_pieces(pair):
    a, b = pair
    p = run(f"if={a}", f"of={b}", "diff_mode=bs", *STEP, "diff_max_count=100")
    assert p.returncode == 5, p.stderr
    want = sorted({off // PIECE * PIECE for off, _, _ in cmp_l(a, b)})
    assert block_records(p.stdout) == want
    pieces = (SIZE + PIECE - 1) // PIECE
    assert summary(p.stdout) == (len(want), len(want), "%0.3f" % (len(want) / pieces * 100))


@pytest.mark.parametrize("mode", ["byte", "bin"])
def test_record_limit_keeps_the_first_and_counts_all(tmp_path, mode):
    a = rand_bytes(1 << 20, 2)
    b = bytearray(a)
    for i in range(20):
        b[1000 + 40000 * i] ^= 1
    a, b = make(tmp_path / "a", a), make(tmp_path / "b", b)
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", "diff_max_count=8")
    assert p.returncode == 5
    assert byte_records(p.stdout) == cmp_l(a, b)[:8]
    assert summary(p.stdout)[:2] == (8, 20)


@pytest.mark.parametrize("mode", ["byte", "bs", "bin"])
def test_equal_files(tmp_path, mode):
    a = make(tmp_path / "a", rand_bytes(SIZE, 3))
    b = make(tmp_path / "b", open(a, "rb").read())
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *STEP)
    assert (p.returncode, p.stdout) == (0, "diff_same=[YES]\n"), p.stderr


@pytest.mark.parametrize("args", [["diff_mode=byte"], ["diff_mode=bin"], ["sync_mode=1"]])
def test_empty_inputs_are_equal(tmp_path, args):
    a = make(tmp_path / "a", b"")
    b = make(tmp_path / "b", b"")
    p = run(f"if={a}", f"of={b}", *args)
    assert p.returncode == 0, p.stderr
    assert os.path.getsize(b) == 0


@pytest.mark.parametrize("mode", ["byte", "bs", "bin"])
def test_sizes_differ(tmp_path, mode):
    data = rand_bytes(3 << 20, 4)
    a = make(tmp_path / "a", data)
    longer = make(tmp_path / "b", data + rand_bytes(1 << 20, 5))
    p = run(f"if={a}", f"of={longer}", f"diff_mode={mode}", *STEP)
    assert (p.returncode, p.stdout) == (6, "diff_same=[Unequal length]\n"), p.stderr
    # A difference in the compared part outweighs the lengths.
    changed = bytearray(data + b"xyz")
    changed[100] ^= 1
    b = make(tmp_path / "c", changed)
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", *STEP)
    assert p.returncode == 5
    assert p.stdout.startswith("diff_same=[NO not same!!!]\n")


def swapped(data, i, j):
    out = bytearray(data)
    out[i * PIECE:(i + 1) * PIECE] = data[j * PIECE:(j + 1) * PIECE]
    out[j * PIECE:(j + 1) * PIECE] = data[i * PIECE:(i + 1) * PIECE]
    return out


@pytest.mark.parametrize("mode", ["byte", "bs"])
def test_swapped_pieces_within_a_step_are_found(tmp_path, mode):
    data = rand_bytes(1 << 20, 6)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", swapped(data, 1, 2))
    p = run(f"if={a}", f"of={b}", f"diff_mode={mode}", "diff_max_count=8192")
    assert p.returncode == 5, p.stdout
    if mode == "bs":
        assert block_records(p.stdout) == [PIECE, 2 * PIECE]
    else:
        # More differences than the most the report keeps (8192): the first
        # ones are shown, and all are counted.
        want = cmp_l(a, b)
        assert byte_records(p.stdout) == want[:8192]
        assert summary(p.stdout)[:2] == (8192, len(want))


def sync(a, b, *extra, env=None):
    p = run(f"if={a}", f"of={b}", "sync_mode=1", *extra, env=env)
    m = re.search(r"^Check (\d+) \(.*\) Sync (\d+) \(", p.stderr, re.M)
    return p, (int(m[1]), int(m[2])) if m else None


def assert_same(a, b):
    assert subprocess.run(["cmp", a, b]).returncode == 0
    assert os.path.getsize(a) == os.path.getsize(b)


def test_sync_copies_only_the_changed_pieces(pair):
    a, b = pair
    changed = {off // PIECE for off in OFFSETS}
    p, (check, synced) = sync(a, b, *STEP)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert check == SIZE
    # The last piece is partial.
    assert (len(changed) - 1) * PIECE < synced <= len(changed) * PIECE
    # A second pass finds nothing to copy.
    p, (_, synced) = sync(a, b, *STEP)
    assert (p.returncode, synced) == (0, 0)


def test_sync_onto_a_longer_output_cuts_it(tmp_path):
    data = rand_bytes(2 << 20, 7)
    a = make(tmp_path / "a", data)
    out = bytearray(data) + rand_bytes(3 << 20, 8)
    out[5] ^= 1
    b = make(tmp_path / "b", out)
    p, (_, synced) = sync(a, b, *STEP)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert synced == PIECE


def test_sync_onto_a_shorter_output_copies_the_tail(tmp_path):
    data = rand_bytes((2 << 20) + 999, 9)
    a = make(tmp_path / "a", data)
    out = bytearray(data[:1 << 20])
    out[PIECE + 3] ^= 1
    b = make(tmp_path / "b", out)
    p, (_, synced) = sync(a, b, *STEP)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert synced == PIECE + len(data) - (1 << 20)


def test_sync_puts_swapped_pieces_back(tmp_path):
    data = rand_bytes(1 << 20, 10)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", swapped(data, 0, 3))
    p, (_, synced) = sync(a, b)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)
    assert synced == 2 * PIECE


def test_sync_after_a_streaming_hash_word_still_compares_pieces(tmp_path):
    data = rand_bytes(1 << 20, 11)
    a = make(tmp_path / "a", data)
    out = bytearray(data)
    out[300000] ^= 1
    b = make(tmp_path / "b", out)
    p = run(f"if={a}", f"of={b}", "hash_mode=md5", "sync_mode=1")
    assert p.returncode == 0, p.stderr
    assert "sync_hash_mode=[auto]\n" in p.stderr
    assert_same(a, b)


def test_sync_needs_an_existing_output(tmp_path):
    a = make(tmp_path / "a", rand_bytes(4096, 12))
    p = run(f"if={a}", f"of={tmp_path / 'missing'}", "sync_mode=1")
    assert p.returncode == 1
    assert not (tmp_path / "missing").exists()


def test_sync_with_count_and_skip_seek_in_bytes(tmp_path):
    data = rand_bytes(2 << 20, 13)
    a = make(tmp_path / "a", data)
    out = bytearray(data)
    out[1000] ^= 1
    out[(1 << 20) + 10] ^= 1
    b = make(tmp_path / "b", out)
    # One step of four pieces: only the first change is in range, and the
    # output is cut at the step's end.
    p, (check, synced) = sync(a, b, *STEP, "count=1")
    assert p.returncode == 0, p.stderr
    assert (check, synced) == (4 * PIECE, PIECE)
    assert open(b, "rb").read() == data[:4 * PIECE]


# Read errors. A step whose data cannot be read is neither compared, recorded
# nor synced: it fails as a read error and the run reopens and retries it.
# The bad byte lies past the first 2 MiB, so that the first step (which a
# hash job reads ahead with) has gone through and a retry is allowed.
BAD = 2621440 + 4321
MODES = {"byte": ["diff_mode=byte"], "bs": ["diff_mode=bs"], "bin": ["diff_mode=bin"], "sync": ["sync_mode=1"]}
RETRY = ["retry_open=1", "retry_delay_seconds=1"]


def faulty_run(tmp_path, mode, side, times):
    """Runs mode on the pair with reads of byte BAD failing on one side.
    Returns the process, the two paths and the output's bytes before."""
    a = rand_bytes(SIZE, 1)
    b = bytearray(a)
    for off in OFFSETS:
        b[off] ^= 0x5A
    a, b = make(tmp_path / "a", a), make(tmp_path / "b", b)
    before = open(b, "rb").read()
    env = fault_env(a if side == "in" else b, read="%d-%d" % (BAD, BAD + 1), read_errno="EIO", times=times)
    p = run(f"if={a}", f"of={b}", *MODES[mode], *STEP, "diff_max_count=8192", *RETRY, env=env)
    return p, a, b, before


def want_records(mode, a, b):
    if mode == "bs":
        return sorted({off // PIECE * PIECE for off, _, _ in cmp_l(a, b)})
    return cmp_l(a, b)


def got_records(mode, stdout):
    return block_records(stdout) if mode == "bs" else byte_records(stdout)


CASES = [(mode, side) for mode in MODES for side in ("in", "out")]


@pytest.mark.parametrize("mode,side", CASES)
def test_transient_read_error_is_retried(tmp_path, mode, side):
    p, a, b, _ = faulty_run(tmp_path, mode, side, times=1)
    assert re.search(r"^(bd_hash_cal|read) \[.*\] offset=\d+ .*error", p.stderr, re.M), p.stderr
    if mode == "sync":
        assert p.returncode == 0, p.stderr
        assert_same(a, b)
        return
    # The results are those of a run without a fault.
    assert p.returncode == 5, p.stderr
    want = want_records(mode, a, b)
    assert got_records(mode, p.stdout) == want
    assert summary(p.stdout)[:2] == (len(want), len(want))


@pytest.mark.parametrize("mode,side", CASES)
def test_persistent_read_error_is_a_read_error(tmp_path, mode, side):
    p, a, b, before = faulty_run(tmp_path, mode, side, times=0)
    assert p.returncode == 3, p.stderr
    if mode == "sync":
        # Only the changed bytes were put back, nothing else was written.
        after = open(b, "rb").read()
        assert len(after) == len(before)
        src = open(a, "rb").read()
        assert {i for i in range(len(after)) if after[i] != before[i]} <= set(OFFSETS)
        assert all(after[i] in (before[i], src[i]) for i in OFFSETS)
        assert after[BAD] == before[BAD]
        return
    # What is reported are true differences only, and none past the failure.
    got = got_records(mode, p.stdout)
    want = want_records(mode, a, b)
    assert set(got) <= set(want)
    assert all((r if mode == "bs" else r[0]) < BAD for r in got)
    if got:
        assert summary(p.stdout)[:2] == (len(got), len(got))


def test_sync_tail_that_cannot_be_read_is_not_written(tmp_path):
    data = rand_bytes(SIZE, 14)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", data[:1 << 20])
    env = fault_env(a, read="%d-%d" % (BAD, BAD + 1))
    p, _ = sync(a, b, *STEP, *RETRY, env=env)
    assert p.returncode == 3, p.stderr
    after = open(b, "rb").read()
    # The copy stopped before the piece it could not read.
    assert len(after) <= BAD // PIECE * PIECE
    assert after == bytes(data[:len(after)])
    # Read again when the fault has passed, the tail is copied whole.
    env = fault_env(a, read="%d-%d" % (BAD, BAD + 1), times=1)
    p, _ = sync(a, b, *STEP, *RETRY, env=env)
    assert p.returncode == 0, p.stderr
    assert_same(a, b)


# A diff that ends before it has compared everything makes no claim of
# sameness: only what it did find is reported.
@pytest.mark.parametrize("mode", ["byte", "bs", "bin"])
def test_failed_diff_does_not_claim_sameness(tmp_path, mode):
    data = rand_bytes(SIZE, 15)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", data)
    env = fault_env(b, read="%d-%d" % (BAD, BAD + 1), read_errno="EIO")
    p = run(f"if={a}", f"of={b}", *MODES[mode], *STEP, *RETRY, env=env)
    assert p.returncode == 3, p.stderr
    assert re.search(r"^\d+ bytes \(.*\) diff_(hash|bin), ", p.stderr, re.M), p.stderr
    assert "diff_same=" not in p.stdout
    assert p.stdout == ""
    # Differences found before the failure are still shown, with the verdict
    # they give.
    changed = bytearray(data)
    changed[1000] ^= 1
    b = make(tmp_path / "c", changed)
    env = fault_env(b, read="%d-%d" % (BAD, BAD + 1), read_errno="EIO")
    p = run(f"if={a}", f"of={b}", *MODES[mode], *STEP, *RETRY, env=env)
    assert p.returncode == 3, p.stderr
    assert p.stdout.startswith("diff_same=[NO not same!!!]\nOffsets:\n")
    assert got_records(mode, p.stdout) == want_records(mode, a, b)
    assert summary(p.stdout)[:2] == (1, 1)


def test_stopped_diff_does_not_claim_sameness(tmp_path):
    data = rand_bytes(SIZE, 16)
    a = make(tmp_path / "a", data)
    b = make(tmp_path / "b", data)
    # The run fails on the output's bad byte and waits before it retries:
    # the stop comes during that wait.
    env = fault_env(b, read="%d-%d" % (BAD, BAD + 1), read_errno="EIO")
    env = {**{k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ZQ_SH_DBG")}, **env}
    errf = tmp_path / "err"
    with open(errf, "wb") as err:
        p = subprocess.Popen([ZQDD, f"if={a}", f"of={b}", "diff_mode=byte", *STEP, "retry_open=1",
                              "retry_delay_seconds=120"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err, env=env)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and b"bd_hash_cal [" not in errf.read_bytes():
                time.sleep(0.05)
            # The failed pass closes its devices before the wait begins.
            time.sleep(1)
            p.send_signal(signal.SIGTERM)
            out, _ = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    stderr = errf.read_text(errors="replace")
    assert p.returncode == 8, stderr
    assert re.search(r"^\d+ bytes \(.*\) diff_hash, ", stderr, re.M), stderr
    assert out == b""


def test_sync_figures_after_a_retried_tail(tmp_path):
    """A tail copy that fails once part-way and is retried: the report counts
    every input byte once as checked and every byte brought over once as
    synced."""
    piece = 2 << 20  # hash pieces this large are read directly, without read-ahead
    data = rand_bytes((16 << 20) + 12345, 17)
    a = make(tmp_path / "a", data)
    out = bytearray(data[:10 << 20])
    for off in (3 << 20, (5 << 20) + 7):
        out[off] ^= 1
    b = make(tmp_path / "b", out)
    # Steps of 8 MiB: the second compares 2 MiB, then copies three 2 MiB pieces
    # of the tail, of which the second cannot be read at the first attempt.
    bad = (12 << 20) + 100
    env = fault_env(a, read="%d-%d" % (bad, bad + 1), read_errno="EIO", times=1)
    p, figures = sync(a, b, f"bs={piece}", f"mbs={piece}", "bs_count=4", *RETRY, env=env)
    assert p.returncode == 0, p.stderr
    assert re.search(r"^read \[.*\] offset=%d " % (12 << 20), p.stderr, re.M), p.stderr
    assert_same(a, b)
    common = len(out)
    differ = sum(1 for i in range(0, common, piece) if data[i:i + piece] != out[i:i + piece])
    assert differ == 2
    assert figures == (len(data), differ * piece + len(data) - common)

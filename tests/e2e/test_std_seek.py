"""seek= onto standard output and skip= on standard input, each run beside
GNU dd on the same set-up (a descriptor opened as the shell opens it for
1<>, 1>>, 1> or <) and compared with cmp: where the stream can seek (a file,
a disk) the data lands at the offset, counted from where the stream stands;
where it cannot (a pipe, a FIFO, a terminal) seek= is refused before a byte
is written, as dd refuses it."""
import os
import re
import subprocess
import threading

import pytest

from dd_e2e import ZQDD, _env, data, loop_device, make, read, same

TEN = b"0123456789"
OLD = b"abcdefghij"

# How the shell opens the file it hands over as standard output.
REDIRECTS = {
    "1<>": os.O_RDWR,
    "1>>": os.O_WRONLY | os.O_APPEND,
    "1>": os.O_WRONLY | os.O_TRUNC,
}


def _run(tool, args, stdout, stdin=subprocess.DEVNULL):
    argv = [ZQDD if tool == "zq" else "dd", *args]
    return subprocess.run(argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, env=_env(None), timeout=120)


def _with_stdout(tool, args, path, redirect, before=b""):
    """Runs the tool with path opened as the shell opens it for redirect;
    `before` is written through the same descriptor first (a command before
    it in a group)."""
    fd = os.open(path, REDIRECTS[redirect])
    try:
        if before:
            os.write(fd, before)
        r = _run(tool, args, fd)
    finally:
        os.close(fd)
    return r


@pytest.mark.parametrize("redirect", list(REDIRECTS))
@pytest.mark.parametrize("named", [False, True], ids=["stdout", "of=/dev/stdout"])
@pytest.mark.parametrize("words", [["seek=3", "conv=notrunc"], ["seek=3"], ["conv=notrunc"], []],
                         ids=["seek-notrunc", "seek", "notrunc", "plain"])
def test_standard_output_onto_a_file_lands_where_dd_puts_it(tmp_path, redirect, named, words):
    src = tmp_path / "two"
    src.write_bytes(b"01")
    args = [f"if={src}", "bs=1", "count=2", "status=none", *words] + (["of=/dev/stdout"] if named else [])
    outs = {}
    for tool in ("zq", "dd"):
        outs[tool] = tmp_path / ("t." + tool)
        outs[tool].write_bytes(OLD)
        r = _with_stdout(tool, args, outs[tool], redirect)
        assert r.returncode == 0, (tool, r.stderr)
    assert same(outs["zq"], outs["dd"]), (read(outs["zq"]), read(outs["dd"]))


def test_two_bytes_land_inside_the_file(tmp_path):
    """The bytes as dd leaves them, written out."""
    src = tmp_path / "two"
    src.write_bytes(b"01")
    t = tmp_path / "t"
    t.write_bytes(OLD)
    r = _with_stdout("zq", [f"if={src}", "seek=3", "bs=1", "count=2", "conv=notrunc"], t, "1<>")
    assert r.returncode == 0, r.stderr
    assert read(t) == b"abc01fghij"


@pytest.mark.parametrize("redirect", ["1<>", "1>"])
@pytest.mark.parametrize("seek", ["seek=2", "seek=0"])
def test_seek_counts_from_where_the_stream_stands(tmp_path, redirect, seek):
    """A command before it wrote three bytes through the same descriptor:
    dd's seek= is counted from there, and a run without one goes on after
    them."""
    src = tmp_path / "two"
    src.write_bytes(b"01")
    outs = {}
    for tool in ("zq", "dd"):
        outs[tool] = tmp_path / ("t." + tool)
        outs[tool].write_bytes(OLD)
        r = _with_stdout(tool, [f"if={src}", "bs=1", seek, "status=none", "conv=notrunc"], outs[tool], redirect,
                         before=b"XYZ")
        assert r.returncode == 0, (tool, r.stderr)
    assert same(outs["zq"], outs["dd"]), (read(outs["zq"]), read(outs["dd"]))


@pytest.mark.parametrize("named", [False, True], ids=["1<>dev", "of=/dev/stdout"])
def test_standard_output_onto_a_disk_lands_at_the_seek(tmp_path, named):
    blk = tmp_path / "blk"
    payload = make(blk, 4096, seed=5)
    backing, devs = {}, {}
    for tool in ("zq", "dd"):
        backing[tool] = tmp_path / ("disk." + tool)
        make(backing[tool], 1 << 20, seed=6)
    with loop_device(backing["zq"]) as dz, loop_device(backing["dd"]) as dd_dev:
        devs = {"zq": dz, "dd": dd_dev}
        for tool in ("zq", "dd"):
            args = [f"if={blk}", "seek=100", "bs=4096", "count=1", "conv=notrunc", "status=none"]
            args += ["of=/dev/stdout"] if named else []
            fd = os.open(devs[tool], os.O_RDWR)
            try:
                r = _run(tool, args, fd)
            finally:
                os.close(fd)
            assert r.returncode == 0, (tool, r.stderr)
        assert same(devs["zq"], devs["dd"])
        with open(devs["zq"], "rb") as f:
            f.seek(100 * 4096)
            assert f.read(4096) == payload
            f.seek(0)
            assert f.read(4096) == data(4096, seed=6)  # the first block is untouched


@pytest.mark.parametrize("redirect, want", [("1<>", b"abcdAAAAijkl"), ("1>>", b"abcdefghijklAAAA"),
                                            ("1>", b"\0\0\0\0AAAA")])
def test_a_clear_onto_standard_output_lands_at_the_seek(tmp_path, redirect, want):
    """A fill block written through the standard output at its seek."""
    t = tmp_path / "t"
    t.write_bytes(b"abcdefghijkl")
    r = _with_stdout("zq", ["clear_mode=41", "bs=4", "count=1", "seek=1", "status=none"], t, redirect)
    assert r.returncode == 0, r.stderr
    assert read(t) == want


def assert_seek_refused(r):
    """The refusal is one line of the console's error form, with the reason
    GNU dd gives ("cannot seek: Illegal seek") and no set-up line after it."""
    err = r.stderr.decode(errors="replace")
    lines = [l for l in err.splitlines() if l.startswith(("error", "file ["))]
    assert len(lines) == 1, err
    assert re.fullmatch(r"error: seek=\d+: the output \[.*\] cannot seek: Illegal seek \(a pipe or a terminal is "
                        r"written where it stands\)", lines[0]), err


def _pipe_run(tool, args):
    """The tool's standard output is a pipe that cat drains; what cat got."""
    cat = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        r = _run(tool, args, cat.stdin)
    finally:
        cat.stdin.close()
    got = cat.stdout.read()
    cat.wait(timeout=60)
    return r, got


@pytest.mark.parametrize("named", [False, True], ids=["pipe", "of=/dev/stdout"])
@pytest.mark.parametrize("seek", ["seek=3", "seek=1", "oflag=seek_bytes seek=1"])
def test_seek_onto_a_pipe_is_refused_before_writing(tmp_path, named, seek):
    src = tmp_path / "ten"
    src.write_bytes(TEN)
    args = [f"if={src}", "bs=1", "count=2", *seek.split()] + (["of=/dev/stdout"] if named else [])
    r, got = _pipe_run("zq", args)
    assert r.returncode == 1, r.stderr
    assert got == b""
    assert_seek_refused(r)
    if named:
        # dd opens a named pipe output for reading too when it seeks, and
        # then waits to read the seek's bytes from it: no run to compare.
        return
    ref, ref_got = _pipe_run("dd", args)
    assert ref.returncode == 1 and ref_got == b"", ref.stderr
    assert b"cannot seek: Illegal seek" in ref.stderr


def test_a_pipe_without_seek_takes_the_data(tmp_path):
    src = tmp_path / "ten"
    src.write_bytes(TEN)
    r, got = _pipe_run("zq", [f"if={src}", "bs=1", "skip=3", "count=2"])
    assert r.returncode == 0, r.stderr
    assert got == b"34"


def test_seek_onto_a_named_fifo_is_refused_before_writing(tmp_path):
    """Its reader gets nothing. (dd opens the FIFO for reading too when it
    seeks, then waits to read the seek's bytes from it: no run to compare.)"""
    src, fifo = tmp_path / "ten", tmp_path / "p"
    src.write_bytes(TEN)
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(read(fifo)))
    reader.start()
    try:
        r = _run("zq", [f"if={src}", f"of={fifo}", "bs=1", "seek=3"], subprocess.DEVNULL)
    finally:
        reader.join(timeout=60)
    assert not reader.is_alive()
    assert r.returncode == 1, r.stderr
    assert got == [b""]
    assert_seek_refused(r)


def test_seek_onto_a_terminal_is_refused_before_writing(tmp_path):
    src = tmp_path / "ten"
    src.write_bytes(TEN)
    master, slave = os.openpty()
    try:
        r = _run("zq", [f"if={src}", "bs=1", "seek=3"], slave)
        assert r.returncode == 1, r.stderr
        assert_seek_refused(r)
        os.set_blocking(master, False)
        try:
            got = os.read(master, 100)
        except BlockingIOError:
            got = b""
        assert got == b""
    finally:
        os.close(slave)
        os.close(master)


@pytest.mark.parametrize("words", [["skip=3", "bs=1", "count=2"], ["skip=3", "bs=2"], ["skip=1", "bs=4", "count=1"],
                                   ["skip=7", "bs=1"], ["iflag=skip_bytes", "skip=5", "bs=3"]])
@pytest.mark.parametrize("before", [0, 2], ids=["at-start", "after-a-read"])
def test_skip_on_standard_input_from_a_file_matches_dd(tmp_path, words, before):
    """Standard input is a file (<): skip= counts from where it stands, also
    after a command before it read from the same descriptor."""
    src = tmp_path / "ten"
    src.write_bytes(TEN)
    got = {}
    for tool in ("zq", "dd"):
        fd = os.open(src, os.O_RDONLY)
        try:
            os.read(fd, before)
            r = subprocess.run([ZQDD if tool == "zq" else "dd", *words, "status=none"], stdin=fd,
                               capture_output=True, env=_env(None), timeout=120)
        finally:
            os.close(fd)
        assert r.returncode == 0, (tool, r.stderr)
        got[tool] = r.stdout
    assert got["zq"] == got["dd"]

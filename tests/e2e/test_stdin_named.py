"""Standard input named as the input, beside GNU dd: `if=/dev/stdin` (and
the other names of descriptor 0) opens the file or disk behind it anew, so
the bytes a command before it read are read again; without if= the stream
is read where it stands. A pipe is the same stream either way. A remote
name whose path is /dev/stdout or /dev/stdin is the server's, never the
local stream."""
import os
import subprocess

import pytest

from dd_e2e import ZQDD, _env, loop_device, make

TEN = b"0123456789"

NAMES = ["/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "file:///dev/stdin", None]


def _run(tool, args, stdin):
    argv = [ZQDD if tool == "zq" else "dd", *args]
    return subprocess.run(argv, stdin=stdin, capture_output=True, env=_env(None), timeout=120)


def _after_partial_read(tool, path, args, taken=4):
    """The tool's run with path as standard input, `taken` bytes of it read
    through the same descriptor first, as `{ head -c 4 >/dev/null; dd; } <
    path` runs it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.read(fd, taken)
        return _run(tool, args, fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("words", [[], ["skip=2", "bs=1"], ["bs=3", "count=2"]], ids=["plain", "skip", "count"])
@pytest.mark.parametrize("name", NAMES, ids=[n or "no-if" for n in NAMES])
def test_a_regular_file_after_a_partial_read(tmp_path, name, words):
    src = tmp_path / "ten.txt"
    src.write_bytes(TEN)
    args = (["if=" + name] if name else []) + words
    dd_args = (["if=/dev/stdin"] if name else []) + words + ["status=none"]
    z = _after_partial_read("zq", src, args + ["status=none"])
    d = _after_partial_read("dd", src, dd_args)
    assert z.returncode == 0 and d.returncode == 0, (z.stderr, d.stderr)
    assert z.stdout == d.stdout, (z.stdout, d.stdout)
    if not words:
        # Named, the file is read from its start; unnamed, from where it stands.
        assert z.stdout == (TEN if name else TEN[4:])


@pytest.mark.parametrize("name", ["/dev/stdin", None], ids=["if=/dev/stdin", "no-if"])
def test_a_pipe_is_read_where_it_stands(name):
    outs = {}
    for tool in ("zq", "dd"):
        r, w = os.pipe()
        os.write(w, TEN)
        os.close(w)
        os.read(r, 4)
        try:
            p = _run(tool, (["if=" + name] if name else []) + ["status=none"], r)
        finally:
            os.close(r)
        assert p.returncode == 0, p.stderr
        outs[tool] = p.stdout
    assert outs["zq"] == outs["dd"] == TEN[4:]


def test_a_disk_is_read_from_its_start(tmp_path):
    backing = tmp_path / "disk"
    blob = make(backing, 64 * 1024, seed=3)
    with loop_device(backing) as dev:
        outs = {}
        for tool in ("zq", "dd"):
            r = _after_partial_read(tool, dev, ["if=/dev/stdin", "bs=4096", "count=2", "status=none"], 4096)
            assert r.returncode == 0, r.stderr
            outs[tool] = r.stdout
    assert outs["zq"] == outs["dd"] == blob[:8192]


@pytest.mark.parametrize("word, stream", [("of", 1), ("if", 0)])
def test_a_remote_name_is_never_the_local_stream(tmp_path, word, stream):
    """Port 1 refuses: the run fails, and the local file behind the stream
    keeps its bytes (nothing read from it, nothing written to it)."""
    f = tmp_path / "stream"
    f.write_bytes(b"KEEP")
    src = tmp_path / "ten.txt"
    src.write_bytes(TEN)
    path = "/dev/stdout" if stream == 1 else "/dev/stdin"
    args = [f"{word}=zqp://127.0.0.1:1{path}"] + ([f"if={src}"] if word == "of" else [f"of={tmp_path / 'out'}"])
    fd = os.open(f, os.O_RDWR)
    try:
        p = subprocess.run([ZQDD, *args], stdin=fd if stream == 0 else subprocess.DEVNULL,
                           stdout=fd if stream == 1 else subprocess.PIPE, stderr=subprocess.PIPE, env=_env(None),
                           timeout=120)
    finally:
        os.close(fd)
    assert p.returncode != 0, p.stderr
    assert f.read_bytes() == b"KEEP"
    assert not (tmp_path / "out").exists() or (tmp_path / "out").read_bytes() == b""

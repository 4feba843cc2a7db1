"""Names as the system takes them, checked against GNU dd and the kernel: a
local name is used whole or refused (status 1, one whole error line, before
anything is opened or made), never cut into the name of another file; a
name that ends in '/' or whose leaf the system refuses makes no folder; a
file:// name reaches local files only, by file:///path or
file://localhost/path."""
import os
import shutil
import subprocess

import pytest

from dd_e2e import ZQDD, gnu_dd, make, read, same, text, zq

TEN = b"0123456789"
KEEP = b"KEEP\n"
REFUSED = "File name too long"


def cut_at_vic(length):
    """A relative name of length characters whose first 4095 name "vic"."""
    name = "./" * 2046 + "vic"
    return name + "x" * (length - len(name))


def names(d):
    return sorted(os.listdir(d))


def err_lines(r):
    return [l for l in r.stderr.decode(errors="replace").splitlines() if "error" in l]


def kernel_open_errno(d, name, flags):
    """What open(2) says of the name, from directory d."""
    fd = os.open(".", os.O_RDONLY)
    try:
        os.chdir(d)
        try:
            os.close(os.open(name, flags, 0o644))
            return 0
        except OSError as e:
            return e.errno
    finally:
        os.fchdir(fd)
        os.close(fd)


@pytest.fixture
def work(tmp_path):
    """A folder with ten.txt and vic, the file a cut name would reach."""
    (tmp_path / "ten.txt").write_bytes(TEN)
    (tmp_path / "vic").write_bytes(KEEP)
    return tmp_path


@pytest.mark.parametrize("length", [4095, 4096, 4100, 8000, 8191])
@pytest.mark.parametrize("side", ["if", "of"])
def test_long_name_is_used_whole_or_refused_as_dd_does(work, side, length):
    name = cut_at_vic(length)
    assert len(name) == length
    args = [f"if={name}", "of=out.bin"] if side == "if" else ["if=ten.txt", f"of={name}"]
    dd = gnu_dd(*args, "status=none", cwd=work)
    fits = length < 4096
    assert (dd.returncode == 0) == fits, text(dd)
    assert os.strerror(kernel_open_errno(work, name, os.O_RDONLY)) == ("Success" if fits else REFUSED)
    if not fits:
        assert REFUSED in dd.stderr.decode(errors="replace")
    dd_result = {n: read(work / n) for n in names(work)}
    # Once more from the same start, with zqdd.
    for n in names(work):
        os.remove(work / n)
    (work / "ten.txt").write_bytes(TEN)
    (work / "vic").write_bytes(KEEP)
    r = zq(*args, cwd=work)
    if fits:
        assert r.returncode == 0, text(r)
    else:
        assert r.returncode == 1, text(r)
        errs = err_lines(r)
        assert len(errs) == 1 and errs[0].startswith(f"error: {side}: ") and errs[0].endswith(REFUSED), errs
        # Refused before anything was opened: no set-up lines, no output.
        assert b"in_file=" not in r.stderr and b"type=" not in r.stderr
    assert {n: read(work / n) for n in names(work)} == dd_result
    assert read(work / "vic") == (TEN if fits and side == "of" else KEEP)


def test_refused_hash_prints_no_digest(work):
    # The name's first 4095 characters name vic: its digest must not show.
    r = zq(f"if={cut_at_vic(4100)}.nonexistent", "hash_mode=md5", cwd=work)
    assert r.returncode == 1, text(r)
    assert r.stdout == b""
    assert err_lines(r)[-1].endswith(REFUSED)


def test_leaf_too_long_is_told_on_one_whole_line(work):
    # Short enough as a whole, but a leaf the system refuses: the kernel's
    # reason, after the whole name.
    name = "./" * 1800 + "v" * 300
    dd = gnu_dd("if=ten.txt", f"of={name}", cwd=work)
    assert dd.returncode == 1 and REFUSED in dd.stderr.decode(), text(dd)
    for side, args in (("of", ["if=ten.txt", f"of={name}"]), ("if", [f"if={name}", "of=out.bin"])):
        r = zq(*args, cwd=work)
        assert r.returncode == 1, text(r)
        errs = err_lines(r)
        assert errs == [f"open [{name}] error: The filename or extension is too long."], (side, errs)
        assert names(work) == ["ten.txt", "vic"]


@pytest.mark.parametrize("ext", [".zqz", ".E01", ".vmdk"])
def test_image_whose_own_files_would_be_too_long_makes_nothing(work, ext):
    # The image's name fits; the names it makes beside it (the zqz side
    # file, the E01 run folder) do not.
    name = "v" * (255 - len(ext)) + ext
    r = zq("if=ten.txt", f"of={name}", "conv=sync", "bs=512", cwd=work)
    if ext == ".vmdk":  # one file, no name of its own beside it
        assert r.returncode == 0, text(r)
        assert names(work) == sorted(["ten.txt", "vic", name])
        return
    assert r.returncode == 1, text(r)
    assert REFUSED in r.stderr.decode(errors="replace")
    assert names(work) == ["ten.txt", "vic"], text(r)


def deep_folder(base, total):
    """Descends from base, by descriptor, into folders until base's path
    plus one more leaf reaches total characters; the open descriptor of the
    deepest folder and its path."""
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    path = str(base)
    for _ in range(100):
        if len(path) + 1 + 200 + 40 > total:
            break
        os.mkdir("d" * 200, dir_fd=fd)
        nxt = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, path = nxt, path + "/" + "d" * 200
    return fd, path


def read_at(fd, name):
    f = os.open(name, os.O_RDONLY, dir_fd=fd)
    try:
        return os.read(f, 1 << 20)
    finally:
        os.close(f)


def test_relative_name_from_a_deep_folder_is_taken_whole(tmp_path):
    fd, path = deep_folder(tmp_path, 4100)
    try:
        leaf = "v" * (4100 - len(path) - 1 - 3) + "bin"
        assert len(path + "/" + leaf) == 4100 and len(path) < 4095
        cut = (path + "/" + leaf)[:4095].rsplit("/", 1)[1]  # what a cut full path would name
        for name, body in (("ten.txt", TEN), (cut, KEEP)):
            with os.fdopen(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(body)
        dd = gnu_dd("if=ten.txt", f"of={leaf}", "status=none", cwd=fd)
        assert dd.returncode == 0, text(dd)
        assert read_at(fd, leaf) == TEN
        os.remove(leaf, dir_fd=fd)
        r = zq("if=ten.txt", f"of={leaf}", cwd=fd)
        assert r.returncode == 0, text(r)
        assert read_at(fd, leaf) == TEN and read_at(fd, cut) == KEEP
        r = zq(f"if={leaf}", "of=back.bin", cwd=fd)
        assert r.returncode == 0, text(r)
        assert read_at(fd, "back.bin") == TEN
        r = zq(f"if={leaf}", "hash_mode=md5", cwd=fd)
        assert r.returncode == 0, text(r)
        assert "781e5e245d69b566979b86e28d23f2c7" in r.stdout.decode()  # md5sum of 0123456789
    finally:
        os.close(fd)


@pytest.mark.parametrize("name", ["nd/", "nd3/sub/", "nd4/" + "x" * 300, "nd5/a/b/" + "x" * 300])
def test_refused_output_makes_no_folder(work, name):
    dd = gnu_dd("if=ten.txt", f"of={name}", cwd=work)
    assert dd.returncode == 1, text(dd)
    assert names(work) == ["ten.txt", "vic"]
    r = zq("if=ten.txt", f"of={name}", cwd=work)
    assert r.returncode == 1, text(r)
    if name.endswith("/"):
        # A folder's name is refused before anything is opened, as dd does,
        # by its one error line.
        assert err_lines(r) == [f"error: of: [{name}] names a directory: {os.strerror(21)}"], text(r)
    else:
        assert err_lines(r) and err_lines(r)[-1].startswith(f"open [{name}] error: "), text(r)
    assert names(work) == ["ten.txt", "vic"]


def test_missing_folders_of_a_file_are_still_made(work):
    r = zq("if=ten.txt", "of=nd6/a/out.bin", cwd=work)
    assert r.returncode == 0, text(r)
    assert read(work / "nd6" / "a" / "out.bin") == TEN


@pytest.mark.parametrize("side", ["if", "of"])
@pytest.mark.parametrize("name,host", [
    ("file://ten.txt", "ten.txt"),
    ("file://out.bin", "out.bin"),
    ("file://example.org/{d}/ten.txt", "example.org"),
    ("file://127.0.0.1/{d}/ten.txt", "127.0.0.1"),
])
def test_file_url_with_a_host_is_refused(work, side, name, host):
    name = name.format(d=str(work).lstrip("/"))
    args = [f"if={name}", "of=out2.bin"] if side == "if" else ["if=ten.txt", f"of={name}"]
    r = zq(*args, cwd=work)
    assert r.returncode == 1, text(r)
    assert err_lines(r) == [f"error: {side}: a file:// name is file:///path or file://localhost/path, and its "
                            f"host [{host}] is not localhost"], text(r)
    assert names(work) == ["ten.txt", "vic"] and read(work / "vic") == KEEP


@pytest.mark.parametrize("form", ["file://localhost{p}", "file://LOCALHOST{p}", "file://{p}"])
def test_local_file_urls_read_and_write(tmp_path, form):
    src = tmp_path / "src.bin"
    make(src, 300000, seed=7)
    out = tmp_path / "out.bin"
    r = zq("if=" + form.format(p=src), "of=" + form.format(p=out), "bs=64k")
    assert r.returncode == 0, text(r)
    assert same(src, out)


def test_log_file_name_too_long_once_expanded_is_not_cut(tmp_path):
    # The settings file names the log file by a variable whose value is
    # longer than a path may be; its first 4095 characters name keep.log.
    prog_dir = tmp_path / "bin"
    prog_dir.mkdir()
    os.chmod(prog_dir, 0o755)
    shutil.copy(ZQDD, prog_dir / "zqdd")
    (prog_dir / "zqdd.ini").write_text("[log]\nfile=${ZQ_TEST_LOG_NAME}\nlevel=dbg\n")
    (tmp_path / "d").mkdir()
    keep = tmp_path / "keep.log"
    keep.write_bytes(b"precious, not a log\n")
    head = str(tmp_path) + "/"
    if (4095 - len(head) - len("keep.log")) % 2:
        head += "d/../"
    value = head + "./" * ((4095 - len(head) - len("keep.log")) // 2) + "keep.log"
    assert len(value) == 4095
    value += "x" * 100
    (tmp_path / "ten.txt").write_bytes(TEN)
    before = names(tmp_path)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG", "ZQ_SH_DBG"))}
    env["ZQ_TEST_LOG_NAME"] = value
    r = subprocess.run([str(prog_dir / "zqdd"), f"if={tmp_path / 'ten.txt'}", f"of={tmp_path / 'out.bin'}"],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL, env=env)
    assert r.returncode == 0, text(r)
    assert read(tmp_path / "out.bin") == TEN
    # A warning: line of the console's form; the run goes on.
    assert (f"\nwarning: log: a log file name of {len(value)} characters is longer than the system takes; file "
            "logging is off\n") in "\n" + r.stderr.decode(errors="replace"), text(r)
    assert read(keep) == b"precious, not a log\n"
    assert names(tmp_path) == sorted(before + ["out.bin"])

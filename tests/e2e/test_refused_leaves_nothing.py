"""A window key of 0 or without a value asks for no window: the copy writes
the whole output, locally and on the zqsd stand-in (cmp, the independent zqz
reader, qemu-img). A window that needs a device that is not there, a
packing level zlib has not, an allow_plain_login that is neither 0 nor 1,
and an E01 name whose run folder cannot be named are refused naming the key
or the folder, and leave nothing: no output, no side file, no folder made
on the way, no file on the server."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from zqsd_standin import StandIn  # noqa: E402

from dd_e2e import make, same, text, zq, zqz_ref  # noqa: E402

K = 1024
SIZE = 300 * K + 512


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "src.bin"
    make(path, SIZE, seed=61)
    return path


def listing(d):
    return sorted(os.listdir(d))


def back_to_raw(kind, out, back):
    """The disk an output holds, read by a tool other than zqdd."""
    if kind == "zqz":
        zqz_ref("decode", out, back)
    elif kind == "vmdk":
        subprocess.run(["qemu-img", "convert", "-f", "vmdk", "-O", "raw", str(out), str(back)], check=True,
                       timeout=120)
    else:
        return out
    return back


NO_WINDOW = ["vol_idx=0", "vol_idx=", "sector_off=0", "sector_off=", "vol_idx=0&sector_off=0"]


@pytest.mark.parametrize("kind", ["bin", "zqz", "vmdk"])
@pytest.mark.parametrize("item", NO_WINDOW)
def test_a_window_key_of_0_or_empty_writes_the_whole_output(tmp_path, src, kind, item):
    out = tmp_path / ("new/out." + kind)
    r = zq(f"if={src}", f"of={out}?{item}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert same(src, back_to_raw(kind, out, tmp_path / "back.raw"))
    if kind == "zqz":
        assert not os.path.exists(str(out) + "_off")


def test_a_window_key_of_0_on_an_existing_file_is_no_window(tmp_path, src):
    # As without the key: the output is emptied and holds the input alone.
    out = tmp_path / "out.bin"
    make(out, 2 * SIZE, seed=62)
    r = zq(f"if={src}", f"of={out}?sector_off=0")
    assert r.returncode == 0, text(r)
    assert same(src, out)


@pytest.fixture
def root(tmp_path):
    d = tmp_path / "root"
    d.mkdir()
    return d


def zqp(srv, name, query):
    return "zqp://zq:secret@127.0.0.1:%d/%s?%s" % (srv.port, name, query)


@pytest.mark.parametrize("item", NO_WINDOW)
def test_a_window_key_of_0_or_empty_on_the_server_writes_the_whole_file(tmp_path, root, src, item):
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={src}", "of=" + zqp(srv, "out.bin", item), "bs=64k")
    assert r.returncode == 0, text(r)
    assert same(src, root / "out.bin")


# (query item, what the refusal says)
WINDOWS = [("sector_off=5", "No such file or directory"), ("sector_off=1", "No such file or directory"),
           ("vol_idx=1", "No such file or directory"), ("vol_idx=2&sector_off=3", "No such file or directory")]


@pytest.mark.parametrize("item,said", WINDOWS, ids=[w[0] for w in WINDOWS])
def test_a_window_on_a_missing_server_file_is_refused_and_makes_none(root, src, item, said):
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={src}", "of=" + zqp(srv, "sub/out.bin", item))
        opens = [j["entries"]["mode"] for j in srv.journal if j["cmd"] == 10]
    assert r.returncode == 1, text(r)
    err = r.stderr.decode(errors="replace")
    assert said in err and "error" in err, err
    assert listing(root) == [], listing(root)
    # Opened without the create and truncate flags: a window lies within a
    # device that is there, and goes on past it.
    assert opens and all(m & 0x28 == 0 for m in opens), opens


@pytest.mark.parametrize("item", ["sector_off=5", "vol_idx=1"])
def test_a_window_on_a_missing_local_file_is_refused_before_it_is_made(tmp_path, src, item):
    before = listing(tmp_path)
    r = zq(f"if={src}", f"of={tmp_path / 'new' / 'out.bin'}?{item}")
    assert r.returncode == 1, text(r)
    key = item.split("=")[0]
    assert f"query key [{key}]" in r.stderr.decode(errors="replace"), text(r)
    assert listing(tmp_path) == before


def test_a_window_on_an_existing_server_file_writes_inside_it(root, src):
    size = 2 * SIZE
    base = make(root / "disk.bin", size, seed=63)
    with StandIn(root, protocol=2) as srv:
        r = zq(f"if={src}", "of=" + zqp(srv, "disk.bin", "sector_off=8"), "bs=64k")
    assert r.returncode == 0, text(r)
    got = (root / "disk.bin").read_bytes()
    assert len(got) == size
    assert got == base[:4096] + open(src, "rb").read() + base[4096 + SIZE:]


# ---- values no reader takes ----

# (output name, query item, what the refusal says)
VALUES = [("out.vmdk", "pack_level=10", "url param pack_level=10 invalid"),
          ("out.vmdk", "pack_level=99", "url param pack_level=99 invalid"),
          ("out.vmdk", "pack_level=2147483647", "url param pack_level=2147483647 invalid"),
          ("out.E01", "pack_level=3", "url param pack_level=3 invalid"),
          ("out.vmdk", "pack_level=-1", "query key [pack_level] has a negative value")]


@pytest.mark.parametrize("name,item,said", VALUES, ids=[v[0] + "-" + v[1] for v in VALUES])
def test_a_packing_level_the_writer_has_not_is_refused_naming_the_key(tmp_path, src, name, item, said):
    before = listing(tmp_path)
    r = zq(f"if={src}", f"of={tmp_path / 'new' / name}?{item}")
    assert r.returncode == 1, text(r)
    assert said in r.stderr.decode(errors="replace"), text(r)
    assert listing(tmp_path) == before


@pytest.mark.parametrize("level", ["0", "9", ""])
def test_a_vmdk_takes_the_levels_of_zlib(tmp_path, src, level):
    out = tmp_path / "out.vmdk"
    r = zq(f"if={src}", f"of={out}?pack_level={level}")
    assert r.returncode == 0, text(r)
    assert same(src, back_to_raw("vmdk", out, tmp_path / "back.raw"))


@pytest.mark.parametrize("value", ["-5", "2", "10", "-1"])
@pytest.mark.parametrize("side", ["if", "of"])
def test_allow_plain_login_other_than_0_or_1_is_refused_before_any_connection(root, src, value, side):
    with StandIn(root, protocol=1) as srv:
        name = zqp(srv, "x.bin", "allow_plain_login=" + value)
        words = [f"if={name}", "of=/dev/null"] if side == "if" else [f"if={src}", f"of={name}"]
        r = zq(*words)
        journal = list(srv.journal)
    assert r.returncode == 1, text(r)
    assert f"error: {side}: query key [allow_plain_login] has a value other than 0 or 1" in \
        r.stderr.decode(errors="replace"), text(r)
    assert journal == [] and listing(root) == []


@pytest.mark.parametrize("value,ok", [("1", True), ("0", False), ("", False)])
def test_allow_plain_login_1_allows_it_and_0_or_empty_refuses_it(root, src, value, ok):
    with StandIn(root, protocol=1) as srv:
        r = zq(f"if={src}", "of=" + zqp(srv, "x.bin", "allow_plain_login=" + value))
    assert (r.returncode == 0) == ok, text(r)
    if ok:
        assert same(src, root / "x.bin")
    else:
        assert "refused without zqps" in r.stderr.decode(errors="replace")


# ---- E01 names whose run folder cannot be named ----

def ewf_name(n):
    """An image name of n characters, ".E01" included."""
    return "e" * (n - 4) + ".E01"


@pytest.mark.parametrize("n", [237, 240, 251, 255, 256, 300])
@pytest.mark.parametrize("parents", ["", "new/sub/"])
def test_an_e01_name_whose_folder_cannot_be_named_is_refused_and_makes_nothing(tmp_path, src, n, parents):
    d = tmp_path / "d"
    d.mkdir()
    out = f"{d}/{parents}{ewf_name(n)}"
    r = zq(f"if={src}", f"of={out}")
    assert r.returncode == 1, text(r)
    err = r.stderr.decode(errors="replace")
    folder = f"{d}/{parents}.{'e' * (n - 4)}.E01.zqdd-XXXXXXXXXXXX"
    assert (f"the folder [{folder}] the image is written in first cannot be made: its name of {n + 19} "
            f"characters passes the 255 a name holds there, so an image's name there holds at most 236 "
            f"characters") in err, err
    assert listing(d) == []


def test_an_e01_name_of_236_characters_is_written(tmp_path, src):
    out = tmp_path / "new" / ewf_name(236)
    r = zq(f"if={src}", f"of={out}")
    assert r.returncode == 0, text(r)
    assert listing(tmp_path / "new") == [ewf_name(236)]
    v = subprocess.run(["ewfverify", "-q", str(out)], capture_output=True, timeout=120)
    assert v.returncode == 0, v


def test_an_e01_path_with_a_folder_name_too_long_leaves_none_of_the_folders(tmp_path, src):
    d = tmp_path / "d"
    d.mkdir()
    r = zq(f"if={src}", f"of={d}/new/{'f' * 300}/x.E01")
    assert r.returncode == 1, text(r)
    assert "File name too long" in r.stderr.decode(errors="replace")
    assert listing(d) == []

"""Chains of write caches, each a cache over the view of the one below it,
as deep as the README allows, over every kind of base device: a plain file,
an E01 image (made by ewfacquire), a zqz image, a VMDK image (made by
qemu-img), an http:// URL (nginx) and a zqp:// device (the stand-in zqsd
server, through a session name). Every run gives the worker thread half its
default stack (ZQ_THREAD_STACK_SIZE): the chains are written level by level,
read whole and as a partition (vol_idx) byte for byte against what python
puts together from the base and the patches; a chain one cache deeper is
refused with an error line and makes nothing, and never crashes.

Under ctest this runs the ASan build (./test.sh; `ctest -R e2e_zqi_chains`
in build-test). The release build runs it with
    ./run.sh -v && ZQDD=$PWD/build-rel/src/opt/zqdd/zqdd /usr/bin/python3 -m pytest -q tests/e2e/test_zqi_chains.py
"""
import os
import shutil
import subprocess
import sys

import pytest

import net_peers
from dd_e2e import ZQDD, data, read, text, zq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xts_ref import dec_openssl  # noqa: E402
from zqsd_standin import StandIn  # noqa: E402

K = 1024
M = 1024 * K
# The deepest chain the README states; one cache more is refused.
DEPTH = 8
LIMIT_TEXT = b"more than 8 write caches lie one over another's view"
KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
# The disk: 3 MiB with one partition from 1 MiB to its end.
DISK = 3 * M
PART_START = M


def default_stack():
    """The worker's default stack in this build: 4 MiB under ThreadSanitizer,
    whose frames are several times larger, 256 KiB in every other build."""
    with open(ZQDD, "rb") as f:
        return 4 * M if b"__tsan_init" in f.read() else 256 * K


HALF = default_stack() // 2


def patch_at(level):
    """Where level's 4 KiB patch goes: before and inside the partition."""
    return 4 * K * (1 + 64 * level)


@pytest.fixture(scope="module")
def bases(tmp_path_factory):
    """Every kind of base device over one disk; yields (bases, disk bytes,
    environment)."""
    root = tmp_path_factory.mktemp("bases")
    os.chmod(root, 0o755)
    disk = root / "disk.raw"
    disk.write_bytes(data(DISK, seed=21))
    r = subprocess.run(["/sbin/sfdisk", "-q", str(disk)], input=b"label: dos\nstart=2048, type=83\n",
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    blob = read(disk)
    made = {"file": str(disk)}
    r = subprocess.run(["ewfacquire", "-u", "-q", "-c", "none", "-t", str(root / "disk"), str(disk)],
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    made["E01"] = str(root / "disk.E01")
    r = subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "vmdk", str(disk), str(root / "disk.vmdk")],
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    made["vmdk"] = str(root / "disk.vmdk")
    r = zq(f"if={disk}", f"of={root / 'disk.zqz'}", "bs=64k")
    assert r.returncode == 0, text(r)
    made["zqz"] = str(root / "disk.zqz")
    www = root / "www"
    www.mkdir()
    shutil.copy(disk, www / "disk.raw")
    for p in (www, www / "disk.raw"):
        os.chmod(p, 0o755 if p.is_dir() else 0o644)
    srv_root = root / "srv"
    srv_root.mkdir()
    shutil.copy(disk, srv_root / "disk.raw")
    peers = net_peers.Peers(str(root))
    srv = StandIn(srv_root, protocol=2)
    try:
        _, cert, key = net_peers.make_ca(str(root), "chains")
        http_port, _, _ = net_peers.nginx(peers, str(www), cert, key)
        made["http"] = "http://127.0.0.1:%d/disk.raw" % http_port
        srv.start()
        conf = root / "conf"
        conf.mkdir()
        (conf / "zq_client.ini").write_text(
            "[session/srv]\nprot=zqp\nip=127.0.0.1\nport=%d\nuser=zq\npwd=secret\n" % srv.port)
        os.chmod(conf / "zq_client.ini", 0o600)
        made["zqp"] = "///srv/disk.raw"
        env = {"ZQ_THREAD_STACK_SIZE": str(HALF), "ZQ_ENV_CONF_DIR": str(conf)}
        for name in made.values():
            r = zq(f"if={name}", "of=/dev/null", "bs=1M", env=env)
            assert r.returncode == 0 and b"3145728 bytes" in r.stderr, (name, text(r))
        yield made, blob, env
    finally:
        srv.stop()
        peers.stop()


def build_chain(d, name, levels, env, want):
    """A cache for each of levels over name, each written through with its
    level's patch; returns the last project and the bytes of its view (want,
    the bytes of name's, with the patches)."""
    want = bytearray(want)
    for level in levels:
        patch = d / f"p{level}"
        patch.write_bytes(data(4 * K, seed=100 + level))
        r = zq(f"if={patch}", f"of={name}?wcache={d / f'c{level}.cache'}", "bs=4k",
               f"seek={patch_at(level) // (4 * K)}", "conv=notrunc", env=env)
        assert r.returncode == 0, (level, text(r))
        want[patch_at(level):patch_at(level) + 4 * K] = read(patch)
        name = str(d / f"c{level}.zqi")
    return name, want


@pytest.fixture(scope="module")
def below_top(bases, tmp_path_factory):
    """The chain below the top cache (DEPTH - 1 caches) over a kind of base,
    built once and shared: it is only read, and each test lays its own top
    cache over it."""
    made, blob, env = bases
    built = {}

    def get(kind):
        if kind not in built:
            d = tmp_path_factory.mktemp("chain_" + kind)
            built[kind] = build_chain(d, made[kind], range(DEPTH - 1), env, blob)
        return built[kind]
    return get


def deepest(tmp_path, below_top, env, kind):
    """The deepest chain over kind: the shared chain with a top cache of
    this test's own."""
    below, want = below_top(kind)
    return build_chain(tmp_path, below, [DEPTH - 1], env, want)


def assert_refused(r):
    """An error line naming the limit, and an exit status, not a signal."""
    assert 0 < r.returncode < 128, text(r)
    assert b"error:" in r.stderr and LIMIT_TEXT in r.stderr, text(r)


@pytest.mark.parametrize("kind", ["file", "E01", "zqz", "vmdk", "http", "zqp"])
def test_the_deepest_chain_reads_whole_and_one_cache_more_is_refused(tmp_path, bases, below_top, kind):
    env = bases[2]
    top, want = deepest(tmp_path, below_top, env, kind)
    out = tmp_path / "out"
    r = zq(f"if={top}", f"of={out}", "bs=64k", env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == bytes(want)
    # A partition of the view: its table is read through the whole chain,
    # one open deeper than the chain itself.
    r = zq(f"if={top}?vol_idx=1", f"of={out}", "bs=64k", env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == bytes(want[PART_START:])
    # One cache more, written through or read through memory: refused, and
    # neither its cache nor its project is made.
    patch = tmp_path / "p_deeper"
    patch.write_bytes(data(4 * K, seed=99))
    deeper = tmp_path / "deeper.cache"
    assert_refused(zq(f"if={patch}", f"of={top}?wcache={deeper}", "bs=4k", "conv=notrunc", env=env))
    assert not deeper.exists() and not (tmp_path / "deeper.zqi").exists()
    assert_refused(zq(f"if={top}?wcache=memory", "of=/dev/null", env=env))


def test_a_deep_chain_logs_at_debug_level_on_half_the_stack(tmp_path, bases, below_top):
    """Every line of the open logged, at its deepest point too."""
    env = bases[2]
    top, want = deepest(tmp_path, below_top, env, "file")
    out = tmp_path / "out"
    r = zq(f"if={top}?vol_idx=1", f"of={out}", "bs=64k", env=dict(env, ZQ_SH_DBG="1"))
    assert r.returncode == 0, text(r)
    assert b"cache_file_real=" in r.stderr
    assert read(out) == bytes(want[PART_START:])


@pytest.mark.parametrize("kind", ["file", "http", "zqp"])
def test_a_cache_over_an_enciphered_view_tops_the_deepest_chain(tmp_path, bases, below_top, kind):
    """The last cache of the chain is seen through the sector cipher: the
    view deciphers the chain below it, with the patch written through it.
    (No cache goes over it: a cache's raw device is opened without the
    cipher, and a view recorded with one is refused without its key.)"""
    env = bases[2]
    key = bytes.fromhex(KEY_HEX)
    below, plain = below_top(kind)
    patch = tmp_path / "p_top"
    patch.write_bytes(data(8 * K, seed=77))
    view = f"{below}?alg=aes&key={KEY_HEX}&wcache={tmp_path / 'top.cache'}"
    r = zq(f"if={patch}", f"of={view}", "bs=4k", "seek=100", "conv=notrunc", env=env)
    assert r.returncode == 0, text(r)
    want = bytearray(dec_openssl(bytes(plain), 0, key))
    want[400 * K:408 * K] = read(patch)
    out = tmp_path / "out"
    r = zq(f"if={tmp_path / 'top.zqi'}?alg=aes&key={KEY_HEX}", f"of={out}", "bs=64k", env=env)
    assert r.returncode == 0, text(r)
    assert read(out) == bytes(want)
    assert KEY_HEX.encode() not in r.stderr


def test_a_project_that_names_itself_is_refused(tmp_path, bases):
    """Its raw device is itself, without end: refused at the limit, where
    it used to overflow the worker's stack."""
    _, _, env = bases
    proj = tmp_path / "self.zqi"
    proj.write_text("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=self.zqi\ncache_file=self.cache\n")
    os.chmod(proj, 0o600)
    assert_refused(zq(f"if={proj}", "of=/dev/null", env=env))
    assert not (tmp_path / "self.cache").exists()

"""Encrypted devices (alg=aes&key=...) and the data cipher of a run
(ZQ_CRYPT_NAME, ZQ_CRYPT_KEY, ZQ_CRYPT_ENC), checked against OpenSSL's XTS."""
import hashlib
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from xts_ref import dec_openssl, enc_ref  # noqa: E402

from dd_e2e import ZQDD, zq  # noqa: E402
KEY_HEX = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
KEY = bytes.fromhex(KEY_HEX)
TEXT_KEY = "correct horse battery staple, 32+ characters long"
SIZE = 3 << 20


def run(*args, env=None, timeout=120):
    return zq(*args, env=env, timeout=timeout, text=True)


def crypt_env(enc, key=TEXT_KEY):
    return {"ZQ_CRYPT_NAME": "aes", "ZQ_CRYPT_KEY": key, "ZQ_CRYPT_ENC": str(enc)}


@pytest.fixture
def plain(tmp_path):
    p = tmp_path / "plain.img"
    p.write_bytes(os.urandom(SIZE))
    return p


def enc_name(path):
    return f"{path}?alg=aes&key={KEY_HEX}"


@pytest.mark.parametrize("bs", ["4k", "1M"])  # below and above the cipher pool's threshold
def test_encrypted_device_round_trip(plain, tmp_path, bs):
    enc, back = tmp_path / "enc.img", tmp_path / "back.img"
    r = run(f"if={plain}", f"of={enc_name(enc)}", f"bs={bs}")
    assert r.returncode == 0, r.stderr
    assert KEY_HEX not in r.stderr + r.stdout
    data, ct = plain.read_bytes(), enc.read_bytes()
    assert len(ct) == SIZE and ct != data
    # OpenSSL deciphers what we wrote, unit by unit at its absolute offset.
    assert dec_openssl(ct[:8192], 0, KEY) == data[:8192]
    assert dec_openssl(ct[SIZE - 4096:], SIZE - 4096, KEY) == data[SIZE - 4096:]
    r = run(f"if={enc_name(enc)}", f"of={back}", f"bs={bs}")
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", str(plain), str(back)]).returncode == 0


def test_reference_ciphertext_reads_back_plain(plain, tmp_path):
    data = plain.read_bytes()[:1 << 20]
    ref, back = tmp_path / "ref.img", tmp_path / "back.img"
    ref.write_bytes(enc_ref(data, 0, KEY))
    r = run(f"if={enc_name(ref)}", f"of={back}", "bs=256k")
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == data


def test_data_cipher_round_trip_and_skip(plain, tmp_path):
    enc, dec, part = tmp_path / "enc.img", tmp_path / "dec.img", tmp_path / "part.img"
    r = run(f"if={plain}", f"of={enc}", "bs=64k", env=crypt_env(1))
    assert r.returncode == 0, r.stderr
    assert "ZQ_CRYPT_NAME=aes" in r.stderr and "ZQ_CRYPT_ENC=1" in r.stderr
    assert TEXT_KEY[:16] not in r.stderr + r.stdout
    ct = enc.read_bytes()
    assert ct != plain.read_bytes()
    # The first 32 characters are the AES-256 key; OpenSSL agrees.
    assert dec_openssl(ct[:4096], 0, TEXT_KEY[:32].encode()) == plain.read_bytes()[:4096]
    r = run(f"if={enc}", f"of={dec}", "bs=1M", env=crypt_env(0))
    assert r.returncode == 0, r.stderr
    assert subprocess.run(["cmp", str(plain), str(dec)]).returncode == 0
    # The tweak follows the input offset: skipping gives the same units as
    # enciphering the whole file and cutting.
    r = run(f"if={plain}", f"of={part}", "bs=64k", "skip=5", env=crypt_env(1))
    assert r.returncode == 0, r.stderr
    assert part.read_bytes() == ct[5 * 65536:]


def test_data_cipher_pads_with_conv_sync(tmp_path):
    src, enc, dec = tmp_path / "odd.bin", tmp_path / "enc.img", tmp_path / "dec.img"
    src.write_bytes(os.urandom(100000))
    r = run(f"if={src}", f"of={enc}", "bs=4k", env=crypt_env(1))
    assert r.returncode == 1 and "not a multiple of 512" in r.stderr
    r = run(f"if={src}", f"of={enc}", "bs=4k", "conv=sync", env=crypt_env(1))
    assert r.returncode == 0, r.stderr
    assert len(enc.read_bytes()) == 25 * 4096
    r = run(f"if={enc}", f"of={dec}", "bs=4k", env=crypt_env(0))
    assert r.returncode == 0, r.stderr
    assert dec.read_bytes() == src.read_bytes() + bytes(25 * 4096 - 100000)


def test_data_cipher_partial_unit_from_a_pipe_fails(tmp_path):
    out = tmp_path / "out.img"
    e = dict(os.environ, **crypt_env(1), ZQDD=ZQDD, OUT=str(out))
    r = subprocess.run('head -c 1000 /dev/urandom | "$ZQDD" of="$OUT" bs=4k', shell=True, capture_output=True,
                       text=True, timeout=60, env=e)
    assert r.returncode != 0
    assert "not whole 512-byte units" in r.stderr
    assert not out.exists() or out.stat().st_size == 0


@pytest.mark.parametrize("env, msg", [
    ({"ZQ_CRYPT_NAME": "aes"}, "ZQ_CRYPT_KEY is not set"),
    ({"ZQ_CRYPT_NAME": "aes", "ZQ_CRYPT_KEY": "too short"}, "at least 32 characters"),
    ({"ZQ_CRYPT_NAME": "des", "ZQ_CRYPT_KEY": TEXT_KEY}, "cipher_bs_open [des] failed"),
])
def test_data_cipher_refusals(plain, tmp_path, env, msg):
    out = tmp_path / "out.img"
    r = run(f"if={plain}", f"of={out}", env=env)
    assert r.returncode == 1
    assert msg in r.stderr
    assert not out.exists() or out.stat().st_size == 0


def test_without_cipher_data_passes_unchanged(plain, tmp_path):
    out = tmp_path / "out.img"
    r = run(f"if={plain}", f"of={out}")
    assert r.returncode == 0 and "ZQ_CRYPT" not in r.stderr
    assert out.read_bytes() == plain.read_bytes()


def test_bad_device_keys(plain, tmp_path):
    out = tmp_path / "out.img"
    for name, msg in [(f"{plain}?alg=des&key={KEY_HEX}", "Unsupported encryption algorithm: des"),
                      (f"{plain}?alg=aes&key={KEY_HEX[:-2]}", "invalid encryption key"),
                      (f"{plain}?alg=aes", "invalid encryption key")]:
        r = run(f"if={name}", f"of={out}")
        assert r.returncode != 0
        assert msg in r.stderr
        assert KEY_HEX[:-2] not in r.stderr


def _state(path):
    """Size and digest of a file, or None when there is none."""
    if not path.exists():
        return None
    return path.stat().st_size, hashlib.sha256(path.read_bytes()).hexdigest()


# An enciphered device takes whole 512-byte sectors: a copy that would read or
# write part of one is refused, naming the word, before either device opens.
# (side enciphered, words, the start of the one error line)
PART_SECTOR_CASES = [
    ("in", ["bs=1000"], "error: bs=1000: the enciphered input ["),
    ("in", ["ibs=1000"], "error: ibs=1000: the enciphered input ["),
    ("in", ["ibs=1000", "obs=4k"], "error: ibs=1000: the enciphered input ["),
    ("in", ["bs=1000", "conv=notrunc"], "error: bs=1000: the enciphered input ["),
    ("in", ["bs=4k", "skip=100", "iflag=skip_bytes"], "error: skip=100: the enciphered input ["),
    ("in", ["bs=4k", "offset=1000"], "error: skip=1000: the enciphered input ["),
    ("out", ["obs=1000"], "error: obs=1000: the enciphered output ["),
    ("out", ["bs=1000"], "error: bs=1000: the enciphered output ["),
    ("out", ["ibs=4k", "obs=1000"], "error: obs=1000: the enciphered output ["),
    ("out", ["bs=1000", "conv=sync"], "error: bs=1000: the enciphered output ["),
    ("out", ["bs=4k", "seek=100", "oflag=seek_bytes"], "error: seek=100: the enciphered output ["),
    ("out", ["bs=1000", "seek=1", "conv=notrunc"], "error: bs=1000: the enciphered output ["),
]


@pytest.mark.parametrize("side,words,line", PART_SECTOR_CASES,
                         ids=[c[0] + "-" + "-".join(c[1]) for c in PART_SECTOR_CASES])
def test_part_sectors_of_an_enciphered_device_are_refused_before_the_output_opens(plain, tmp_path, side, words,
                                                                                  line):
    enc = tmp_path / "enc.img"
    enc.write_bytes(enc_ref(plain.read_bytes()[:64 * 1024], 0, KEY))
    out, new = tmp_path / "out.img", tmp_path / "new.img"
    out.write_bytes(os.urandom(5000))
    for target in (out, new):
        before = _state(target)
        src = enc_name(enc) if side == "in" else str(plain)
        dst = enc_name(target) if side == "out" else str(target)
        r = run(f"if={src}", f"of={dst}", *words)
        assert r.returncode == 1, r.stderr
        errors = [l for l in r.stderr.splitlines() if "error" in l]
        assert len(errors) == 1 and errors[0].startswith(line), r.stderr
        assert "in_file=" not in r.stderr and KEY_HEX not in r.stderr
        assert _state(target) == before
    assert not new.exists()


# Whole sectors on the enciphered side copy as before, whatever the other
# side's block size; a last partial block that conv=sync pads is whole too.
# (side enciphered, words, input length, input offset of the first byte
# copied, output offset it lands at)
WHOLE_SECTOR_CASES = [
    ("in", ["bs=4096"], SIZE, 0, 0),
    ("in", ["ibs=4k", "obs=1000"], SIZE, 0, 0),
    ("in", ["bs=4k", "skip=1024", "iflag=skip_bytes"], SIZE, 1024, 0),
    ("out", ["bs=4096"], SIZE, 0, 0),
    ("out", ["ibs=1000", "obs=4k"], SIZE, 0, 0),
    ("out", ["bs=4k", "seek=2"], SIZE, 0, 8192),
    ("out", ["bs=4k", "conv=sync"], 100000, 0, 0),
]


@pytest.mark.parametrize("side,words,length,skip,seek", WHOLE_SECTOR_CASES,
                         ids=[c[0] + "-" + "-".join(c[1]) for c in WHOLE_SECTOR_CASES])
def test_whole_sectors_of_an_enciphered_device_copy(plain, tmp_path, side, words, length, skip, seek):
    data = plain.read_bytes()[:length]
    src, out = tmp_path / "src.img", tmp_path / "out.img"
    if side == "in":
        src.write_bytes(enc_ref(data, 0, KEY))
    else:
        src.write_bytes(data)
    old = os.urandom(5000)
    out.write_bytes(old)  # cut at the seek point by the open, as without a cipher
    r = run(f"if={enc_name(src) if side == 'in' else src}", f"of={enc_name(out) if side == 'out' else out}", *words)
    assert r.returncode == 0, r.stderr
    got = out.read_bytes()
    if side == "in":
        assert got == data[skip:]
    else:
        padded = data + bytes(-len(data) % 4096)
        assert len(got) == seek + len(padded)
        assert dec_openssl(got[seek:], seek, KEY) == padded
        assert got[:seek] == (old + bytes(seek))[:seek]


# An input that ends inside a sector would end an enciphered output there:
# known once the input is open, it is said before the output is made or
# emptied. (words, input length, whether the copy is refused)
TAIL_CASES = [
    (["bs=4096"], 100000, True),
    (["bs=4096", "seek=1"], 100000, True),
    (["bs=4096", "count=24"], 100000, False),  # 24 whole blocks
    (["bs=4096", "conv=sync"], 100000, False),  # the last block padded
    (["bs=512"], 100352, False),
]


@pytest.mark.parametrize("words,length,refused", TAIL_CASES, ids=["-".join(c[0]) for c in TAIL_CASES])
def test_an_input_ending_inside_a_sector_is_refused_before_an_enciphered_output_opens(plain, tmp_path, words, length,
                                                                                        refused):
    src, out = tmp_path / "src.img", tmp_path / "out.img"
    src.write_bytes(plain.read_bytes()[:length])
    out.write_bytes(os.urandom(5000))
    before = _state(out)
    r = run(f"if={src}", f"of={enc_name(out)}", *words)
    if not refused:
        assert r.returncode == 0, r.stderr
        return
    assert r.returncode == 1, r.stderr
    errors = [l for l in r.stderr.splitlines() if "error" in l]
    assert len(errors) == 1 and errors[0].startswith("error: the copy would end the enciphered output ["), r.stderr
    assert "inside a 512-byte sector" in errors[0] and KEY_HEX not in r.stderr
    assert _state(out) == before

"""Encrypted devices (alg=aes&key=...) and the data cipher of a run
(ZQ_CRYPT_NAME, ZQ_CRYPT_KEY, ZQ_CRYPT_ENC), checked against OpenSSL's XTS."""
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

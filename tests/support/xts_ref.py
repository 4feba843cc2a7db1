"""Reference XTS for the tests, over python3-cryptography (OpenSSL).

The sector cipher enciphers data and tweak under one 256-bit key, which is
standard XTS-AES-256 with the key given as both halves. OpenSSL decrypts under
equal halves but refuses to encrypt under them, so encryption is XTS spelled
out over OpenSSL's AES block cipher (enc_ref); the tests check it against
OpenSSL's decryptor first. Offsets are byte offsets on the disk; each 512-byte
unit takes its unit number (offset / 512) as a 16-byte little-endian tweak.
"""
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

UNIT = 512


def dec_openssl(ct, off, key):
    out = bytearray()
    for i in range(0, len(ct), UNIT):
        tweak = ((off + i) // UNIT).to_bytes(16, 'little')
        d = Cipher(algorithms.AES(key + key), modes.XTS(tweak)).decryptor()
        out += d.update(ct[i:i + UNIT]) + d.finalize()
    return bytes(out)


def enc_ref(pt, off, key):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    out = bytearray()
    for i in range(0, len(pt), UNIT):
        t = int.from_bytes(e.update(((off + i) // UNIT).to_bytes(16, 'little')), 'little')
        pad = bytearray()
        for _ in range(UNIT // 16):
            pad += t.to_bytes(16, 'little')
            t <<= 1
            if t >> 128:
                t ^= (1 << 128) | 0x87
        pad = int.from_bytes(pad, 'little')
        x = (int.from_bytes(pt[i:i + UNIT], 'little') ^ pad).to_bytes(UNIT, 'little')
        y = int.from_bytes(e.update(x), 'little') ^ pad
        out += y.to_bytes(UNIT, 'little')
    return bytes(out)

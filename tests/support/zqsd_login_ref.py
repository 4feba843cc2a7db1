"""Reference of the zqsd login forms, over python's hashlib, hmac, base64,
secrets and a textbook RC4, for the unit tests and for the
stand-in zqsd server of the end-to-end tests.

Password form: "{SHA}" + Base64(SHA-1(password)), empty for an empty
password. Login key: lower-case hex SHA-1 of prefix + user + password form +
cert. The prefix is "ZQSDK" unless ZQ_LKEY_PREFIX holds exactly 5 bytes.
"""
import base64
import hashlib
import hmac
import os
import secrets

DEFAULT_PREFIX = b"ZQSDK"
PROBE_USER = ":"


def _b(text):
    return text.encode() if isinstance(text, str) else bytes(text)


def key_prefix(env=None):
    """The prefix the client uses under `env` (os.environ by default), or
    None when the variable is set to anything but exactly 5 bytes."""
    env = os.environ if env is None else env
    value = env.get("ZQ_LKEY_PREFIX")
    if value is None:
        return DEFAULT_PREFIX
    value = _b(value)
    return value if len(value) == 5 else None


def pwd_form(password):
    password = _b(password or b"")
    if not password:
        return ""
    return "{SHA}" + base64.b64encode(hashlib.sha1(password).digest()).decode()


def login_key_form(user, form, cert, prefix=DEFAULT_PREFIX):
    return hashlib.sha1(_b(prefix) + _b(user) + _b(form) + _b(cert)).hexdigest()


def login_key(user, password, cert, prefix=DEFAULT_PREFIX):
    return login_key_form(user, pwd_form(password), cert, prefix)


def new_cert():
    """A fresh challenge: 128 random bytes as 256 lower-case hex digits."""
    return secrets.token_bytes(128).hex()


def keys_equal(key, expected):
    return bool(expected) and hmac.compare_digest(_b(key), _b(expected))


def check_plain(stored_form, sent):
    """The server's plain-login check: the client may send the form or the
    password itself."""
    if not stored_form:
        return False
    return hmac.compare_digest(_b(stored_form), _b(sent)) or \
        hmac.compare_digest(_b(stored_form), _b(pwd_form(sent)))


def _rc4(key, data):
    # The textbook cipher: OpenSSL's RC4 refuses 40-byte keys (login keys).
    key, data = _b(key), _b(data)
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for byte in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def scramble(text, key):
    return base64.b64encode(_rc4(key, text)).decode()


def unscramble(text, key):
    return _rc4(key, base64.b64decode(text))

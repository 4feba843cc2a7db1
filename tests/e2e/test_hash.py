"""Hash mode and the status digests against coreutils, openssl and xxhsum."""
import hashlib
import subprocess

import pytest

from dd_e2e import bytes_line, data, gnu_dd, make, read, text, zq

K = 1024
M = 1024 * 1024

WHOLE = ["md5", "sha1", "sha256", "sha512", "sm3", "xxh3"]
PIECE = ["pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"]
# The order of the digest lines.
PRINT_ORDER = ["md5", "pmd5", "xxh3", "pxxh3", "sha1", "psha1", "sha256", "psha256", "sm3", "psm3", "sha512",
               "psha512"]


def tool_digest(algo, path):
    """The digest of a whole file by an outside tool."""
    if algo == "sm3":
        out = subprocess.run(["openssl", "dgst", "-sm3", "-r", str(path)], capture_output=True, check=True)
    elif algo == "xxh3":
        out = subprocess.run(["xxhsum", "-H2", str(path)], capture_output=True, check=True)
    else:
        out = subprocess.run([algo + "sum", str(path)], capture_output=True, check=True)
    return out.stdout.split()[0].decode()


def crc8(word):
    c = 0
    for v in word.to_bytes(4, "big"):
        c ^= v
        for _ in range(8):
            c = ((c << 1) ^ 7) & 255 if c & 128 else (c << 1) & 255
    return c


def piece_digest(algo, blob, bs, tmp_path):
    """The per-piece form: every block of bs bytes hashed on its own, digest
    byte i summed into 32-bit word i, the result the CRC-8 of each word."""
    blocks = [blob[k:k + bs] for k in range(0, len(blob), bs)]
    base = algo[1:]
    if base == "xxh3":
        names = []
        for i, b in enumerate(blocks):
            p = tmp_path / ("blk%d" % i)
            p.write_bytes(b)
            names.append(str(p))
        out = subprocess.run(["xxhsum", "-H2", *names], capture_output=True, text=True, check=True).stdout
        by_name = {l.split()[1]: bytes.fromhex(l.split()[0]) for l in out.splitlines() if l}
        digests = [by_name[n] for n in names]
    elif base == "sm3":
        digests = []
        for b in blocks:
            r = subprocess.run(["openssl", "dgst", "-sm3", "-binary"], input=b, capture_output=True, check=True)
            digests.append(r.stdout)
    else:
        digests = [hashlib.new(base, b).digest() for b in blocks]
    sums = [0] * len(digests[0])
    for d in digests:
        for i, x in enumerate(d):
            sums[i] = (sums[i] + x) & 0xffffffff
    return bytes(crc8(s) for s in sums).hex()


def digest_lines(stdout):
    out = {}
    for l in stdout.decode().splitlines():
        if ": " in l and not l.startswith("http"):
            k, v = l.split(": ", 1)
            out[k.lower()] = v
    return out


@pytest.fixture(scope="module")
def src(tmp_path_factory):
    p = tmp_path_factory.mktemp("hash") / "in"
    make(p, M + 12345, seed=11)
    return p


@pytest.mark.parametrize("algo", WHOLE)
def test_each_whole_file_digest(src, algo):
    r = zq(f"if={src}", f"hash_mode={algo}", "bs=64k")
    assert r.returncode == 0, text(r)
    assert r.stdout.decode().splitlines()[0] == "%s: %s" % (algo.upper(), tool_digest(algo, src))
    m = bytes_line(r.stderr)
    assert (int(m["bytes"]), m["word"]) == (src.stat().st_size, "hash")


@pytest.mark.parametrize("algo", PIECE)
def test_each_piece_digest(src, algo, tmp_path):
    r = zq(f"if={src}", f"hash_mode={algo}", "bs=64k", "bs_count=4")
    assert r.returncode == 0, text(r)
    want = piece_digest(algo, read(src), 64 * K, tmp_path)
    assert r.stdout.decode().splitlines()[0] == "%s: %s" % (algo.upper(), want)


# Files of sizes that the pool's workers, each reading its own blocks, end
# on in every way: a last block of a few bytes, whole blocks only, less than
# one block, blocks larger than a worker's piece, ranges that are not whole
# pieces. The same bytes through a pipe (one reader) give the same digest.
@pytest.mark.parametrize("size,bs,extra", [
    (3 * 2 * M + 5, "2M", []),
    (4 * 2 * M, "2M", []),
    (12345, "2M", []),
    (7 * M + 3, "3M", ["bs_count=2"]),
    (M + 12345, "100000", ["bs_count=3"]),
])
@pytest.mark.parametrize("algo", ["pxxh3", "pmd5"])
def test_piece_digest_of_odd_sizes(tmp_path, size, bs, extra, algo):
    p = tmp_path / "in"
    blob = make(p, size, seed=size % 97)
    want = "%s: %s" % (algo.upper(), piece_digest(algo, blob, {"2M": 2 * M, "3M": 3 * M, "100000": 100000}[bs],
                                                   tmp_path))
    for source in ({"args": [f"if={p}"]}, {"args": [], "input": blob}):
        r = zq(*source["args"], f"hash_mode={algo}", f"bs={bs}", *extra, input=source.get("input"))
        assert r.returncode == 0, text(r)
        assert r.stdout.decode().splitlines()[0] == want, source["args"]
        m = bytes_line(r.stderr)
        assert (int(m["bytes"]), m["word"]) == (size, "hash")


@pytest.mark.parametrize("bs,extra", [("64k", []), ("64k", ["bs_count=3"]), ("2M", []), ("100000", ["bs_count=1"])])
def test_all_algorithms_at_once_in_print_order(src, bs, extra, tmp_path):
    words = ",".join(WHOLE + PIECE)
    r = zq(f"if={src}", f"hash_mode={words}", f"bs={bs}", *extra)
    assert r.returncode == 0, text(r)
    out = r.stdout.decode().splitlines()
    assert [l.split(":")[0] for l in out[:12]] == [a.upper() for a in PRINT_ORDER]
    got = digest_lines(r.stdout)
    for a in WHOLE:
        assert got[a] == tool_digest(a, src), a
    size = {"64k": 64 * K, "2M": 2 * M, "100000": 100000}[bs]
    blob = read(src)
    for a in ("pmd5", "psha256", "pxxh3"):
        assert got[a] == piece_digest(a, blob, size, tmp_path), a
    # After the digests, the report page of the SHA-256 digest.
    assert len(out) == 13 and out[12].startswith("http") and out[12].endswith(got["sha256"])


def test_combination_prints_only_what_was_asked(src):
    r = zq(f"if={src}", "hash_mode=sha1,md5,sha256", "bs=1M")
    assert r.returncode == 0, text(r)
    out = r.stdout.decode().splitlines()
    assert out[:3] == ["MD5: " + tool_digest("md5", src), "SHA1: " + tool_digest("sha1", src),
                       "SHA256: " + tool_digest("sha256", src)]
    assert len(out) == 4 and out[3].endswith(tool_digest("sha256", src))


def test_hash_of_a_range(src):
    blob = read(src)
    r = zq(f"if={src}", "hash_mode=md5", "bs=64k", "bs_count=1", "skip=2", "count=3")
    assert r.returncode == 0, text(r)
    assert r.stdout == ("MD5: %s\n" % hashlib.md5(blob[128 * K:320 * K]).hexdigest()).encode()


def test_hash_of_a_pipe(tmp_path):
    b = data(3 * M + 5, seed=4)
    r = zq("hash_mode=sha256,md5", "bs=64k", input=b)
    assert r.returncode == 0, text(r)
    got = digest_lines(r.stdout)
    assert got["md5"] == hashlib.md5(b).hexdigest()
    assert got["sha256"] == hashlib.sha256(b).hexdigest()


def test_hash_of_an_empty_file(tmp_path):
    p = tmp_path / "empty"
    p.write_bytes(b"")
    r = zq(f"if={p}", "hash_mode=md5")
    assert r.returncode == 0, text(r)
    assert r.stdout == b"MD5: d41d8cd98f00b204e9800998ecf8427e\n"


def test_status_none_keeps_the_digests(src):
    # The digest is what the run is for; status=none silences the rest.
    r = zq(f"if={src}", "hash_mode=md5", "status=none")
    assert r.returncode == 0, text(r)
    assert r.stdout.decode().split() == ["MD5:", tool_digest("md5", src)]
    assert r.stderr == b""


# status=md5 / status=sha1: digests of the data written.
@pytest.mark.parametrize("words,dd_words", [
    (["bs=64k"], ["bs=64k"]),
    (["ibs=64k", "obs=100000"], ["ibs=64k", "obs=100000"]),
    (["bs=64k", "conv=sync"], ["bs=64k", "conv=sync"]),
    (["bs=64k", "skip=3", "count=5"], ["bs=64k", "skip=3", "count=5"]),
])
def test_status_digests_of_the_written_data(src, tmp_path, words, dd_words):
    out, ref = tmp_path / "out", tmp_path / "ref"
    r = zq(f"if={src}", f"of={out}", "status=md5,sha1", *words)
    assert r.returncode == 0, text(r)
    assert gnu_dd(f"if={src}", f"of={ref}", *dd_words).returncode == 0
    written = read(ref)
    assert read(out) == written
    assert r.stdout == ("MD5: %s\nSHA1: %s\n" % (hashlib.md5(written).hexdigest(),
                                                 hashlib.sha1(written).hexdigest())).encode()


@pytest.mark.parametrize("word,fn", [("md5", hashlib.md5), ("sha1", hashlib.sha1)])
def test_status_digest_goes_to_stderr_when_the_data_goes_to_stdout(src, word, fn):
    r = zq(f"if={src}", "bs=64k", f"status={word}")
    assert r.returncode == 0, text(r)
    blob = read(src)
    assert r.stdout == blob
    assert ("%s: %s\n" % (word.upper(), fn(blob).hexdigest())).encode() in r.stderr


@pytest.mark.parametrize("algo", ["md5", "sha256", "xxh3"])
def test_file_that_reports_size_0_is_hashed_to_its_end(tmp_path, algo):
    # Files of /proc say they hold nothing and still give their text; the
    # digest is that of the text, as the outside tools read it.
    r = zq("if=/proc/version", "hash_mode=" + algo, "bs=16")
    assert r.returncode == 0, text(r)
    body = read("/proc/version")
    assert digest_lines(r.stdout)[algo] == tool_digest(algo, "/proc/version")
    assert int(bytes_line(r.stderr)["bytes"]) == len(body) > 0


def test_empty_regular_file_keeps_the_digest_of_no_bytes(tmp_path):
    src = tmp_path / "empty"
    src.write_bytes(b"")
    r = zq(f"if={src}", "hash_mode=md5")
    assert r.returncode == 0, text(r)
    assert digest_lines(r.stdout)["md5"] == hashlib.md5(b"").hexdigest()

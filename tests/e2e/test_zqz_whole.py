"""zqz images that are whole or refused: a writer killed inside its first
record, an empty input, the errno of a failed write, and a resume onto an
image that its short last block sealed. Images are decoded by the
independent reader tests/lib/libzqz/zqz_ref.py (python3-lz4 and struct) and
compared with cmp."""
import os
import signal
import struct
import subprocess
import time

import pytest

from dd_e2e import ZQDD, _env, fault_env, make, text, zq
from test_zqz import ref, same

M = 1 << 20
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:")


def run(*args, env=None):
    r = zq(*args, env=env, timeout=240)
    for mark in SANITIZER_MARKS:
        assert mark not in r.stderr, text(r)
    return r


def ok(*args, env=None):
    r = run(*args, env=env)
    assert r.returncode == 0, text(r)
    return r


def as_killed(img, keep):
    """The state a writer killed after `keep` bytes of the image leaves: the
    header as written before the first record (length 0), the bytes that
    reached the file, and the side file holding the image's GUID."""
    data = bytearray(open(img, "rb").read()[:keep])
    order = {b"ZQZ0": ">", b"ZQZ1": "<"}[bytes(data[:4])]
    data[24:32] = struct.pack(order + "q", 0)
    data[40:48] = struct.pack(order + "q", 0)
    open(img, "wb").write(data)
    open(f"{img}_off", "wb").write(bytes(data[48:64]))


# Cut one byte after the header, after the first record's length word, and
# inside its packed data: no record of the image is complete.
@pytest.mark.parametrize("keep", [65, 68, 64 + 300 * 1024])
def test_record_torn_inside_the_first_block_is_cut_at_resume(tmp_path, keep):
    src, img, out = tmp_path / "src", tmp_path / "t.zqz", tmp_path / "out"
    make(src, 4 * M + 4321, seed=3)
    ok(f"if={src}", f"of={img}", "bs=1M")
    as_killed(img, keep)
    r = ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert f"{4 * M + 4321} bytes" in r.stderr.decode(), text(r)
    assert ref("decode", img, out) == "records 5 table 0\n"
    assert same(src, out)
    assert not os.path.exists(f"{img}_off")


def test_writer_killed_inside_its_first_block_resumes(tmp_path):
    src, img, out = tmp_path / "src", tmp_path / "k.zqz", tmp_path / "out"
    make(src, 40 * M, seed=5)
    p = subprocess.Popen([ZQDD, f"if={src}", f"of={img}", "bs=32M"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=_env(None))
    # Killed as soon as the first record starts to reach the image.
    for _ in range(60000):
        if p.poll() is not None or (os.path.exists(img) and os.path.getsize(img) > 64):
            break
        time.sleep(0.0005)
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)
    assert p.returncode == -signal.SIGKILL, "the copy ended before it could be killed"
    assert os.path.exists(f"{img}_off")
    word = open(img, "rb").read(68)[64:]
    zlen = struct.unpack("<I", word)[0] if len(word) == 4 else 1 << 31
    if os.path.getsize(img) >= 64 + 8 + zlen:
        # The kill came after the first record was whole: tear it as a kill
        # a moment earlier would have.
        os.truncate(img, 64 + 1000)
    assert ref("walk", img, tmp_path / "walk") == "records 0 side 0\n"
    ok(f"if={src}", f"of={img}", "bs=32M", "conv=resume")
    assert ref("decode", img, out) == "records 2 table 0\n"
    assert same(src, out)


def test_empty_input_gives_an_empty_image(tmp_path):
    src, img, out, back = tmp_path / "empty", tmp_path / "e.zqz", tmp_path / "out", tmp_path / "back"
    src.write_bytes(b"")
    ok(f"if={src}", f"of={img}", "bs=1M")
    assert ref("decode", img, out) == "records 0 table 0\n"
    assert out.read_bytes() == b""
    assert not os.path.exists(f"{img}_off")
    r = ok(f"if={img}", f"of={back}", "bs=1M")
    assert back.read_bytes() == b"", text(r)
    # A file of 0 bytes is an image whose writer stopped before its first
    # record: it holds nothing and does not read as a whole empty disk.
    img.write_bytes(b"")
    r = run(f"if={img}", f"of={back}", "bs=1M")
    assert r.returncode == 3 and b"is an unfinished image" in r.stderr, text(r)
    assert back.read_bytes() == b""


def test_failed_piece_of_a_large_record_tells_its_errno(tmp_path):
    src, img = tmp_path / "src", tmp_path / "p.zqz"
    make(src, 8 * M, seed=9)  # random: each 4 MiB record is written in 256 KiB pieces
    at = 64 + 300 * 1024      # inside the second piece of the first record
    r = run(f"if={src}", f"of={img}", "bs=4M",
            env=fault_env(img, write=f"{at}-{at + 1}", write_errno="EIO"))
    assert r.returncode != 0, text(r)
    assert b"Input/output error" in r.stderr, text(r)
    assert b"No space left on device" not in r.stderr, text(r)


def test_short_header_write_tells_the_device_is_full(tmp_path):
    src, img = tmp_path / "src", tmp_path / "h.zqz"
    make(src, 2 * M, seed=4)
    r = run(f"if={src}", f"of={img}", "bs=1M", env=fault_env(img, short_write=30))
    assert r.returncode != 0, text(r)
    assert b"No space left on device" in r.stderr, text(r)
    assert b"No such file or directory" not in r.stderr, text(r)


@pytest.mark.parametrize("how", ["input_ended_early", "prefix_copied"])
def test_resume_onto_a_sealed_image_says_it_is_complete(tmp_path, how):
    src, img, out = tmp_path / "src", tmp_path / "s.zqz", tmp_path / "out"
    make(src, 8 * M, seed=6)
    end = 4 * M + 2
    if how == "input_ended_early":
        run(f"if={src}", f"of={img}", "bs=1M", "retry_open=0", "retry_delay_seconds=0",
            env=fault_env(src, short_read=end))
    else:
        part = tmp_path / "part"
        part.write_bytes(open(src, "rb").read(end))
        ok(f"if={part}", f"of={img}", "bs=1M")
    assert ref("decode", img, out) == "records 5 table 0\n"
    before = open(img, "rb").read()
    r = run(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert r.returncode == 1, text(r)
    err = r.stderr.decode()
    assert "the image is complete and sealed by its short last block" in err, err
    assert f"the {8 * M - end} bytes left of the input cannot be appended" in err, err
    assert "do not fit" not in err, err
    assert open(img, "rb").read() == before


CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def test_vdi_block_size_near_2_32_is_refused_at_open(tmp_path):
    # Blocks of 0xFFFFFFF0 bytes once placed a map entry past any file
    # offset; no VDI image has blocks of other than 1 MiB.
    img, out = tmp_path / "m.vdi", tmp_path / "out"
    img.write_bytes(open(os.path.join(CORPUS, "vdi", "fixed", "map_entry_times_block_size_overflows"), "rb").read())
    r = run(f"if={img}", f"of={out}", "bs=4k")
    assert r.returncode == 2, text(r)
    assert f"[{img}]: the image's block size (at byte 376) is 4294967280 bytes".encode() in r.stderr, text(r)


def test_vmdk_resume_offset_at_2_63_is_past_the_disk(tmp_path):
    src, img = tmp_path / "src", tmp_path / "r.vmdk"
    # The corpus input: the disk's sectors (1000), then the writer's file.
    raw = open(os.path.join(CORPUS, "vmdk", "fixed", "resume_offset_at_2_63"), "rb").read()
    img.write_bytes(raw[4:])
    make(src, (struct.unpack("<I", raw[:4])[0] + 1) * 512, seed=2)
    r = run(f"if={src}", f"of={img}", "bs=64k", "conv=resume")
    assert r.returncode == 1, text(r)
    assert f"w_offset={1 << 63} > o_fize=512000".encode() in r.stderr, text(r)
    assert img.read_bytes() == raw[4:]


def test_unfinished_image_without_its_side_file_is_walked_not_doubled(tmp_path):
    """A writer's side file lost (not copied along): the resume counts the
    records in the file instead of taking the image for an empty one and
    appending a second copy behind them."""
    src, img, out = tmp_path / "src", tmp_path / "t.zqz", tmp_path / "out"
    make(src, 6 * M + 99, seed=5)
    ok(f"if={src}", f"of={img}", "bs=1M")
    size = os.path.getsize(img)
    # Killed inside the last record: six whole records and a torn one.
    as_killed(img, size - 1000)
    os.remove(f"{img}_off")
    r = ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert f"{M + 99} bytes" in r.stderr.decode(), text(r)
    assert os.path.getsize(img) <= size
    assert ref("decode", img, out) == "records 7 table 0\n"
    assert same(src, out)


def test_unfinished_image_past_its_first_granule_without_side_file_walks_its_index(tmp_path):
    """The index the lost side file held is walked from the records: the
    resume finishes the image with an offset table that names every
    granule."""
    src, img = tmp_path / "src", tmp_path / "t.zqz"
    make(src, 4 * M, seed=6)
    ok(f"if={src}", f"of={img}", "bs=1M")
    as_killed(img, os.path.getsize(img))
    os.remove(f"{img}_off")
    # A granule of one block: every record after the first begins a granule
    # whose index only the lost side file held.
    data = bytearray(img.read_bytes())
    order = {b"ZQZ0": ">", b"ZQZ1": "<"}[bytes(data[:4])]
    block_len = struct.unpack(order + "I", data[12:16])[0]
    data[32:36] = struct.pack(order + "I", block_len)
    img.write_bytes(data)
    r = ok(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert b"finishing it" in r.stderr, text(r)
    assert ref("decode", img, tmp_path / "out") == "records 4 table 3\n"
    assert same(src, tmp_path / "out")
    assert not os.path.exists(f"{img}_off")


def test_failed_close_then_resume_gives_one_copy(tmp_path):
    """The close's length write fails (the run says so, exit 1); a resume then
    finds the records and ends with an image that decodes to the source once."""
    src, img, out = tmp_path / "src", tmp_path / "t.zqz", tmp_path / "out"
    make(src, 8 * M, seed=7)
    img.touch()
    r = run(f"if={src}", f"of={img}", "bs=1M", env=fault_env(img, write="0-64", skip=1, write_errno="EIO"))
    assert r.returncode == 1, text(r)
    size = os.path.getsize(img)
    # Every record reached the file: the resume finds nothing left to copy,
    # and finishes the image its failed close left unfinished.
    r = run(f"if={src}", f"of={img}", "bs=1M", "conv=resume")
    assert r.returncode == 0 and b"unfinished: finishing it" in r.stderr, text(r)
    assert not os.path.exists(f"{img}_off")
    assert os.path.getsize(img) <= size + 64
    assert ref("decode", img, out).startswith("records 8 ")
    assert same(src, out)
    r = ok(f"if={img}", "hash_mode=md5")
    assert subprocess.run(["md5sum", str(src)], capture_output=True, text=True).stdout.split()[0] in r.stdout.decode()

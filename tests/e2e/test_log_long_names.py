"""A log file or a pcap file whose last name part leaves no room for the
six-character tail of the temporary file beside it (249 to 255 bytes,
also in UTF-8 letters of two bytes) keeps its size cap like any other:
after runs that write ten times the cap it holds at most the cap and a
line (a pcap file, packets capinfos reads), and no temporary file is left
beside it."""
import os
import subprocess

import pytest

from dd_e2e import text
from test_log_files import prog, run  # noqa: F401 (prog is a fixture)

CAP = 2048


def name_of(length, ext, letter):
    """A name of length bytes ending in .ext, of letter (one or two bytes)."""
    body = length - len(ext) - 1
    n = body // len(letter.encode())
    return "x" * (body - n * len(letter.encode())) + letter * n + "." + ext


@pytest.mark.parametrize("letter", ["l", "\u00e9"], ids=["ascii", "utf8"])
@pytest.mark.parametrize("ext", ["log", "pcap"])
@pytest.mark.parametrize("length", [248, 249, 255])
def test_a_long_log_name_keeps_its_size_cap(prog, tmp_path, length, ext, letter):
    logs = tmp_path / "logs"
    logs.mkdir()
    log = logs / name_of(length, ext, letter)
    assert len(log.name.encode()) == length
    ini = prog.parent / "zqdd.ini"
    ini.write_text(f"[log]\nfile={log}\nfile_mode=a\nfile_size={CAP}\nlevel=verb\n")
    os.chmod(ini, 0o644)
    for _ in range(5):
        r = run(prog, tmp_path)
        assert b"warning" not in r.stderr, text(r)
    # Nothing beside it: every temporary file was renamed over it.
    assert os.listdir(logs) == [log.name]
    size = os.path.getsize(log)
    if ext == "log":
        lines = log.read_bytes().splitlines()
        assert size <= CAP + max(len(l) + 1 for l in lines), size
        assert lines[0][:4].isdigit(), lines[0]
    else:
        assert size <= 2 * CAP, size
        count = subprocess.run(["capinfos", "-T", "-r", "-c", str(log)], capture_output=True, text=True,
                               timeout=60)
        assert count.returncode == 0, count.stderr
        assert int(count.stdout.split("\t")[-1]) > 0

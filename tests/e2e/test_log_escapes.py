"""Names that carry a line break or terminal escapes, logged at level=verb
(the README's own [log] example): the text log file, a syslog receiver on
UDP, the structured records sent to a UDP collector and a pcap log file
(read back by tshark) each hold one entry per log call, with the control
bytes escaped as the console shows them. A forged entry never starts a
line; an ESC or BEL never reaches an output."""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from dd_e2e import ZQDD, data, datagrams, text, udp_socket

REF = Path(__file__).resolve().parent.parent / "support" / "bsv_ref.py"
ref = {}
exec(REF.read_text(), ref)

FORGED = "2026-12-16 00:00:00.000000 ERROR 1 --- [main] FORGED.bin"
OSC = "\x1b]0;PWN\x07"
# What each name shows as in every output.
OSC_SHOWN = "\\033]0;PWN\\a"

# (name of the case, the words with IN/OUT/T for the test's paths, a folder
# to make first, what the escaped text shows)
CASES = [
    ("line break in of=", ["if=IN", "of=T/nl\n" + FORGED], None, "nl\\n" + FORGED),
    ("ESC in of=", ["if=IN", "of=T/o" + OSC + ".bin"], None, "o" + OSC_SHOWN + ".bin"),
    ("ESC in a folder of of=", ["if=IN", "of=T/d" + OSC + "/o.bin"], "d" + OSC, "d" + OSC_SHOWN + "/o.bin"),
    ("ESC in if=", ["if=T/i" + OSC + ".bin", "of=OUT"], None, "i" + OSC_SHOWN + ".bin"),
]
IDS = [c[0] for c in CASES]

# The text log file's prefix of one entry.
ENTRY = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (VERB|DEBUG|INFO|NOTI|WARN|ERROR|CRIT) +(\d+) --- \[")


@pytest.fixture
def prog(tmp_path):
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    (tmp_path / "T").mkdir()
    return d / "zqdd"


def settings(prog, body):
    ini = prog.parent / "zqdd.ini"
    ini.write_text("[log]\nlevel=verb\n" + body)
    os.chmod(ini, 0o644)


def run(prog, tmp_path, case):
    _, words, folder, _ = case
    t = tmp_path / "T"
    if folder:
        (t / folder).mkdir()
    src = t / "i\x1b]0;PWN\x07.bin" if any(w.startswith("if=T/") for w in words) else tmp_path / "in"
    src.write_bytes(data(64 * 1024))
    argv = [w.replace("IN", str(tmp_path / "in")).replace("OUT", str(tmp_path / "out")).replace("T/", f"{t}/")
            for w in words]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG"))}
    env.pop("ZQ_SH_DBG", None)
    p = subprocess.Popen([str(prog), *argv, "bs=4k"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, env=env)
    out, err = p.communicate(timeout=120)
    r = subprocess.CompletedProcess(p.args, p.returncode, out, err)
    r.pid = p.pid
    assert r.returncode == 0, text(r)
    return r


def no_control(b):
    """No control byte but a tab: the entry is one line and drives nothing."""
    return not any((c < 0x20 and c != 0x09) or c == 0x7f for c in b)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_text_file_syslog_and_records_hold_one_escaped_line_per_call(prog, tmp_path, case):
    log = tmp_path / "run.log"
    syslog, records = udp_socket(), udp_socket()
    try:
        settings(prog, f"file={log}\nsyslog=udp://127.0.0.1:{syslog.getsockname()[1]}\n"
                       f"bsvlog=udp://127.0.0.1:{records.getsockname()[1]}\n")
        r = run(prog, tmp_path, case)
        sys_got, rec_got = datagrams(syslog), datagrams(records)
    finally:
        syslog.close()
        records.close()
    shown = case[3]

    body = log.read_bytes()
    assert b"\x1b" not in body and b"\x07" not in body
    lines = body.decode().split("\n")
    assert lines[-1] == ""
    for line in lines[:-1]:
        m = ENTRY.match(line)
        assert m and int(m.group(2)) == r.pid, line
        assert no_control(line.encode()), line
    # The name's own entry (the device model lookup logs the name at verb).
    model = [l for l in lines if "os_dev_get_model_imp(): " in l and shown in l]
    assert model, body.decode()

    # Syslog: each datagram one message, ended by its line break and NUL.
    assert sys_got
    for d in sys_got:
        assert d.endswith(b"\n\0") and no_control(d[:-2]), d
    assert any(shown.encode() in d and b"os_dev_get_model_imp" in d for d in sys_got)

    # The records' messages, decoded on our own.
    msgs = []
    for d in rec_got:
        p = ref["packet"](d)
        assert p[12] == r.pid
        msgs.append(p[-1])
    for m in msgs:
        assert no_control(m.rstrip("\n").encode()), m
    # The records that go to a collector: the logged command line names it.
    assert any(shown in m for m in msgs), msgs


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_pcap_log_records_are_escaped(prog, tmp_path, case):
    log = tmp_path / "run.pcap"
    settings(prog, f"file={log}\n")
    r = run(prog, tmp_path, case)
    fields = subprocess.run(["tshark", "-r", str(log), "-T", "fields", "-e", "data.data"], capture_output=True,
                            text=True, timeout=120)
    assert fields.returncode == 0, fields.stderr
    recs = [ref["rec"](bytes(12) + bytes.fromhex(l)) for l in fields.stdout.split()]
    assert recs and all(x[2] == r.pid for x in recs)
    for x in recs:
        assert no_control(x[-1].rstrip("\n").encode()), x
    assert any(x[-2] == "os_dev_get_model_imp" and case[3] in x[-1] for x in recs), [x[-1] for x in recs]

"""The real command with a [log] section in zqdd.ini beside it: each output
(text file, pcap file, syslog over UDP and TCP read by rsyslogd, structured
records to a UDP collector) as a user turns it on, and the faults of the
settings file as the console tells them."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from dd_e2e import ZQDD, data, text

REF = Path(__file__).resolve().parent.parent / "support" / "bsv_ref.py"
ref = {}
exec(REF.read_text(), ref)


@pytest.fixture
def prog(tmp_path):
    """A copy of the command in a directory of its own (its settings file
    goes beside it), and an input file."""
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    (tmp_path / "in").write_bytes(data(200 * 1024))
    return d / "zqdd"


def settings(prog, body):
    ini = prog.parent / "zqdd.ini"
    ini.write_text("[log]\n" + body)
    os.chmod(ini, 0o644)


def run(prog, tmp_path, *extra, debug=False):
    """One copy; the finished process (its pid in .pid). debug: the
    console shows the logger's debug lines."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "NOPE"))}
    env.pop("ZQ_SH_DBG", None)
    if debug:
        env["ZQ_SH_DBG"] = "1"
    p = subprocess.Popen([str(prog), f"if={tmp_path / 'in'}", f"of={tmp_path / 'out'}", "bs=4k", *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    out, err = p.communicate(timeout=120)
    r = subprocess.CompletedProcess(p.args, p.returncode, out, err)
    r.pid = p.pid
    assert r.returncode == 0, text(r)
    return r


def test_text_file_keeps_its_cap_and_the_newest_run(prog, tmp_path):
    log = tmp_path / "run.log"
    settings(prog, f"file={log}\nfile_mode=a\nfile_size=2k\nlevel=verb\n")
    runs = [run(prog, tmp_path) for _ in range(4)]
    body = log.read_text()
    lines = body.splitlines()
    longest = max(len(l) + 1 for l in lines)
    assert len(body) <= 2048 + longest, len(body)
    # A whole line first, and the last run's own lines last.
    assert lines[0][:4].isdigit() and lines[0][4] == "-", lines[0]
    assert f" {runs[-1].pid} --- [" in lines[-1], lines[-1]


def test_key_that_cannot_be_honoured_is_an_error_and_nothing_is_clear(prog, tmp_path):
    log = tmp_path / "secret.log"
    settings(prog, f"file={log}\nfile_size=2k\nlevel=verb\nkey=hunter2\n")
    for _ in range(4):
        r = run(prog, tmp_path)
        assert b"log.key: the log file cannot be encrypted" in r.stderr, text(r)
        assert b"hunter2" not in r.stderr + r.stdout
    body = log.read_bytes() if log.exists() else b""
    assert b"dd_a" not in body and b"DEBUG" not in body
    assert len(body) <= 2048


def test_pcap_file_holds_records_tshark_reads(prog, tmp_path):
    log = tmp_path / "run.pcap"
    settings(prog, f"file={log}\nlevel=verb\n")
    r = run(prog, tmp_path)
    count = subprocess.run(["capinfos", "-T", "-r", "-c", str(log)], capture_output=True, text=True)
    assert count.returncode == 0, count.stderr
    assert int(count.stdout.split("\t")[-1]) > 5
    fields = subprocess.run(["tshark", "-r", str(log), "-T", "fields", "-e", "data.data"], capture_output=True,
                            text=True, timeout=120)
    # The packet's time stamp holds the record's seconds and microseconds;
    # its data is the rest of the record.
    recs = [ref["rec"](bytes(12) + bytes.fromhex(l)) for l in fields.stdout.split()]
    assert recs and all(x[2] == r.pid for x in recs)
    assert any(x[5] == "dd_a" for x in recs)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def bound(proto, port):
    want = "0100007F:%04X" % port
    return want in Path(f"/proc/net/{proto}").read_text()


@pytest.fixture
def rsyslog(tmp_path):
    """rsyslogd on loopback (imudp and imtcp) with a configuration of its
    own; what it takes lands in out.log as PRI|HOST|TAG|MSG."""
    d = tmp_path / "rsyslog"
    d.mkdir()
    udp, tcp = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
    conf = d / "rsyslog.conf"
    conf.write_text(
        f'global(workDirectory="{d}")\n'
        'module(load="imudp")\nmodule(load="imtcp")\n'
        f'input(type="imudp" address="127.0.0.1" port="{udp}")\n'
        f'input(type="imtcp" address="127.0.0.1" port="{tcp}")\n'
        'template(name="t" type="string" string="%pri%|%hostname%|%syslogtag%|%msg%\\n")\n'
        f'action(type="omfile" file="{d}/out.log" template="t")\n')
    p = subprocess.Popen(["/usr/sbin/rsyslogd", "-n", "-f", str(conf), "-i", str(d / "pid")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not (bound("udp", udp) and bound("tcp", tcp)):
        if time.monotonic() > deadline or p.poll() is not None:
            p.kill()
            pytest.fail("rsyslogd did not start")
        time.sleep(0.02)
    yield {"udp": udp, "tcp": tcp, "out": d / "out.log"}
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=30)


def received(path, pid, at_least):
    """The run's lines in rsyslogd's file, once there are at_least of them
    (rsyslogd writes in its own time; bounded)."""
    lines = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        lines = [l for l in path.read_text().splitlines() if f"[{pid}]:" in l] if path.exists() else []
        if len(lines) >= at_least:
            break
        time.sleep(0.02)
    return lines


@pytest.mark.parametrize("scheme", ["udp", "tcp"])
def test_syslog_lines_reach_rsyslogd_whole(prog, tmp_path, rsyslog, scheme):
    settings(prog, f"syslog={scheme}://127.0.0.1:{rsyslog[scheme]}\nlevel=verb\n")
    r = run(prog, tmp_path)
    host = socket.gethostname() or "unknown"
    lines = received(rsyslog["out"], r.pid, 10)
    assert len(lines) >= 10, lines
    # Over TCP too, every message is its own entry with its PRI, host and
    # tag: no NUL and no following header inside a message.
    time.sleep(0.3)
    everything = rsyslog["out"].read_text()
    assert "#000" not in everything
    for l in lines:
        pri, h, tag, msg = l.split("|", 3)
        assert 8 <= int(pri) <= 15, l
        assert h == host, l
        assert tag.endswith(f"[{r.pid}]:"), l
        assert "<1" not in msg, l
    assert any("dd_close" in l for l in lines)


def test_records_reach_a_udp_collector_under_the_configured_key(prog, tmp_path):
    for scheme, key in (("udp", None), ("udps", "a-key-of-ours")):
        rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(10)
        body = f"bsvlog={scheme}://127.0.0.1:{rx.getsockname()[1]}\nlevel=verb\n"
        if key:
            body += f"bsvlog_key={key}\n"
        settings(prog, body)
        r = run(prog, tmp_path)
        assert (key or "nothing") not in (r.stdout + r.stderr).decode(errors="replace")
        pkt = rx.recv(4096)
        rx.close()
        assert bool(pkt[3] & 4) == (key is not None)
        p = ref["packet"](pkt, key.encode() if key else None)
        assert p[0] == 6 and p[12] == r.pid and p[15] == "dd_a", p
        if key:
            with pytest.raises(AssertionError):
                ref["packet"](pkt, b"zqdd-bsv-log-key")


def test_unset_variable_in_the_log_file_name_is_said(prog, tmp_path):
    """The file is written under the name as written, and the console says
    which variable was not set (the expansion's own line is dropped, since
    the logger is busy opening its file)."""
    settings(prog, f"file={tmp_path}/run_${{NOPE}}.log\nlevel=dbg\n")
    r = run(prog, tmp_path)
    said = [l for l in r.stderr.decode().splitlines() if "NOPE" in l]
    assert said == [f"warning: log: [{tmp_path}/run_${{NOPE}}.log] the variable [NOPE] is not set; "
                    "the name is used as written"], text(r)
    assert (tmp_path / "run_${NOPE}.log").stat().st_size > 0


# (the rest of the settings, whether the console shows debug lines, the
# fault's words, how many times the console shows them)
FAULTS = [
    ("level=dbg\nx=" + "a" * 1100 + "\n[bd_plugins_load]\n", False,
     "line 3 is longer than 1022 characters: none of the file is used", 1),
    ("level=dbg\nthis line has no value\n[bd_plugins_load]\n", True, "syntax error in (3)", 1),
    # A debug line: the default console does not show it.
    ("level=dbg\nthis line has no value\n[bd_plugins_load]\n", False, "syntax error in (3)", 0),
]


@pytest.mark.parametrize("body,debug,words,times", FAULTS, ids=["too long", "syntax debug", "syntax default"])
def test_a_fault_of_the_settings_file_is_told_once(prog, tmp_path, body, debug, words, times):
    """The file serves the logger and the plug-in list; it is read once."""
    settings(prog, body)
    r = run(prog, tmp_path, debug=debug)
    assert r.stderr.decode().count(words) == times, text(r)

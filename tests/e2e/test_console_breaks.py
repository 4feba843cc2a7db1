"""A line break or a tab in a name or a value (typed raw, or as %0A and %09
in a query) never starts a console line of its own: every line of standard
error is one of the program's own forms, the break and the tab are shown by
name (\\n, \\t), and no raw tab reaches the console. The log file (at level
dbg) holds one entry per line whatever the value carried."""
import os
import re
import subprocess

import pytest

from dd_e2e import data, gnu_dd, records, text
from test_console_form import prog  # noqa: F401 (a fixture: a copy of the program beside its settings)

FORGED = "2026-12-16 error: FORGED"
KEY = "k" * 40  # a data cipher key: 40 characters

# Every form a console line of these runs may take.
OWN = re.compile(
    r"^((in|out)_file=\[|block_size=\[|is_contiue=\[|(in|out) type=\[|\d+\+\d+ records (in|out)$|\d+ bytes \(|"
    r"error: |warning: |open \[|ZQ_CRYPT_NAME=|ZQ_CRYPT_ENC=|\d\d:\d\d:\d\d \[\d+\] [a-z_0-9]+\(\): )")
# A log file entry's prefix.
ENTRY = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (VERB|DEBUG|INFO|NOTI|WARN|ERROR|CRIT) +\d+ --- \[")

# (id, words with IN/T/ for the test's input and folder, extra environment,
# extra log settings ({t} the folder) or None, a link to plant ({t}) or
# None, what the console must show, the exit status)
CASES = [
    ("wcache on if= as %0A", ["if=IN?wcache=a%0A" + FORGED, "of=/dev/null"], {}, None, None,
     "cache file [a\\n" + FORGED + "]", 2),
    ("wcache on if= typed", ["if=IN?wcache=a\tb\n" + FORGED, "of=/dev/null"], {}, None, None,
     "cache file [a\\tb\\n" + FORGED + "]", 2),
    ("wcache on of= as %09 %0A", ["if=IN", "of=T/out.bin?wcache=x%09y%0A" + FORGED, "conv=notrunc"], {}, None,
     None, "cache file [x\\ty\\n" + FORGED + "]", 1),
    ("wcache on of= typed", ["if=IN", "of=T/out.bin?wcache=x\ty\n" + FORGED, "conv=notrunc"], {}, None, None,
     "cache file [x\\ty\\n" + FORGED + "]", 1),
    ("missing if= typed", ["if=T/no\tsuch\n" + FORGED, "of=T/o.bin"], {}, None, None,
     "open [" + "{t}/no\\tsuch\\n" + FORGED + "] error: ", 1),
    ("of= under a file typed", ["if=IN", "of=T/out.bin/no\tdir\n" + FORGED + "/o.bin"], {}, None, None,
     "open [{t}/out.bin/no\\tdir\\n" + FORGED + "/o.bin] error: ", 1),
    ("cipher name of a device as %0A %09", ["if=IN", "of=T/o.bin?alg=a%0A" + FORGED + "%09&key=00"], {}, None,
     None, "Unsupported encryption algorithm: a\\n" + FORGED + "\\t", 1),
    ("examiner as %0A", ["if=IN", "of=T/x.E01?case_number=1&examiner=a%0A" + FORGED], {}, None, None,
     "query key [examiner] has a value that holds a control character", 1),
    ("examiner typed", ["if=IN", "of=T/x.E01?case_number=1&examiner=a\tb\n" + FORGED], {}, None, None,
     "query key [examiner] has a value that holds a control character", 1),
    ("ZQ_CRYPT_NAME", ["if=IN", "of=T/o.bin"], {"ZQ_CRYPT_NAME": "aes\n" + FORGED + "\t", "ZQ_CRYPT_KEY": KEY},
     None, None, "ZQ_CRYPT_NAME=aes\\n" + FORGED + "\\t\n", 1),
    ("log file name from a variable", ["if=IN", "of=T/o.bin"], {"ZQT_BREAK": "a\n" + FORGED + "\tb"},
     "file={t}/${{ZQT_BREAK}}.log\n", "{t}/a\n" + FORGED + "\tb.log",
     "warning: log: [{t}/a\\n" + FORGED + "\\tb.log] is a symbolic link, not followed", 0),
    ("log file name typed with a tab", ["if=IN", "of=T/o.bin"], {}, "file={t}/l\tog.log\n", "{t}/l\tog.log",
     "warning: log: [{t}/l\\tog.log] is a symbolic link, not followed", 0),
]


def run(prog, tmp_path, case):
    _, words, env_extra, log_keys, plant, _, _ = case
    t = tmp_path / "T"
    t.mkdir()
    src = tmp_path / "in"
    src.write_bytes(data(8192))
    (t / "out.bin").write_bytes(data(8192, seed=2))
    log = tmp_path / "run.log"
    ini = prog.parent / "zqdd.ini"
    ini.write_text("[log]\nlevel=dbg\n" + (log_keys.format(t=t) if log_keys else f"file={log}\n"))
    os.chmod(ini, 0o644)
    if plant:
        victim = tmp_path / "victim"
        victim.write_text("precious\n")
        os.symlink(victim, plant.format(t=t))
    argv = [w.replace("IN", str(src)).replace("T/", f"{t}/") for w in words]
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG", "ZQ_CACHE"))}
    env.pop("ZQ_SH_DBG", None)
    env.update(env_extra)
    r = subprocess.run([str(prog), *argv, "bs=4k"], capture_output=True, stdin=subprocess.DEVNULL, env=env,
                       timeout=120)
    return r, t, log


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_a_break_or_tab_in_a_value_never_starts_a_console_line(prog, tmp_path, case):
    r, t, log = run(prog, tmp_path, case)
    shown, status = case[5].format(t=t), case[6]
    assert r.returncode == status, text(r)
    err = r.stderr.decode()
    assert b"\t" not in r.stderr, err
    for line in err.split("\n")[:-1]:
        assert OWN.match(line), (line, err)
        assert not line.startswith(FORGED), (line, err)
    assert err.endswith("\n"), err
    assert shown in err, (shown, err)
    if case[4]:
        assert (tmp_path / "victim").read_text() == "precious\n"
    # The log file: one entry a line, the forged text never starts one.
    if log.exists():
        body = log.read_text()
        for line in body.split("\n")[:-1]:
            assert ENTRY.match(line), (line, body[-3000:])
        for m in re.finditer(re.escape(FORGED), body):
            assert body[:m.start()].endswith(("\\n", "%0A")), body[m.start() - 200:m.end()]


def test_the_report_keeps_its_own_lines(prog, tmp_path):
    """A plain copy: the report's lines stay one a line, as GNU dd's."""
    r, t, _ = run(prog, tmp_path, ("plain", ["if=IN", "of=T/o.bin"], {}, None, None, "", 0))
    assert r.returncode == 0, text(r)
    want = gnu_dd(f"if={tmp_path / 'in'}", f"of={t / 'dd.bin'}", "bs=4k")
    assert records(r.stderr) == records(want.stderr), text(r)
    assert all(OWN.match(l) for l in r.stderr.decode().split("\n")[:-1]), text(r)


def test_a_cache_whose_project_cannot_be_written_is_told_as_a_warning(prog, tmp_path):
    """A cache name the project file cannot keep: the copy goes on without
    the project, whole, and the console says so on one warning: line."""
    t = tmp_path / "T"
    t.mkdir()
    src = tmp_path / "in"
    src.write_bytes(data(65536))
    ini = prog.parent / "zqdd.ini"
    ini.write_text(f"[log]\nlevel=dbg\nfile={tmp_path / 'run.log'}\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG", "ZQ_SH_DBG"))}
    env["ZQ_CACHE"] = str(t)
    r = subprocess.run([str(prog), f"if={src}?wcache=a%0A{FORGED}", f"of={t / 'o.bin'}", "bs=4k"],
                       capture_output=True, stdin=subprocess.DEVNULL, env=env, timeout=120)
    assert r.returncode == 0, text(r)
    assert (t / "o.bin").read_bytes() == src.read_bytes()
    err = r.stderr.decode()
    want = f"warning: write cache: its project file [{t}/a\\n{FORGED}.zqi] is not written: "
    assert [l for l in err.split("\n") if not re.match(r"^(in|out)_file=|^block_size=|^is_contiue=|^(in|out) type=|"
                                                       r"^\d+\+\d+ records|^\d+ bytes \(|^$", l)] == \
        [want + "a name holds characters a project file cannot keep"], err

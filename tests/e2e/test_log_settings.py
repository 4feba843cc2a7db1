"""What the settings file's faults look like on the console: a log file name
with a variable that is not set is used as written and the console says
which variable; a line too long and a line that does not parse are told
once, though the file serves both the logger and the plug-in list."""
import os
import shutil
import subprocess

import pytest

from dd_e2e import ZQDD, data, text


@pytest.fixture
def prog(tmp_path):
    d = tmp_path / "bin"
    d.mkdir()
    shutil.copy(ZQDD, d / "zqdd")
    (tmp_path / "in").write_bytes(data(64 * 1024))
    return d / "zqdd"


def settings(prog, body):
    ini = prog.parent / "zqdd.ini"
    ini.write_text(body)
    os.chmod(ini, 0o644)


def run(prog, tmp_path, debug=False):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG", "NOPE"))}
    env.pop("ZQ_SH_DBG", None)
    if debug:
        env["ZQ_SH_DBG"] = "1"
    r = subprocess.run([str(prog), f"if={tmp_path / 'in'}", f"of={tmp_path / 'out'}", "bs=4k"],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL, env=env)
    assert r.returncode == 0, text(r)
    return r


def test_unset_variable_in_the_log_file_name_is_said(prog, tmp_path):
    settings(prog, f"[log]\nfile={tmp_path}/run_${{NOPE}}.log\nlevel=dbg\n")
    r = run(prog, tmp_path)
    err = r.stderr.decode()
    said = [l for l in err.splitlines() if "NOPE" in l]
    assert said == [f"log: [{tmp_path}/run_${{NOPE}}.log] the variable [NOPE] is not set; "
                    "the name is used as written"], text(r)
    assert (tmp_path / "run_${NOPE}.log").stat().st_size > 0


# (the settings' text, the console level, the fault's words, how many times
# the console shows them)
FAULTS = [
    ("[log]\nlevel=dbg\nx=" + "a" * 1100 + "\n[bd_plugins_load]\n", False, "input line too long in (3)", 1),
    ("[log]\nlevel=dbg\nthis line has no value\n[bd_plugins_load]\n", True, "syntax error in (3)", 1),
    # A debug line: the default console does not show it.
    ("[log]\nlevel=dbg\nthis line has no value\n[bd_plugins_load]\n", False, "syntax error in (3)", 0),
]


@pytest.mark.parametrize("body,debug,words,times", FAULTS, ids=["too long", "syntax debug", "syntax default"])
def test_a_fault_of_the_settings_file_is_told_once(prog, tmp_path, body, debug, words, times):
    settings(prog, body)
    r = run(prog, tmp_path, debug)
    assert r.stderr.decode().count(words) == times, text(r)

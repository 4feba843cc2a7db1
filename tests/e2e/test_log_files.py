"""Log files and the settings file against a second local account: a
zqdd.ini another user could have changed is not used at all, pruning old
log files takes only names the configured name can produce, and a link
planted under the log's name (text or pcap) is never followed. Whatever the
other account planted is byte-identical after the run."""
import hashlib
import os
import re
import shutil
import stat
import subprocess

import pytest

from dd_e2e import ZQDD, data, text

TPLUG = os.environ.get("ZQ_TPLUG", "")


@pytest.fixture(scope="module")
def other():
    """A second account made for these tests: (uid, gid); skipped when this
    process may not make one."""
    if os.geteuid() != 0 or not shutil.which("useradd"):
        pytest.skip("needs root and useradd for a second account")
    name = "zqlog%d" % os.getpid()
    r = subprocess.run(["useradd", "-M", "-U", "-s", "/usr/sbin/nologin", name], capture_output=True,
                       timeout=30)
    if r.returncode != 0:
        pytest.skip("useradd refused: %s" % r.stderr.decode(errors="replace"))
    try:
        out = subprocess.run(["id", "-u", name], capture_output=True, timeout=10, check=True).stdout
        gid = subprocess.run(["id", "-g", name], capture_output=True, timeout=10, check=True).stdout
        yield int(out), int(gid)
    finally:
        subprocess.run(["userdel", name], capture_output=True, timeout=30)


@pytest.fixture
def prog(tmp_path):
    """A copy of the command in a directory of its own (0755, root's), and
    an input file."""
    d = tmp_path / "bin"
    d.mkdir()
    os.chmod(d, 0o755)
    shutil.copy(ZQDD, d / "zqdd")
    (tmp_path / "in").write_bytes(data(64 * 1024))
    return d / "zqdd"


def run(prog, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG"))}
    env.pop("ZQ_SH_DBG", None)
    r = subprocess.run([str(prog), f"if={tmp_path / 'in'}", f"of={tmp_path / 'out'}", "bs=4k"],
                       capture_output=True, timeout=120, stdin=subprocess.DEVNULL, env=env)
    assert r.returncode == 0, text(r)
    assert (tmp_path / "out").read_bytes() == (tmp_path / "in").read_bytes()
    return r


def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def shared_dir(tmp_path):
    """A directory anyone may add names to, as /tmp."""
    d = tmp_path / "shared"
    d.mkdir()
    os.chmod(d, 0o1777)
    return d


def precious(path, owner=None):
    path.write_bytes(b"precious, not a log\n" * 10)
    if owner:
        os.chown(path, *owner)
    return digest(path)


# --- the settings file ---------------------------------------------------

def plant_ini(prog, tmp_path, other, how, body):
    """The settings file beside the program, made unsafe in one way."""
    ini = prog.parent / "zqdd.ini"
    if how == "link_into_open_dir":
        d = tmp_path / "open"
        d.mkdir()
        os.chmod(d, 0o777)
        target = d / "zqdd.ini"
        target.write_text(body)
        os.chmod(target, 0o644)
        os.symlink(target, ini)
        return "a symbolic link"
    ini.write_text(body)
    os.chmod(ini, 0o644)
    if how == "other_writable":
        os.chmod(ini, 0o666)
        return "not a file only its owner (root or this user) can change"
    if how == "group_writable":
        os.chmod(ini, 0o664)
        return "not a file only its owner (root or this user) can change"
    if how == "owned_by_other":
        os.chown(ini, *other)
        return "not a file only its owner (root or this user) can change"
    if how == "dir_owned_by_other":
        os.chown(prog.parent, *other)
        return "directory [%s] belongs to another user" % prog.parent
    if how == "dir_writable_by_others":
        os.chmod(prog.parent, 0o777)
        return "directory [%s] is writable by other users" % prog.parent
    raise AssertionError(how)


@pytest.mark.parametrize("how", ["other_writable", "group_writable", "owned_by_other", "link_into_open_dir",
                                 "dir_owned_by_other", "dir_writable_by_others"])
def test_settings_file_others_could_change_is_not_used_at_all(prog, tmp_path, other, how):
    victim = tmp_path / "precious.txt"
    before = precious(victim)
    body = f"[log]\nfile={victim}\nlevel=verb\n"
    if TPLUG:
        body += f"[bd_plugins_load]\n0={TPLUG}\n"
    why = plant_ini(prog, tmp_path, other, how, body)
    r = run(prog, tmp_path)
    assert digest(victim) == before
    err = r.stderr.decode(errors="replace")
    lines = [l for l in err.splitlines() if "refused" in l]
    ini = prog.parent / "zqdd.ini"
    assert len(lines) == 1, err
    assert f"settings file [{ini}] refused: {why}; none of it is used" in lines[0], err
    assert "plug-in" not in err and "use plugin" not in err, err


def test_settings_file_only_root_can_change_is_used(prog, tmp_path):
    log = tmp_path / "run.log"
    ini = prog.parent / "zqdd.ini"
    ini.write_text(f"[log]\nfile={log}\nlevel=dbg\n")
    os.chmod(ini, 0o644)
    r = run(prog, tmp_path)
    assert b"refused" not in r.stderr, text(r)
    assert " --- [" in log.read_text()


# --- pruning old log files -----------------------------------------------

def test_pruning_takes_only_names_the_log_name_can_produce(prog, tmp_path, other):
    logdir = tmp_path / "x" / "log"
    logdir.mkdir(parents=True)
    foreign = {}
    for n in ("auth.log", "dpkg.log", "kern.log", "12a.log", "1.log.1"):
        foreign[n] = precious(logdir / n, other)
    target = tmp_path / "target"
    foreign_target = precious(target, other)
    os.symlink(target, logdir / "7.log")
    os.lchown(logdir / "7.log", *other)
    os.mkfifo(logdir / "8.log")
    (logdir / "9.log").mkdir()
    for n in ("1.log", "2.log", "3.log"):  # earlier runs' own files
        (logdir / n).write_text("an earlier run\n")
    ini = prog.parent / "zqdd.ini"
    ini.write_text(f"[log]\nfile_dir={logdir}\nfile=${{pid}}.log\nmax_num_file=2\nlevel=dbg\n")
    os.chmod(ini, 0o644)
    run(prog, tmp_path)
    names = set(os.listdir(logdir))
    kept = {"3.log", "7.log", "8.log", "9.log", *foreign}
    assert kept <= names and not {"1.log", "2.log"} & names, sorted(names)
    assert len(names - kept) == 1 and re.fullmatch(r"[0-9]+\.log", (names - kept).pop()), sorted(names)
    for n, d in foreign.items():
        assert digest(logdir / n) == d, n
    assert os.path.islink(logdir / "7.log") and digest(target) == foreign_target
    assert stat.S_ISFIFO(os.lstat(logdir / "8.log").st_mode)


# --- a link planted under the log's name ----------------------------------

@pytest.mark.parametrize("name", ["zq.log", "zq.pcap"])
@pytest.mark.parametrize("mode", ["w", "a"])
def test_link_planted_under_the_logs_name_is_not_followed(prog, tmp_path, other, name, mode):
    shared = shared_dir(tmp_path)
    victim = tmp_path / "victim.txt"
    before = precious(victim)
    link = shared / name
    os.symlink(victim, link)
    os.lchown(link, *other)
    ini = prog.parent / "zqdd.ini"
    ini.write_text(f"[log]\nfile={link}\nfile_mode={mode}\nlevel=verb\n")
    os.chmod(ini, 0o644)
    r = run(prog, tmp_path)
    assert digest(victim) == before
    assert os.path.islink(link) and os.readlink(link) == str(victim)
    err = r.stderr.decode(errors="replace")
    assert err.count("symbolic link") == 1, err
    assert f"warning: log: [{link}] is a symbolic link, not followed; file logging is off" in err, err


def test_capped_log_keeps_its_group_and_mode(prog, tmp_path, other):
    log = tmp_path / "run.log"
    log.write_text("")
    os.chown(log, 0, other[1])
    os.chmod(log, 0o640)
    ini = prog.parent / "zqdd.ini"
    ini.write_text(f"[log]\nfile={log}\nfile_mode=a\nfile_size=2k\nlevel=verb\n")
    os.chmod(ini, 0o644)
    for _ in range(3):
        run(prog, tmp_path)
    st = os.lstat(log)
    assert stat.S_ISREG(st.st_mode)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, other[1], 0o640)
    lines = log.read_text().splitlines()
    assert st.st_size <= 2048 + max(len(l) + 1 for l in lines)  # it was capped
    assert not [n for n in os.listdir(tmp_path) if n.startswith("run.log.")]  # no temporary file left

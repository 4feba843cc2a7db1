"""Log and pcap files named in a directory another account can write (a
sticky, world-writable one, as /tmp): whatever that account planted under
the name (a FIFO, its own file, a hard link, a link to a directory on the
way) is left byte-identical, the run says once why it does not log to it and
ends on its own with the copy whole; pruning old logs there removes only the
run's own files. The kernel's link and FIFO protections are not relied on:
files are planted by the other account or chowned to it, as on a machine
that has them off."""
import os
import stat
import subprocess

import pytest

from accounts import other_user  # noqa: F401
from dd_e2e import text
from test_log_files import digest, prog  # noqa: F401  (a copy of the command beside its settings file)


def settings(prog, body):
    ini = prog.parent / "zqdd.ini"
    ini.write_text("[log]\nlevel=verb\n" + body)
    os.chmod(ini, 0o644)


def run(prog, tmp_path):
    """One copy that must end on its own (no kill), exit 0 and copy every
    byte (cmp); its standard error."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZQ_CRYPT_", "ZQ_LOG_DBG"))}
    env.pop("ZQ_SH_DBG", None)
    r = subprocess.run([str(prog), f"if={tmp_path / 'in'}", f"of={tmp_path / 'out'}", "bs=4k"],
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL, env=env)
    assert r.returncode == 0, text(r)
    assert subprocess.run(["cmp", tmp_path / "in", tmp_path / "out"], capture_output=True,
                          timeout=60).returncode == 0
    return r.stderr.decode(errors="replace")


def refusals(err):
    return [line for line in err.splitlines() if line.startswith("warning: log: [") and "file logging is off" in line]


def tree(path):
    """Every name under path with its kind, owner and contents' digest."""
    out = {}
    for root, dirs, files in os.walk(path):
        for n in dirs + files:
            p = os.path.join(root, n)
            st = os.lstat(p)
            out[os.path.relpath(p, path)] = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_size,
                                             digest(p) if stat.S_ISREG(st.st_mode) else None)
    return out


# --- what another user leaves under the log's own name --------------------

@pytest.mark.parametrize("name", ["zq.log", "zq.pcap"])
@pytest.mark.parametrize("mode", ["w", "a"])
def test_fifo_under_the_logs_name_neither_blocks_nor_is_written(prog, tmp_path, other_user, name, mode):
    fifo = os.path.join(other_user.shared, name)
    other_user.sh(f"mkfifo -m 666 {fifo}")
    settings(prog, f"file={fifo}\nfile_mode={mode}\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [f"warning: log: [{fifo}] is a FIFO, not a regular file; file logging is off"], err
    st = os.lstat(fifo)
    assert stat.S_ISFIFO(st.st_mode) and st.st_uid == other_user.uid


@pytest.mark.parametrize("name", ["zq.log", "zq.pcap"])
@pytest.mark.parametrize("mode", ["w", "a"])
def test_another_users_file_under_the_logs_name_is_left_as_it_is(prog, tmp_path, other_user, name, mode):
    path = os.path.join(other_user.shared, name)
    other_user.sh(f"umask 0; printf 'their own notes\\n' > {path}; chmod 666 {path}")
    before = digest(path)
    settings(prog, f"file={path}\nfile_mode={mode}\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [f"warning: log: [{path}] belongs to another user; file logging is off"], err
    assert digest(path) == before and os.lstat(path).st_uid == other_user.uid


@pytest.mark.parametrize("name", ["zq.log", "zq.pcap"])
def test_second_name_of_a_file_is_not_the_log(prog, tmp_path, other_user, name):
    victim = tmp_path / "precious"
    victim.write_bytes(b"not a log\n" * 20)
    os.chmod(victim, 0o644)
    before = digest(victim)
    path = os.path.join(other_user.shared, name)
    os.link(victim, path)
    settings(prog, f"file={path}\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [f"warning: log: [{path}] has more than one name (hard links); file logging is off"], err
    assert digest(victim) == before


@pytest.mark.parametrize("mode", [0o664, 0o646])
def test_own_log_others_can_write_is_refused(prog, tmp_path, mode):
    log = tmp_path / "run.log"
    log.write_text("an earlier run\n")
    os.chmod(log, mode)
    settings(prog, f"file={log}\nfile_mode=a\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [f"warning: log: [{log}] can be written by other users; file logging is off"], err
    assert log.read_text() == "an earlier run\n"


def test_own_log_is_kept_and_a_new_one_is_made_with_the_umask(prog, tmp_path, other_user):
    kept = tmp_path / "kept.log"
    kept.write_text("an earlier run\n")
    os.chmod(kept, 0o600)
    settings(prog, f"file={kept}\nfile_mode=a\n")
    assert refusals(run(prog, tmp_path)) == []
    body = kept.read_text()
    assert body.startswith("an earlier run\n") and " --- [" in body
    new = os.path.join(other_user.shared, "new.log")
    settings(prog, f"file={new}\n")
    assert refusals(run(prog, tmp_path)) == []
    st = os.lstat(new)
    assert stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o644
    assert " --- [" in open(new).read()


# --- a link to a directory planted on the way -----------------------------

def planted_dir_link(tmp_path, other_user, owner):
    """A directory of root's with a file in it, and a link to it in the
    shared directory owned by `owner` (a uid)."""
    keep = tmp_path / "keep"
    keep.mkdir()
    (keep / "zq.log").write_bytes(b"root's own, not a log\n" * 10)
    (keep / "zq.pcap").write_bytes(b"root's own, not a capture\n" * 10)
    link = os.path.join(other_user.shared, "lnk")
    os.symlink(keep, link)
    os.lchown(link, owner, owner)
    return keep, link


@pytest.mark.parametrize("ini", [
    "file={lnk}/zq.log\n",
    "file={lnk}/zq.pcap\n",
    "file={lnk}/zq.log\nfile_mode=a\n",
    "file_dir={lnk}\nfile=zq.log\n",
    "file_dir={lnk}/made/here\nfile=zq.log\n",
    "file_dir={lnk}\nfile=${{pid}}.log\nmax_num_file=2\n",
])
def test_directory_link_of_another_user_is_not_followed(prog, tmp_path, other_user, ini):
    keep, link = planted_dir_link(tmp_path, other_user, other_user.uid)
    before = tree(keep)
    settings(prog, ini.format(lnk=link))
    err = run(prog, tmp_path)
    assert tree(keep) == before
    lines = refusals(err)
    assert len(lines) == 1, err
    assert (f"passes through [{link}], a symbolic link of another user in a directory others can write; "
            "file logging is off") in lines[0], err
    assert os.readlink(link) == str(keep)


@pytest.mark.parametrize("ini", ["file={lnk}/zq.log\n", "file={lnk}/zq.pcap\n", "file_dir={lnk}/made\nfile=zq.log\n"])
def test_link_in_a_directory_another_user_made_first_is_not_followed(prog, tmp_path, other_user, ini):
    # The directory the settings name was taken in the shared place before
    # the first run; only its owner can write it, and it is not us.
    keep, _ = planted_dir_link(tmp_path, other_user, other_user.uid)
    theirs = os.path.join(other_user.shared, "logs")
    other_user.sh(f"mkdir -m 755 {theirs} && ln -s {keep} {theirs}/zqdd")
    link = os.path.join(theirs, "zqdd")
    before = tree(keep)
    settings(prog, ini.format(lnk=link))
    err = run(prog, tmp_path)
    assert tree(keep) == before
    lines = refusals(err)
    assert len(lines) == 1 and f"passes through [{link}], a symbolic link of another user" in lines[0], err


def test_directory_link_of_root_is_followed(prog, tmp_path, other_user):
    keep, link = planted_dir_link(tmp_path, other_user, 0)
    settings(prog, f"file={link}/run.log\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [], err
    assert " --- [" in (keep / "run.log").read_text()


# --- pruning old logs in a shared directory --------------------------------

def test_pruning_removes_only_the_runs_own_files(prog, tmp_path, other_user):
    logs = other_user.shared
    other_user.sh(f"cd {logs} && for n in 1111 2222; do echo theirs > $n.log; done")
    theirs = {n: digest(os.path.join(logs, n)) for n in ("1111.log", "2222.log")}
    for n in ("1000", "1001", "1002"):
        with open(os.path.join(logs, n + ".log"), "w") as f:
            f.write("an earlier run\n")
    twice = tmp_path / "twice"
    twice.write_text("two names\n")
    os.link(twice, os.path.join(logs, "1003.log"))
    settings(prog, f"file_dir={logs}\nfile=${{pid}}.log\nmax_num_file=2\n")
    err = run(prog, tmp_path)
    assert refusals(err) == [], err
    names = set(os.listdir(logs))
    assert not {"1000.log", "1001.log"} & names, sorted(names)
    assert {"1002.log", "1003.log", "1111.log", "2222.log"} <= names, sorted(names)
    for n, d in theirs.items():
        assert digest(os.path.join(logs, n)) == d and os.lstat(os.path.join(logs, n)).st_uid == other_user.uid
    assert twice.read_text() == "two names\n" and os.lstat(twice).st_nlink == 2

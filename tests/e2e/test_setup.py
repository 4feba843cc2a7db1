"""The install step of run.sh and test.sh, run alone (ZQ_INSTALL_ONLY=1) on
a machine that seems to have nothing: recorders of dpkg-query, apt-get,
systemctl, update-rc.d, sudo and id stand first on a PATH of a few real
tools, and apt's and dpkg's locks are files of the test. Nothing is
installed or removed for real. The build list is also checked against what
CMake looks for, with the real pkg-config and dpkg."""
import fcntl
import glob
import os
import re
import shutil
import subprocess
import time

import pytest

from dd_e2e import stand_ins

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))

# What the tests start or only the tests use: never what run.sh installs.
SERVERS = {"openssh-server", "nginx-light", "vsftpd", "rsyslog", "stunnel4", "tinyproxy", "dante-server",
           "microsocks", "socat", "tshark"}
TEST_ONLY = SERVERS | {"clang", "libclang-rt-14-dev", "libgtest-dev", "libgmock-dev", "python3-pytest",
                       "libbenchmark-dev"}
BUILD = {"g++", "cmake", "ninja-build", "pkg-config", "libcurl4-openssl-dev", "libmbedtls-dev", "libewf-dev"}
# The real tools the scripts use besides the recorded ones.
TOOLS = ["sh", "dirname", "sed", "flock", "mv", "rm", "chmod", "cat", "grep", "tr", "sort", "stat", "sleep"]

RECORDERS = {
    # Reports as installed only the names listed in the file "installed"
    # (all of them when asked for none); -L lists the file "files/NAME".
    "dpkg-query": """#!/bin/sh
if [ "$1" = -L ]; then cat "$FAKE_DIR/files/$2" 2>/dev/null; exit; fi
n=0
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  n=1
  grep -qx -- "$a" "$FAKE_DIR/installed" 2>/dev/null && echo "install ok installed $a"
done
[ "$n" = 0 ] && [ -e "$FAKE_DIR/installed" ] && sed 's/^/install ok installed /' "$FAKE_DIR/installed"
exit 0
""",
    # Records its arguments and, when installing, the policy file it finds;
    # installs the names and what "deps/NAME" lists; FAKE_APT_RC is the
    # install's status.
    "apt-get": """#!/bin/sh
echo "apt-get $*" >>"$FAKE_DIR/log"
case " $* " in
  *" install "*)
    if [ -e "$ZQ_POLICY_RC_D" ]; then echo "policy: $(cat "$ZQ_POLICY_RC_D" | tr '\\n' ' ')"; else echo "policy: none"; fi >>"$FAKE_DIR/log"
    for a in "$@"; do
      case "$a" in -*|*=*|install) continue ;; esac
      echo "$a" >>"$FAKE_DIR/installed"
      cat "$FAKE_DIR/deps/$a" >>"$FAKE_DIR/installed" 2>/dev/null
    done
    exit "${FAKE_APT_RC:-0}" ;;
esac
""",
    "sudo": """#!/bin/sh
echo "sudo $*" >>"$FAKE_DIR/log"
exec "$@"
""",
    "id": """#!/bin/sh
[ "$1" = -u ] && echo "${FAKE_UID:-1000}"
""",
}
# Installed only by the tests that ask for them.
SERVICE_TOOLS = ["systemctl", "deb-systemd-helper", "update-rc.d"]


@pytest.fixture
def fake(tmp_path):
    bin_dir = stand_ins(tmp_path / "bin", RECORDERS)
    for tool in TOOLS:
        os.symlink(shutil.which(tool), bin_dir / tool)
    for d in ("sbin", "locks", "files", "deps"):
        (tmp_path / d).mkdir()
    return tmp_path


def install_step(fake, script, uid=1000, sudo=True, apt_rc=0, wait=True):
    if not sudo:
        os.remove(fake / "bin" / "sudo")
    env = {"PATH": str(fake / "bin"), "FAKE_DIR": str(fake), "FAKE_UID": str(uid), "FAKE_APT_RC": str(apt_rc),
           "ZQ_INSTALL_ONLY": "1", "ZQ_POLICY_RC_D": str(fake / "sbin" / "policy-rc.d"),
           "ZQ_APT_LOCKS": " ".join(str(fake / "locks" / n) for n in ("lock-frontend", "lists-lock"))}
    if not wait:
        err = open(fake / "stderr", "w")
        return subprocess.Popen([os.path.join(ROOT, script)], env=env, stdout=subprocess.DEVNULL, stderr=err,
                                stdin=subprocess.DEVNULL)
    r = subprocess.run([os.path.join(ROOT, script)], env=env, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return r, log_of(fake)


def log_of(fake):
    return (fake / "log").read_text().splitlines() if (fake / "log").exists() else []


def installed(log):
    lines = [l for l in log if l.startswith("apt-get ") and " install " in l]
    assert len(lines) == 1, log
    return {w for w in lines[0].split(" install ", 1)[1].split() if not w.startswith("-")}


def test_run_sh_installs_the_build_only_and_test_sh_adds_the_tests(fake):
    r, log = install_step(fake, "run.sh")
    assert r.returncode == 0, r.stderr
    build = installed(log)
    assert BUILD <= build and not build & TEST_ONLY, build
    # No service to hold back: the machine's policy is left alone.
    assert "policy: none" in log

    os.remove(fake / "log")
    os.remove(fake / "installed")
    r, log = install_step(fake, "test.sh")
    assert r.returncode == 0, r.stderr
    full = installed(log)
    assert build | TEST_ONLY <= full, full - build


def test_installs_wait_for_the_package_lock_through_sudo(fake):
    r, log = install_step(fake, "run.sh")
    assert r.returncode == 0, r.stderr
    assert log[0].startswith("sudo sh ") and "--root" in log[0], log
    calls = [l for l in log if l.startswith("apt-get ")]
    assert [c.split()[3] for c in calls] == ["update", "install"], calls
    for c in calls:
        m = re.match(r"apt-get -o DPkg::Lock::Timeout=(\d+) ", c)
        assert m and 60 <= int(m[1]) <= 7200, c


@pytest.mark.parametrize("apt_rc", [0, 100])
def test_servers_never_start_and_the_policy_is_put_back(fake, apt_rc):
    policy = fake / "sbin" / "policy-rc.d"
    own = "#!/bin/sh\n# the machine's own\nexit 0\n"
    policy.write_text(own)
    r, log = install_step(fake, "test.sh", apt_rc=apt_rc)
    assert (r.returncode == 0) == (apt_rc == 0), r.stderr
    assert any(l.startswith("policy: ") and "exit 101" in l for l in log), log
    assert policy.read_text() == own
    assert sorted(os.listdir(fake / "sbin")) == ["policy-rc.d"]


def test_without_a_policy_file_none_is_left(fake):
    r, _ = install_step(fake, "test.sh")
    assert r.returncode == 0, r.stderr
    assert os.listdir(fake / "sbin") == []


@pytest.mark.parametrize("case,uid,sudo,have", [
    ("root", 0, False, []),
    ("partly", 1000, True, ["g++", "cmake", "libewf-dev"]),
    ("nothing-missing", 1000, True, None),
], ids=lambda v: v if isinstance(v, str) else None)
def test_only_what_is_missing_is_installed(fake, case, uid, sudo, have):
    if have is None:
        # Every package of the build list.
        r, log = install_step(fake, "run.sh")
        have = sorted(installed(log))
        os.remove(fake / "log")
    (fake / "installed").write_text("".join(p + "\n" for p in have))
    r, log = install_step(fake, "run.sh", uid=uid, sudo=sudo)
    assert r.returncode == 0, r.stderr
    if case == "nothing-missing":
        assert log == [] and r.stderr == ""
        return
    got = installed(log)
    assert got and not got & set(have), got
    assert any(l.startswith("sudo ") for l in log) == (uid != 0), log


def test_without_root_or_sudo_it_says_so_and_fails(fake):
    r, log = install_step(fake, "run.sh", sudo=False)
    assert r.returncode != 0
    assert "needs root or sudo" in r.stderr and "g++" in r.stderr, r.stderr
    assert log == []


def service_tool(fake, name):
    (fake / "bin" / name).write_text('#!/bin/sh\necho "%s $*" >>"$FAKE_DIR/log"\n' % name)
    (fake / "bin" / name).chmod(0o755)


def ships(fake, pkg, *paths, deps=()):
    (fake / "files" / pkg).write_text("".join(p + "\n" for p in ("/usr/share/doc/" + pkg,) + paths))
    if deps:
        (fake / "deps" / pkg).write_text("".join(d + "\n" for d in deps))


@pytest.mark.parametrize("unit_tool", ["systemctl", "deb-systemd-helper"])
def test_no_recommends_and_the_servers_it_brought_in_stay_off_at_boot(fake, unit_tool):
    """What the install brought in, a dependency too, is disabled by the
    init system's own tools (offline ones where no systemctl is, as in a
    chroot); a service that was there before is left as it was."""
    for tool in (unit_tool, "update-rc.d"):
        service_tool(fake, tool)
    ships(fake, "openssh-server", "/lib/systemd/system/ssh.service", "/lib/systemd/system/ssh@.service",
          "/etc/init.d/ssh")
    (fake / "installed").write_text("openssh-server\n")
    ships(fake, "nginx-light", "/usr/sbin/nginx", deps=["nginx-common"])
    ships(fake, "nginx-common", "/lib/systemd/system/nginx.service", "/etc/init.d/nginx",
          "/lib/systemd/system/nginx.service.d")
    # A dependency's boot-time job that is no server stays as it came.
    ships(fake, "vsftpd", "/usr/lib/systemd/system/vsftpd.service", "/etc/init.d/vsftpd", deps=["procps"])
    ships(fake, "procps", "/etc/init.d/procps")
    ships(fake, "rsyslog", "/lib/systemd/system/rsyslog.service", "/lib/systemd/system/rsyslog.socket")
    ships(fake, "stunnel4", "/lib/systemd/system/stunnel.target", "/lib/systemd/system/stunnel@.service",
          "/etc/init.d/stunnel4")
    r, log = install_step(fake, "test.sh")
    assert r.returncode == 0, r.stderr
    install = [l for l in log if l.startswith("apt-get ") and " install " in l]
    assert len(install) == 1 and "--no-install-recommends" in install[0].split(), log
    off = {l for l in log if l.startswith(tuple(SERVICE_TOOLS))}
    unit = "systemctl disable --quiet" if unit_tool == "systemctl" else "deb-systemd-helper disable"
    want = {f"{unit} {u}" for u in ("nginx.service", "vsftpd.service", "rsyslog.service", "rsyslog.socket",
                                     "stunnel.target")}
    want |= {f"update-rc.d {s} disable" for s in ("nginx", "vsftpd", "stunnel4")}
    assert off == want, off ^ want
    # After the install, which the policy kept from starting anything.
    first = min(i for i, l in enumerate(log) if l in off)
    assert first > log.index(install[0]), log
    for name in ("nginx", "vsftpd", "rsyslog"):
        assert f"set-up: {name}.service left disabled at boot" in r.stderr, r.stderr


def test_run_sh_leaves_services_of_the_build_list_alone_when_it_brings_none(fake):
    for tool in SERVICE_TOOLS:
        service_tool(fake, tool)
    r, log = install_step(fake, "run.sh")
    assert r.returncode == 0, r.stderr
    assert "ca-certificates" in installed(log), log
    assert not [l for l in log if l.startswith(tuple(SERVICE_TOOLS))], log


@pytest.mark.parametrize("lock", ["lock-frontend", "lists-lock"])
@pytest.mark.parametrize("kind", ["flock", "fcntl"])
def test_a_held_apt_lock_is_waited_for_and_said_once(fake, lock, kind):
    """apt and dpkg take fcntl locks, another set-up flock: the run waits
    for either before apt-get, and one line says what it waits for."""
    path = fake / "locks" / lock
    held = open(path, "w")
    (fcntl.flock if kind == "flock" else fcntl.lockf)(held, fcntl.LOCK_EX)
    p = install_step(fake, "run.sh", wait=False)
    try:
        deadline = time.monotonic() + 60
        while "waiting" not in (fake / "stderr").read_text() and time.monotonic() < deadline:
            assert p.poll() is None, (fake / "stderr").read_text()
            time.sleep(0.1)
        # Held past the first line: apt was not called meanwhile.
        time.sleep(1.5)
        assert not [l for l in log_of(fake) if l.startswith("apt-get")], log_of(fake)
    finally:
        held.close()
        rc = p.wait(timeout=60)
    err = (fake / "stderr").read_text()
    assert rc == 0, err
    waits = [l for l in err.splitlines() if "waiting" in l]
    assert waits == [f"set-up: waiting up to 20 minutes for another apt or dpkg run to end ({path} is held)"], err
    calls = [l.split()[3] for l in log_of(fake) if l.startswith("apt-get ")]
    assert calls == ["update", "install"], log_of(fake)


def deps_list(name):
    with open(os.path.join(ROOT, "scripts", "deps.sh")) as f:
        return re.search(r'^%s="([^"]*)"' % name, f.read(), re.M)[1].split()


def test_each_service_the_lists_bring_here_is_a_server_left_off():
    """With the real dpkg: every package of the lists (or nginx-light's
    nginx-common) that ships a service on this machine is one the set-up
    disables when it installs it; the build list brings none."""
    servers = set(deps_list("ZQ_SERVER_PACKAGES"))
    shipping = set()
    for p in deps_list("ZQ_DEPS_BUILD") + deps_list("ZQ_DEPS_TEST") + ["nginx-common"]:
        r = subprocess.run(["dpkg-query", "-L", p], capture_output=True, text=True, timeout=60)
        if re.search(r"^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket)$|^/etc/init\.d/.", r.stdout, re.M):
            shipping.add(p)
    if not shipping:
        pytest.skip("none of the listed servers is installed here")
    assert shipping <= servers, shipping - servers
    assert not shipping & set(deps_list("ZQ_DEPS_BUILD")), shipping


def cmake_needs():
    """The pkg-config modules and libraries that src/lib's CMakeLists requires."""
    with open(os.path.join(ROOT, "src", "lib", "CMakeLists.txt")) as f:
        text = f.read()
    modules, libs = [], []
    for m in re.finditer(r"pkg_check_modules\(\w+ REQUIRED (?:IMPORTED_TARGET )?([^)]*)\)", text):
        modules += m[1].split()
    for m in re.finditer(r"find_library\(\w+ (\w+) REQUIRED\)", text):
        libs.append(m[1])
    return modules, libs


def owner(path):
    r = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split(":", 1)[0]


def test_build_list_holds_what_cmake_looks_for(fake):
    r, log = install_step(fake, "run.sh")
    build = installed(log)
    modules, libs = cmake_needs()
    assert "libcurl" in modules and "mbedtls" in libs, (modules, libs)
    for mod in modules:
        pc = subprocess.run(["pkg-config", "--path", mod], capture_output=True, text=True, timeout=60)
        assert pc.returncode == 0, mod
        assert owner(pc.stdout.strip()) in build, mod
    for lib in libs:
        found = glob.glob("/usr/lib/*/lib%s.so" % lib) + glob.glob("/usr/lib/lib%s.so" % lib)
        assert found, lib
        assert owner(found[0]) in build, lib

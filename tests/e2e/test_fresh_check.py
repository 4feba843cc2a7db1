"""scripts/check_fresh_debian.sh without a Debian root: stand-ins for id,
debootstrap, mount and chroot stand first on PATH. The chroot stand-in plays
each step (the user's ./run.sh -v, the root's ./run.sh -v, ./test.sh) with
the status and the output the test gives it, so that the script's own exit
status and its report are checked. Nothing is mounted, installed or run in a
root."""
import os
import subprocess

import pytest

from dd_e2e import stand_ins

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.abspath(os.path.join(HERE, "..", "..", "scripts", "check_fresh_debian.sh"))

MISSING = "set-up: these Debian 12 packages are missing: g++ cmake"

STANDINS = {
    "id": """#!/bin/sh
[ "$1" = -u ] && echo 0
""",
    "debootstrap": """#!/bin/sh
echo "debootstrap $*" >>"$FAKE_DIR/log"
mkdir -p "$3/etc" "$3/root" "$3/home"
exit "${FAKE_DEBOOTSTRAP_RC:-0}"
""",
    "mount": """#!/bin/sh
echo "mount $*" >>"$FAKE_DIR/log"
""",
    "umount": """#!/bin/sh
echo "umount $*" >>"$FAKE_DIR/log"
""",
    # FAKE_<STEP>_RC is the step's status; the root's ./run.sh -v makes the
    # start link FAKE_ENABLE in rcS.d, as procps' install does.
    "chroot": """#!/bin/sh
case "$1" in --userspec=*) shift ;; esac
root=$1
shift
echo "chroot $*" >>"$FAKE_DIR/log"
case "$*" in
  *dpkg-query*) exit 0 ;;
  *"/home/zqfresh/zqdd && ./run.sh -v"*) printf '%s\\n' "$FAKE_USER_OUT"; exit "$FAKE_USER_RC" ;;
  *" ./run.sh -v")
    if [ -n "${FAKE_ENABLE:-}" ]; then mkdir -p "$root/etc/rcS.d" && : >"$root/etc/rcS.d/$FAKE_ENABLE"; fi
    exit "$FAKE_RUN_RC" ;;
  *" ./test.sh"*) echo "exit status: $FAKE_TEST_RC"; exit "$FAKE_TEST_RC" ;;
esac
exit 0
""",
}


@pytest.fixture
def fake(tmp_path):
    stand_ins(tmp_path / "bin", STANDINS)
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "README.md").write_text("a project\n")
    return tmp_path


def check(fake, debootstrap=0, user=1, user_out=MISSING, run=0, test=0, enable=""):
    env = dict(os.environ, PATH=f"{fake / 'bin'}:{os.environ['PATH']}", FAKE_DIR=str(fake),
               ZQ_FRESH_LOGS=str(fake / "logs"), FAKE_DEBOOTSTRAP_RC=str(debootstrap), FAKE_USER_RC=str(user),
               FAKE_USER_OUT=user_out, FAKE_RUN_RC=str(run), FAKE_TEST_RC=str(test), FAKE_ENABLE=enable)
    r = subprocess.run(["sh", SCRIPT, str(fake / "tree")], env=env, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    log = (fake / "log").read_text() if (fake / "log").exists() else ""
    return r, log


@pytest.mark.parametrize("steps, status", [
    ({}, 0),
    ({"test": 8}, 8),
    ({"run": 2, "test": 8}, 2),
    ({"user": 0, "user_out": "", "test": 8}, 1),
    ({"user": 3, "user_out": "set-up: something else"}, 3),
    ({"debootstrap": 4, "test": 8}, 4),
], ids=["all-pass", "tests-fail", "first-of-two", "user-run-ends-0", "user-run-names-nothing", "debootstrap"])
def test_status_is_the_first_failed_steps(fake, steps, status):
    r, log = check(fake, **steps)
    assert r.returncode == status, r.stdout + r.stderr
    if status == 0:
        assert "check: every step passed" in r.stdout, r.stdout
        assert "step failed" not in r.stdout, r.stdout
    else:
        assert "check: step failed:" in r.stdout, r.stdout
    if "debootstrap" in steps:
        # No step runs on a root that was not made.
        assert "./test.sh" not in log and "./run.sh" not in log, log
    else:
        # A failed step keeps none of the later ones from running.
        assert "./test.sh" in log, log
    # The work folder goes, whatever failed; the logs stay.
    root = r.stdout.split("check: root ", 1)[1].split(",", 1)[0]
    assert not os.path.exists(os.path.dirname(root)), root
    assert os.path.isdir(fake / "logs")


def test_newly_enabled_at_boot_reads_rcS_d(fake):
    r, _ = check(fake, enable="S01procps")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = [l for l in r.stdout.splitlines() if l.startswith("newly enabled at boot:")]
    # The user's run is not one of the steps that report it; the root's
    # ./run.sh -v made the link, ./test.sh made none.
    assert lines == ["newly enabled at boot: rcS.d/S01procps ", "newly enabled at boot: none"], r.stdout

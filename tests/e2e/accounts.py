"""A second local account for the tests that play another user: files it
plants in a shared sticky directory (as /tmp is) must come out of a run
byte-identical. Import the fixture into a test module with
`from accounts import other_user, as_user  # noqa: F401`."""
import os
import random
import shutil
import subprocess
import tempfile
import time

import pytest


class Other:
    """name, uid, gid of the account, and `shared`, a 1777 directory under
    /tmp that both accounts can write."""

    def __init__(self, name, shared):
        self.name = name
        self.shared = shared
        self.uid = int(subprocess.run(["id", "-u", name], capture_output=True, timeout=10,
                                      check=True).stdout)
        self.gid = int(subprocess.run(["id", "-g", name], capture_output=True, timeout=10,
                                      check=True).stdout)

    def sh(self, script, check=True):
        """Runs a shell script as the other account (bounded)."""
        return as_user(self.name, script, check=check)


def as_user(name, script, check=True):
    r = subprocess.run(["runuser", "-u", name, "--", "sh", "-c", script], capture_output=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    if check:
        assert r.returncode == 0, r.stderr
    return r


@pytest.fixture
def other_user():
    """A second account made for the test, with a shared sticky directory;
    skipped where accounts cannot be made."""
    if os.geteuid() != 0 or not shutil.which("useradd") or not shutil.which("runuser"):
        pytest.skip("needs root with useradd and runuser")
    name = "zqo%06d" % random.randrange(10 ** 6)
    r = accounts_tool(["useradd", "-M", "-U", "-s", "/bin/sh", name])
    if r.returncode != 0:
        pytest.skip("useradd not permitted: " + r.stderr.decode(errors="replace"))
    shared = tempfile.mkdtemp(prefix="zq-shared-", dir="/tmp")
    os.chmod(shared, 0o1777)
    try:
        yield Other(name, shared)
    finally:
        shutil.rmtree(shared, ignore_errors=True)
        accounts_tool(["userdel", name])


def accounts_tool(cmd):
    """Runs useradd or userdel. Tests beside this one make and remove their
    own accounts: while another holds the account files' lock, the tool
    gives up after its own wait, and is run again (bounded)."""
    deadline = time.monotonic() + 120
    while True:
        r = subprocess.run(cmd, capture_output=True, timeout=60)
        if r.returncode == 0 or b"lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(0.5)

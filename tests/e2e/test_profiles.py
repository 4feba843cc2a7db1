"""Session names (///session/path) of the client configuration: the command
opens the session's device, finds the configuration directory the way the
user sets it, and does not take a file someone else could have planted."""
import hashlib
import os
import subprocess

import pytest

from dd_e2e import ZQDD, make, read, zq

M = 1024 * 1024


def client_file(directory, text="[conf]\nread_timeout=20\n[session/localhost]\nprot=loc\n"):
    path = os.path.join(directory, "zq_client.ini")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


@pytest.fixture
def env_dir(tmp_path):
    d = tmp_path / "conf"
    d.mkdir()
    client_file(str(d))
    return d


def test_localhost_session_reads_a_plain_path(tmp_path, env_dir):
    src = tmp_path / "in.bin"
    want = make(src, M + 512)
    out = tmp_path / "out.bin"
    r = zq(f"if=///localhost{src}", f"of={out}", "bs=64k", env={"ZQ_ENV_CONF_DIR": str(env_dir)})
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256(read(out)).hexdigest() == hashlib.sha256(want).hexdigest()


def test_working_directory_file_is_used_only_when_private(tmp_path):
    src = tmp_path / "in.bin"
    make(src, 4096)
    cwd = tmp_path / "work"
    cwd.mkdir()
    path = client_file(str(cwd))
    args = [ZQDD, f"if=///localhost{src}", f"of={tmp_path / 'out.bin'}", "bs=4k"]
    env = {k: v for k, v in os.environ.items() if k != "ZQ_ENV_CONF_DIR"}

    def run():
        return subprocess.run(args, capture_output=True, cwd=cwd, timeout=120, env=env,
                              stdin=subprocess.DEVNULL)

    assert run().returncode == 0
    os.chmod(path, 0o620)
    r = run()
    assert r.returncode != 0
    assert b"conf_load [] failed" in r.stderr


def test_missing_configuration_and_unknown_session(tmp_path, env_dir):
    out = tmp_path / "out.bin"
    r = zq("if=///nosuch/x", f"of={out}", env={"ZQ_ENV_CONF_DIR": str(env_dir)})
    assert r.returncode != 0
    assert b"'nosuch' does not exist" in r.stderr
    r = zq("if=///localhost/x", f"of={out}", env={"ZQ_ENV_CONF_DIR": str(tmp_path / "none")})
    assert r.returncode != 0
    assert b"conf_load [] failed" in r.stderr

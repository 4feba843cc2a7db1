"""Runs a command against an /etc/hosts of the test's own without touching
the machine's: `unshare -m` gives the command a private mount namespace in
which a temporary file is bound over /etc/hosts. Needs root (or user
namespaces); `available()` tells the tests when to skip."""
import os
import socket
import subprocess

# In the namespace: keep the mounts from propagating back, bind the file,
# run the rest of the arguments.
_ENTER = 'mount --make-rprivate / && mount --bind "$0" /etc/hosts && exec "$@"'
PY = "/usr/bin/python3"


def wrap(hosts_file, argv):
    return ["unshare", "-m", "sh", "-c", _ENTER, str(hosts_file), *map(str, argv)]


def available(tmp_path):
    f = tmp_path / "probe_hosts"
    f.write_text("127.0.0.1 zq-probe.test\n")
    try:
        r = subprocess.run(wrap(f, ["getent", "hosts", "zq-probe.test"]), capture_output=True, timeout=60)
    except OSError:
        return False
    return r.returncode == 0


def addresses(hosts_file, name):
    """The addresses of name in the namespace, in the resolver's order (python's getaddrinfo)."""
    code = ("import socket,sys\n"
            "print(' '.join(a[4][0] for a in socket.getaddrinfo(sys.argv[1], 1, type=socket.SOCK_STREAM)))")
    r = subprocess.run(wrap(hosts_file, [PY, "-c", code, name]), capture_output=True, text=True, timeout=60,
                       check=True)
    return r.stdout.split()


class RefusedOnV6:
    """[::1]:port bound but not listening: a connect there is refused,
    whatever else runs on the machine."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.sock.bind(("::1", port))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

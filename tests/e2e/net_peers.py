"""Real servers for the URL tests, each on a free 127.0.0.1 port with its own
configuration in a temporary directory: nginx (HTTP and HTTPS, with an
access log that shows the byte ranges asked for), vsftpd (FTP and implicit
FTPS), sshd (SCP and SFTP), python's http.server (ignores Range) and the
proxies tinyproxy (HTTP), danted (SOCKS4 and SOCKS5) and microsocks (SOCKS5
with a password). Every server is started and stopped by the test run."""
import os
import socket
import subprocess
import time

PY = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, seconds=60):
    """Waits (bounded) until something accepts on the port: a loaded machine
    may take seconds to start a server."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not start on port %d" % (what, port))


def run(*cmd, **kw):
    subprocess.run(list(cmd), check=True, capture_output=True, timeout=60, **kw)


class Peers:
    def __init__(self, root):
        self.root = root
        self.procs = []

    def start(self, cmd, ports, what, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.root, what + ".err"), "wb"),
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        for port in ports:
            wait_port(port, p, what)
        return p

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
        self.procs = []


def make_ca(d, name):
    """A test CA and a server certificate for 127.0.0.1 and localhost signed
    by it; returns (ca.pem, cert.pem, key.pem)."""
    ca_key, ca = os.path.join(d, name + "_ca.key"), os.path.join(d, name + "_ca.pem")
    key, csr, cert = (os.path.join(d, name + x) for x in ("_srv.key", "_srv.csr", "_srv.pem"))
    ext = os.path.join(d, name + "_ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=zq test CA " + name)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return ca, cert, key


def nginx(peers, www, cert, key, htpasswd=None):
    """HTTP and HTTPS on two ports; returns (http_port, https_port, access_log)."""
    d = os.path.join(peers.root, "nginx")
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    hp, sp = free_port(), free_port()
    log = os.path.join(d, "access.log")
    auth = ""
    if htpasswd:
        auth = 'location /private/ { auth_basic "zq"; auth_basic_user_file %s; }' % htpasswd
    conf = os.path.join(d, "nginx.conf")
    tmp = os.path.join(d, "tmp")
    with open(conf, "w") as f:
        f.write("""daemon off; master_process off; worker_processes 1;
pid %(d)s/nginx.pid; error_log %(d)s/error.log;
events { worker_connections 64; }
http {
  log_format rng '$request_method $uri $status args=[$args] range=[$http_range] sent=$body_bytes_sent host=[$host] cookie=[$http_cookie]';
  access_log %(log)s rng;
  client_body_temp_path %(tmp)s; proxy_temp_path %(tmp)s; fastcgi_temp_path %(tmp)s;
  uwsgi_temp_path %(tmp)s; scgi_temp_path %(tmp)s;
  keepalive_requests 100000;
  server { listen 127.0.0.1:%(hp)d; root %(www)s; %(auth)s
           location = /moved { return 302 https://127.0.0.1:%(sp)d/odd.bin; }
           location = /moved_ftp { return 302 ftp://127.0.0.1:1/odd.bin; } }
  server { listen 127.0.0.1:%(sp)d ssl; root %(www)s; ssl_certificate %(cert)s; ssl_certificate_key %(key)s;
           location = /to_http { return 302 http://127.0.0.1:%(hp)d/odd.bin; } %(auth)s }
}
""" % dict(d=d, log=log, tmp=tmp, hp=hp, sp=sp, www=www, cert=cert, key=key, auth=auth))
    peers.start(["nginx", "-p", d, "-e", os.path.join(d, "error.log"), "-c", conf], [hp, sp], "nginx")
    return hp, sp, log


def vsftpd(peers, www, cert=None, key=None):
    """Anonymous read-only FTP over www (implicit FTPS with a certificate);
    returns the port."""
    name = "vsftpd_tls" if cert else "vsftpd"
    d = os.path.join(peers.root, name)
    empty = os.path.join(d, "empty")
    os.makedirs(empty, exist_ok=True)
    os.chmod(empty, 0o755)
    port, p0 = free_port(), free_port()
    conf = os.path.join(d, "vsftpd.conf")
    tls = ""
    if cert:
        tls = ("ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
               "force_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nrsa_cert_file=%s\nrsa_private_key_file=%s\n"
               % (cert, key))
    with open(conf, "w") as f:
        f.write("""listen=YES
listen_address=127.0.0.1
listen_port=%d
background=NO
anonymous_enable=YES
no_anon_password=NO
anon_root=%s
ftp_username=ftp
local_enable=NO
write_enable=NO
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=%d
pasv_max_port=%d
seccomp_sandbox=NO
secure_chroot_dir=%s
xferlog_enable=NO
vsftpd_log_file=%s/vsftpd.log
%s""" % (port, www, p0, p0, empty, d, tls))
    peers.start(["vsftpd", conf], [port], name)
    return port


def sshd(peers, home, path_dir):
    """sshd with its own host key; the user key and known_hosts go into
    home/.ssh. Returns the port."""
    d = os.path.join(peers.root, "sshd")
    os.makedirs(d, exist_ok=True)
    os.makedirs("/run/sshd", exist_ok=True)  # the privilege-separation directory sshd insists on
    hk = os.path.join(d, "host_key")
    run("ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", hk)
    ssh = os.path.join(home, ".ssh")
    os.makedirs(ssh, exist_ok=True)
    uk = os.path.join(ssh, "id_rsa")
    run("ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", uk)
    auth = os.path.join(d, "authorized_keys")
    with open(uk + ".pub") as src, open(auth, "w") as dst:
        dst.write(src.read())
    port = free_port()
    conf = os.path.join(d, "sshd_config")
    with open(conf, "w") as f:
        f.write("""Port %d
ListenAddress 127.0.0.1
HostKey %s
PidFile %s/sshd.pid
AuthorizedKeysFile %s
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
StrictModes no
PubkeyAcceptedAlgorithms +ssh-rsa
Subsystem sftp internal-sftp
""" % (port, hk, d, auth))
    peers.start(["/usr/sbin/sshd", "-D", "-e", "-f", conf], [port], "sshd")
    with open(hk + ".pub") as f:
        kt, kb = f.read().split()[:2]
    with open(os.path.join(ssh, "known_hosts"), "w") as f:
        f.write("[127.0.0.1]:%d %s %s\n" % (port, kt, kb))
    return port


def http_server(peers, www):
    """python's http.server, which ignores Range; returns the port."""
    port = free_port()
    peers.start([PY, "-m", "http.server", "--bind", "127.0.0.1", "--directory", www, str(port)], [port],
                "http_server")
    return port


def tinyproxy(peers, name="tinyproxy", user=None, pwd=None):
    """An HTTP proxy (plain requests and CONNECT to any port), with Basic
    credentials when given; returns (port, log) where the log lists every
    request it handled."""
    d = os.path.join(peers.root, name)
    os.makedirs(d, exist_ok=True)
    port = free_port()
    log = os.path.join(d, "tinyproxy.log")
    conf = os.path.join(d, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write('Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Info\n'
                'LogFile "%s"\n' % (port, log))
        if user:
            f.write("BasicAuth %s %s\n" % (user, pwd))
    peers.start(["tinyproxy", "-d", "-c", conf], [port], name)
    return port, log


def danted(peers, name="danted"):
    """A SOCKS4 and SOCKS5 proxy without authentication; returns (port, log)
    where the log has a line for every connection it passed on."""
    d = os.path.join(peers.root, name)
    os.makedirs(d, exist_ok=True)
    port = free_port()
    log = os.path.join(d, "danted.log")
    conf = os.path.join(d, "danted.conf")
    with open(conf, "w") as f:
        f.write("""logoutput: %s
internal: 127.0.0.1 port = %d
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }
""" % (log, port))
    peers.start(["danted", "-f", conf], [port], name)
    return port, log


def microsocks(peers, name="microsocks", user=None, pwd=None):
    """A SOCKS5 proxy, with user and password when given; returns (port, log)
    where the log has a "connected to" line for every connection."""
    port = free_port()
    cmd = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
    if user:
        cmd += ["-u", user, "-P", pwd]
    peers.start(cmd, [port], name)
    return port, os.path.join(peers.root, name + ".err")

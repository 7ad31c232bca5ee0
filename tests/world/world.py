"""A world in a box for discovery tests: a private network and mount namespace whose loopback
holds a DNS server (dnsmasq) for the test domains, an HTTPS (and plain HTTP) server for autoconfig
files, real mail servers (exim) on 25, 465 and 587, and a name server that never answers for the
slow domain. Its own resolv.conf and hosts are bind-mounted over the system's.

Enter() re-runs the calling script inside `unshare -n -m` (root only) and returns there; World
builds the servers in a temporary folder and stops them by process group.
"""

import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

HTTP_IP = "127.0.0.2"    # autoconfig files over HTTPS (443) and HTTP (80)
MAIL_IP = "127.0.1.1"    # exim for the good servers: 25, 465 (TLS from the first byte), 587
EVIL_IP = "127.0.1.2"    # exim for hosts outside the address's domain: must never see AUTH
DEAD_IP = "127.0.1.9"    # nothing listens
SLOW_DNS_IP = "127.0.0.54"

PASSWORD = "Wonder-pw7"


def enter():
    """Re-runs this script inside a fresh network and mount namespace; exits with its code."""
    if os.environ.get("WORLD_INNER") == "1":
        return
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("dnsmasq") \
            or not os.access("/usr/sbin/exim4", os.X_OK):
        print("SKIP: needs root, unshare, dnsmasq and exim4")
        sys.exit(SKIP)
    env = dict(os.environ, WORLD_INNER="1")
    rc = subprocess.call(["unshare", "-n", "-m", "--propagation", "private", sys.executable]
                         + sys.argv, env=env)
    sys.exit(rc)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def autoconfig_xml(host, port, socket_type, username="%EMAILADDRESS%"):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1">
  <emailProvider id="provider">
    <domain>example</domain>
    <incomingServer type="imap">
      <hostname>imap.{host}</hostname><port>993</port><socketType>SSL</socketType>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>{host}</hostname>
      <port>{port}</port>
      <socketType>{socket_type}</socketType>
      <authentication>password-cleartext</authentication>
      <username>{username}</username>
    </outgoingServer>
  </emailProvider>
</clientConfig>
"""


class World:
    """dns: dnsmasq options (--srv-host=..., --mx-host=..., --host-record=...);
    files: {(scheme, host, path): xml}; names: every host name the certificates hold."""

    def __init__(self, dns, files, names, slow_domains=()):
        self.dir = tempfile.mkdtemp(prefix="smtptest-world-")
        os.chmod(self.dir, 0o755)
        self.procs = []
        self.requests = []
        self.files = files
        try:
            run(["ip", "link", "set", "lo", "up"])
            self._certs(names)
            self._resolver(dns, slow_domains)
            self._http()
            self.good_log = self._exim("good", MAIL_IP)
            self.evil_log = self._exim("evil", EVIL_IP)
        except BaseException:
            self.close()
            raise

    # --- pieces -------------------------------------------------------------------------------

    def _certs(self, names):
        d = self.dir
        self.ca = f"{d}/ca.pem"
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=World Test Authority", "-keyout", f"{d}/ca.key", "-out", self.ca,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=world",
             "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr"])
        with open(f"{d}/ext.cnf", "w") as f:
            f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n"
                    "extendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", self.ca,
             "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
             f"{d}/ext.cnf", "-out", f"{d}/server.pem"])
        for name in ("server.pem", "server.key", "ca.pem"):
            os.chmod(f"{d}/{name}", 0o644)

    def _resolver(self, dns, slow_domains):
        d = self.dir
        args = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--no-poll", "--listen-address=127.0.0.1", "--bind-interfaces",
                "--port=53", "--user=root", "--local=/test/", f"--pid-file={d}/dnsmasq.pid",
                f"--log-facility={d}/dnsmasq.log"]
        args += [f"--server=/{s}/{SLOW_DNS_IP}" for s in slow_domains]
        self._start(args + list(dns), "dnsmasq")
        if slow_domains:
            # A name server that takes the questions and never answers.
            sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sink.bind((SLOW_DNS_IP, 53))
            self.sink = sink
        with open(f"{d}/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:2\n")
        with open(f"{d}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        run(["mount", "--bind", f"{d}/resolv.conf", "/etc/resolv.conf"])
        run(["mount", "--bind", f"{d}/hosts", "/etc/hosts"])
        self._await(("127.0.0.1", 53), "dnsmasq", udp=True)

    def _http(self):
        world = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
                host = (self.headers.get("Host") or "").split(":")[0]
                path = self.path.split("?")[0]
                world.requests.append((scheme, host, self.path))
                body = world.files.get((scheme, host, path))
                if body is None:
                    self.send_error(404)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{self.dir}/server.pem", f"{self.dir}/server.key")
        self.https = http.server.ThreadingHTTPServer((HTTP_IP, 443), Handler)
        self.https.socket = ctx.wrap_socket(self.https.socket, server_side=True)
        self.http = http.server.ThreadingHTTPServer((HTTP_IP, 80), Handler)
        for server in (self.https, self.http):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def _exim(self, name, ip):
        import pwd
        folder = f"{self.dir}/exim-{name}"
        exim = pwd.getpwnam("Debian-exim")
        for sub in ("spool", "log"):
            os.makedirs(f"{folder}/{sub}")
            os.chown(f"{folder}/{sub}", exim.pw_uid, exim.pw_gid)
        os.chmod(folder, 0o755)
        conf = f"{folder}/exim.conf"
        # Any login "tester" or "tester@DOMAIN" with the one password.
        condition = ("${if and {{match{$auth2}{\\N^tester(@[a-z0-9.]+)?$\\N}}"
                     "{eq{$auth3}{" + PASSWORD + "}}}}")
        with open(conf, "w") as f:
            f.write(f"""primary_hostname = {name}.world.test
spool_directory = {folder}/spool
log_file_path = {folder}/log/%slog
local_interfaces = {ip}
daemon_smtp_ports = 25 : 465 : 587
tls_on_connect_ports = 465
tls_advertise_hosts = *
tls_certificate = {self.dir}/server.pem
tls_privatekey = {self.dir}/server.key
auth_advertise_hosts = ${{if eq{{$tls_in_cipher}}{{}}{{}}{{*}}}}
acl_smtp_auth = acl_auth
acl_smtp_rcpt = acl_rcpt
keep_environment =
begin acl
acl_auth:
  warn logwrite = AUTH command from $sender_host_address on port $received_port
  accept
acl_rcpt:
  accept
begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = {condition}
  server_set_id = $auth2
""")
        self._start(["/usr/sbin/exim4", "-C", conf, "-bdf"], f"exim-{name}")
        for port in (25, 465, 587):
            self._await((ip, port), f"exim {name}")
        return f"{folder}/log/mainlog"

    def _start(self, args, name):
        out = open(f"{self.dir}/{name}.out", "wb")
        p = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(p)
        return p

    def _await(self, addr, what, udp=False):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError(f"{what} ended early: {p.args}")
            if udp:
                out = subprocess.run(["ss", "-Hlnu", f"src {addr[0]}:{addr[1]}"],
                                     capture_output=True, text=True).stdout
                if out.strip():
                    return
            else:
                try:
                    socket.create_connection(addr, timeout=0.5).close()
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError(f"{what} did not start on {addr}")

    def log(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for server in (getattr(self, "https", None), getattr(self, "http", None)):
            if server:
                server.shutdown()
                server.server_close()
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

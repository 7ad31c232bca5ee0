#!/usr/bin/env python3
"""The settings diagnosis of one loopback host against the same probes made one after another
with swaks, as a user checks a server today.

Run by hand as root (not part of the tests):  bench/diagnose_vs_swaks.py [--reps N] [--cli PATH]

The host 127.0.0.1 listens on the four usual ports, which must be free:
  25, 587  exim, STARTTLS, AUTH after it: PLAIN, LOGIN, CRAM-MD5, NTLM
  465      the same exim, TLS from the first byte
  2525     aiosmtpd (tests/support/smtp_server.py), STARTTLS, AUTH after it: PLAIN, LOGIN,
           CRAM-MD5, CRAM-SHA1
Five mechanisms in all; every login is right, so every probe goes the whole way.

Ours: one `smtptest-cli --diagnose --server 127.0.0.1 --user ...` run (all ports, their TLS, the
certificate check and each mechanism on its own connection, at once on one event loop).
swaks: per port one run that looks at EHLO and TLS (--quit-after EHLO), then one run per
mechanism offered there (--quit-after AUTH): 4 + 16 runs, one after another.
Prints the median wall time of each and the ratio.
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PASSWORD = "ivan", "Secret-pw1"
EXIM_PORTS = (25, 465, 587)
AIO_PORT = 2525

EXIM_AUTH = """
plain:
  driver = plaintext
  public_name = PLAIN
  server_prompts = :
  server_condition = ${if and {{eq{$auth2}{ivan}}{eq{$auth3}{Secret-pw1}}}}
  server_set_id = $auth2
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = Username:: : Password::
  server_condition = ${if and {{eq{$auth1}{ivan}}{eq{$auth2}{Secret-pw1}}}}
  server_set_id = $auth1
cram:
  driver = cram_md5
  public_name = CRAM-MD5
  server_secret = ${if eq{$auth1}{ivan}{Secret-pw1}fail}
  server_set_id = $auth1
ntlm:
  driver = spa
  public_name = NTLM
  server_password = ${if eq{$auth1}{ivan}{Secret-pw1}fail}
  server_set_id = $auth1
"""


def free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def wait_for(port, limit=10.0):
    end = time.time() + limit
    while time.time() < end:
        if not free(port):
            return
        time.sleep(0.05)
    sys.exit("nothing listens on port %d" % port)


def make_certs(folder):
    def ssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", folder + "/ca.key", "-out", folder + "/ca.pem", "-days", "30",
        "-subj", "/CN=Bench Authority")
    ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", folder + "/server.key", "-out", folder + "/server.csr", "-subj", "/CN=localhost")
    with open(folder + "/ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    ssl("x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.pem", "-CAkey",
        folder + "/ca.key", "-CAcreateserial", "-out", folder + "/server.pem", "-days", "30",
        "-extfile", folder + "/ext")


def start_exim(folder):
    exim = pwd.getpwnam("Debian-exim")
    for sub in ("spool", "log"):
        os.makedirs(folder + "/" + sub)
        os.chown(folder + "/" + sub, exim.pw_uid, exim.pw_gid)
    for name in ("server.pem", "server.key"):
        shutil.copy(folder + "/" + name, folder + "/exim-" + name)
        os.chown(folder + "/exim-" + name, exim.pw_uid, exim.pw_gid)
    os.chmod(folder, 0o755)
    conf = folder + "/exim.conf"
    with open(conf, "w") as f:
        f.write("primary_hostname = bench.test\n"
                "spool_directory = %s/spool\n"
                "log_file_path = %s/log/%%slog\n"
                "local_interfaces = 127.0.0.1\n"
                "daemon_smtp_ports = 25 : 465 : 587\n"
                "tls_on_connect_ports = 465\n"
                "tls_advertise_hosts = *\n"
                "tls_certificate = %s/exim-server.pem\n"
                "tls_privatekey = %s/exim-server.key\n"
                "auth_advertise_hosts = ${if eq{$tls_in_cipher}{}{}{*}}\n"
                "smtp_accept_max = 100\n"
                "keep_environment =\n"
                "acl_smtp_rcpt = acl_check_rcpt\n"
                "begin acl\nacl_check_rcpt:\n  accept\n"
                "begin authenticators\n%s" % (folder, folder, folder, folder, EXIM_AUTH))
    return subprocess.Popen(["/usr/sbin/exim4", "-C", conf, "-bdf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_aiosmtpd(folder):
    os.makedirs(folder + "/aio")
    return subprocess.Popen(
        ["/usr/bin/python3", ROOT + "/tests/support/smtp_server.py", "--out", folder + "/aio",
         "--port", str(AIO_PORT), "--tls-cert", folder + "/server.pem",
         "--tls-key", folder + "/server.key", "--user", USER, "--password", PASSWORD],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ours(cli, ca):
    env = dict(os.environ, SMTPTEST_PASSWORD=PASSWORD, LC_ALL="C.UTF-8")
    start = time.perf_counter()
    r = subprocess.run([cli, "--diagnose", "--json", "--server", "127.0.0.1", "--user", USER,
                        "--cacert", ca, "--timeout", "10"], env=env, capture_output=True)
    elapsed = time.perf_counter() - start
    report = json.loads(r.stdout)
    logins = [a for p in report["ports"] for a in p["auth"] if a["outcome"] == "logged_in"]
    return elapsed, len(logins), r.returncode


def swaks_runs():
    runs = []
    for port in EXIM_PORTS + (AIO_PORT,):
        tls = ["--tlsc"] if port == 465 else ["-tls"]
        mechs = ["PLAIN", "LOGIN", "CRAM-MD5", "NTLM"] if port != AIO_PORT else \
            ["PLAIN", "LOGIN", "CRAM-MD5", "CRAM-SHA1"]
        base = ["swaks", "--server", "127.0.0.1", "--port", str(port), "--timeout", "10"] + tls
        runs.append(base + ["--quit-after", "EHLO"])
        for m in mechs:
            runs.append(base + ["--auth", m, "--auth-user", USER, "--auth-password", PASSWORD,
                                "--quit-after", "AUTH"])
    return runs


def sequential(runs):
    start = time.perf_counter()
    failed = 0
    for cmd in runs:
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            failed += 1
    return time.perf_counter() - start, failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--cli", default=ROOT + "/build/cli/smtptest-cli")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: exim listens on ports 25, 465 and 587")
    for port in EXIM_PORTS + (AIO_PORT,):
        if not free(port):
            sys.exit("port %d is taken" % port)
    folder = tempfile.mkdtemp(prefix="diagnose-bench-")
    make_certs(folder)
    exim = start_exim(folder)
    aio = start_aiosmtpd(folder)
    try:
        for port in EXIM_PORTS + (AIO_PORT,):
            wait_for(port)
        runs = swaks_runs()
        mine, theirs = [], []
        for _ in range(args.reps):
            elapsed, logins, code = ours(args.cli, folder + "/ca.pem")
            if logins != 16 or code != 0:
                sys.exit("the diagnosis found %d logins (exit %d), expected 16" % (logins, code))
            mine.append(elapsed)
            elapsed, failed = sequential(runs)
            if failed:
                sys.exit("%d of the swaks runs failed" % failed)
            theirs.append(elapsed)
        a, b = statistics.median(mine), statistics.median(theirs)
        print("one host, 4 ports, 5 mechanisms (16 logins), median of %d runs" % args.reps)
        print("  smtptest-cli --diagnose      %7.3f s" % a)
        print("  swaks, %2d runs in sequence   %7.3f s" % (len(runs), b))
        print("  ratio swaks / diagnosis      %7.1f x" % (b / a))
    finally:
        exim.send_signal(signal.SIGTERM)
        aio.stdin.close()
        exim.wait()
        aio.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Side-by-side runs of our client, curl and Python's smtplib against a local smtp-sink.

Run by hand (not part of the tests):  bench/compare_clients.py [--reps N] [--strace]

Workloads, interleaved in one run so that the machine's load falls on every client alike:
  messages  200 messages of 1 KB on one connection
  dots      one 5 MB text body in which many lines start with "." (ours: in MailMessage, and
            streamed through OnGetData, and read from the file while it is sent)
  attach20  a 20 MB file: our client builds the MIME message, the others send an already built
            message of the same size
  attach200 the same with 200 MB (our client and curl), to show that memory stays flat
Prints per client the median wall time, CPU time (user + system) and peak resident memory, and
the ratios ours/peer. With --strace it also counts our system calls per message line.

smtp-sink comes from Debian's postfix package; when it is not installed the script unpacks the
package into the build folder (postfix itself is never installed: it conflicts with exim4).
"""

import argparse
import base64
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SENDER, RCPT = "bench@example.org", "sink@example.org"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def smtp_sink(build):
    found = shutil.which("smtp-sink") or (os.path.exists("/usr/sbin/smtp-sink") and "/usr/sbin/smtp-sink")
    if found:
        return [found], {}
    unpacked = os.path.join(build, "postfix")
    binary = os.path.join(unpacked, "usr/sbin/smtp-sink")
    if not os.path.exists(binary):
        os.makedirs(unpacked, exist_ok=True)
        run(["apt-get", "download", "postfix"], cwd=unpacked, stdout=subprocess.DEVNULL)
        deb = next(f for f in os.listdir(unpacked) if f.endswith(".deb"))
        run(["dpkg-deb", "-x", os.path.join(unpacked, deb), unpacked])
    return [binary], {"LD_LIBRARY_PATH": os.path.join(unpacked, "usr/lib/postfix")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit=5.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("smtp-sink did not start")


def measure(cmd):
    """Wall seconds, CPU seconds and peak RSS in KB of one run of cmd."""
    # The peak comes from /usr/bin/time: a child forked straight from this (large) process
    # would inherit its resident size as the starting peak.
    def children_cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    cpu_before = children_cpu()
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + cmd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate()
        wall = time.perf_counter() - start
        peak = int(rss.read().split()[-1])
    # time's own share of the CPU is a millisecond at most
    cpu = children_cpu() - cpu_before
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{out.decode()}{err.decode()}")
    return wall, cpu, peak, out.decode()


def header(subject):
    return (f"From: {SENDER}\r\nTo: {RCPT}\r\nSubject: {subject}\r\n"
            "Mime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n\r\n")


def write_text_pair(work, files, name, text):
    """The text alone (our client builds the header) and as a finished message (the others)."""
    files[f"{name}_body"] = os.path.join(work, f"{name}.txt")
    files[f"{name}_msg"] = os.path.join(work, f"{name}.eml")
    with open(files[f"{name}_body"], "w", newline="") as f:
        f.write(text)
    with open(files[f"{name}_msg"], "w", newline="") as f:
        f.write(header(name) + text)


def make_inputs(work, sizes):
    files = {}
    # About 1 KB of text in 16 lines.
    body = "".join(f"line {i:02d} of a short message: the quick brown fox jumps over it\r\n"
                   for i in range(16))
    write_text_pair(work, files, "small", body)

    # 5 MB of 72-character lines, every other one starting with a dot.
    lines = []
    size = 0
    i = 0
    while size < 5 * 1024 * 1024:
        line = (". " if i % 2 == 0 else "") + f"{i:08d} " + "text " * 12
        lines.append(line)
        size += len(line) + 2
        i += 1
    write_text_pair(work, files, "dots", "\r\n".join(lines) + "\r\n")

    for mb in sizes:
        raw = os.path.join(work, f"file{mb}.bin")
        with open(raw, "wb") as f:
            for _ in range(mb):
                f.write(os.urandom(1024 * 1024))
        files[f"raw{mb}"] = raw
        # The same attachment as a finished message, for the clients that do not build MIME.
        msg = MIMEMultipart()
        msg["From"], msg["To"], msg["Subject"] = SENDER, RCPT, "attachment"
        msg.attach(MIMEText("A file is attached."))
        part = MIMEApplication(b"", Name="file.bin")
        part.set_payload(base64.encodebytes(open(raw, "rb").read()).decode().replace("\n", "\r\n"))
        part["Content-Transfer-Encoding"] = "base64"
        msg.attach(part)
        built = os.path.join(work, f"file{mb}.eml")
        with open(built, "wb") as f:
            f.write(msg.as_bytes(policy=msg.policy.clone(linesep="\r\n")))
        files[f"msg{mb}"] = built
    return files


SMTPLIB = """
import smtplib, sys
port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = open(path, "rb").read()
with smtplib.SMTP("127.0.0.1", port) as s:
    for _ in range(count):
        s.sendmail(%r, [%r], data)
""" % (SENDER, RCPT)


def curl_cmd(port, path, count=1):
    url = f"smtp://127.0.0.1:{port}"
    cmd = ["curl", "-sS", "--mail-from", SENDER, "--mail-rcpt", RCPT]
    for _ in range(count):  # one invocation reuses its connection
        cmd += ["-T", path, url]
    return cmd


def workloads(drivers, port, files, sizes):
    w = {
        "messages": {
            "ours": [DRIVER, "messages", str(port), "200", files["small_body"]],
            "curl": curl_cmd(port, files["small_msg"], 200),
            "smtplib": [sys.executable, "-c", SMTPLIB, str(port), "200", files["small_msg"]],
        },
        # Our client once with the text in MailMessage, once streamed through OnGetData.
        "dots": {
            "ours": [DRIVER, "text", str(port), files["dots_body"]],
            "curl": curl_cmd(port, files["dots_msg"]),
            "smtplib": [sys.executable, "-c", SMTPLIB, str(port), "1", files["dots_msg"]],
        },
        "dots-getdata": {
            "ours": [DRIVER, "stream", str(port), files["dots_body"]],
            "curl": curl_cmd(port, files["dots_msg"]),
        },
        # The file read by the client while it sends, as the command line's --body @FILE does.
        "dots-file": {
            "ours": [DRIVER, "file", str(port), files["dots_body"]],
            "curl": curl_cmd(port, files["dots_msg"]),
        },
    }
    for mb in sizes:
        w[f"attach{mb}"] = {
            "ours": [DRIVER, "attach", str(port), files[f"raw{mb}"]],
            "curl": curl_cmd(port, files[f"msg{mb}"]),
        }
        if mb <= 20:
            w[f"attach{mb}"]["smtplib"] = [sys.executable, "-c", SMTPLIB, str(port), "1",
                                          files[f"msg{mb}"]]
    # One entry per build of our client, first in each workload.
    for name, clients in w.items():
        ours = clients.pop("ours")
        peers = dict(clients)
        clients.clear()
        for label, path in drivers.items():
            clients[label] = [path if a is DRIVER else a for a in ours]
        clients.update(peers)
    return w


DRIVER = object()  # stands for our driver binary in the command lines


def strace_per_line(label, driver, port, files):
    print(f"\nsystem calls per message line (strace -c), {label}:")
    for name, args in (("messages", ["messages", str(port), "200", files["small_body"]]),
                       ("dots", ["text", str(port), files["dots_body"]]),
                       ("attach20", ["attach", str(port), files.get("raw20", "")])):
        if not args[-1]:
            continue
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            res = subprocess.run(["strace", "-f", "-c", "-o", out.name, driver] + args,
                                 check=True, capture_output=True, text=True)
            lines = int(re.search(r"lines=(\d+)", res.stdout).group(1))
            calls = {}
            for row in out.read().splitlines():
                cols = row.split()
                if len(cols) >= 5 and cols[-1] != "total" and cols[3].isdigit():
                    calls[cols[-1]] = int(cols[3])
        total = sum(calls.values())
        top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
        print(f"  {name:9s} lines={lines:7d}  calls/line={total / lines:5.2f}  " +
              "  ".join(f"{k}={v / lines:.2f}" for k, v in top))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--reps", type=int, default=5, help="runs per client and workload")
    ap.add_argument("--driver", action="append", default=[], metavar="[LABEL=]PATH",
                    help="a build of our driver, repeatable (default: build it in build-bench)")
    ap.add_argument("--sizes", default="20,200", help="attachment sizes in MB")
    ap.add_argument("--only", help="comma-separated workloads to run")
    ap.add_argument("--strace", action="store_true", help="also count system calls per line")
    args = ap.parse_args()

    build = os.path.join(ROOT, "build-bench")
    drivers = {}
    for d in args.driver:
        label, _, path = d.rpartition("=")
        drivers[label or "ours"] = path
    if not drivers:
        run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DST_BENCH=ON", "-DST_TESTS=OFF"], stdout=subprocess.DEVNULL)
        run(["cmake", "--build", build, "--target", "smtp_driver"], stdout=subprocess.DEVNULL)
        drivers["ours"] = os.path.join(build, "bench", "smtp_driver")
    sink_cmd, sink_env = smtp_sink(build)
    sizes = [int(s) for s in args.sizes.split(",") if s]

    with tempfile.TemporaryDirectory() as work:
        files = make_inputs(work, sizes)
        port = free_port()
        user = ["-u", "nobody"] if os.geteuid() == 0 else []
        sink = subprocess.Popen(sink_cmd + user + [f"127.0.0.1:{port}", "100"],
                                env={**os.environ, **sink_env},
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port)
            w = workloads(drivers, port, files, sizes)
            if args.only:
                w = {k: v for k, v in w.items() if k in args.only.split(",")}
            results = {name: {c: [] for c in clients} for name, clients in w.items()}
            for rep in range(args.reps):
                for name, clients in w.items():
                    # 200 MB runs are long; three of them show the spread well enough.
                    if name.startswith("attach") and int(name[6:]) > 20 and rep >= 3:
                        continue
                    for client, cmd in clients.items():
                        results[name][client].append(measure(cmd)[:3])
            report(results, list(drivers))
            if args.strace:
                for label, path in drivers.items():
                    strace_per_line(label, path, port, files)
        finally:
            sink.terminate()
            sink.wait()


def report(results, ours):
    print(f"{'workload':13s} {'client':8s} {'wall s':>8s} {'cpu s':>8s} {'peak MB':>8s}"
          "   ratios ours/peer (wall, cpu, peak)")
    for name, clients in results.items():
        med = {c: [statistics.median(v[i] for v in runs) for i in range(3)]
               for c, runs in clients.items() if runs}
        for client, (wall, cpu, rss) in med.items():
            ratios = ""
            if client in ours:
                ratios = "  ".join(
                    f"{peer} {wall / p[0]:.2f} {cpu / max(p[1], 1e-3):.2f} {rss / p[2]:.2f}"
                    for peer, p in med.items() if peer not in ours)
            print(f"{name:13s} {client:8s} {wall:8.3f} {cpu:8.3f} {rss / 1024:8.1f}   {ratios}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Discovery benchmark, run by hand as root: inside a world in a box (tests/world/world.py) an
address whose domain answers by SRV, autoconfig file and guesses is discovered and diagnosed by
`smtptest-cli --diagnose --address`, next to the same candidates tried one after another as an
account wizard does (curl for each autoconfig URL, then swaks per candidate up to AUTH).

Then the same behind a slow link: a relay of ours delays each direction by 25 ms (no netem on
these kernels), and the run is set against the round-trip floor of its longest probe chain.

Usage: bench/discover_bench.py build/cli/smtptest-cli [runs]
"""

import asyncio
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "world"))
import world  # noqa: E402

world.enter()

CLI = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
M, H, DEAD = world.MAIL_IP, world.HTTP_IP, world.DEAD_IP
RELAY_IP = "127.0.1.5"
DELAY = 0.025  # each direction


def domain_records(domain, ip):
    return [
        f"--srv-host=_submissions._tcp.{domain},smtp.{domain},465,0,0",
        f"--srv-host=_submission._tcp.{domain},smtp.{domain},587,0,0",
        f"--host-record=autoconfig.{domain},{H}",
        f"--host-record=smtp.{domain},{ip}",
        f"--host-record=mail.{domain},{DEAD}",
        f"--host-record={domain},{ip}",
    ]


DNS = domain_records("fast.test", M) + domain_records("slow.test", RELAY_IP)
FILES = {("https", f"autoconfig.{d}", "/mail/config-v1.1.xml"):
         world.autoconfig_xml(f"smtp.{d}", 587, "STARTTLS") for d in ("fast.test", "slow.test")}
NAMES = [f"{p}{d}" for d in ("fast.test", "slow.test")
         for p in ("smtp.", "mail.", "autoconfig.", "")]


class Relay:
    """Forwards RELAY_IP:25/465/587 to the mail server, holding every chunk DELAY seconds in
    each direction (order kept)."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        self.ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def pipe(reader, writer):
            queue = asyncio.Queue()

            async def later():
                while True:
                    due, data = await queue.get()
                    await asyncio.sleep(max(0, due - self.loop.time()))
                    if data is None:
                        writer.close()
                        return
                    writer.write(data)
                    await writer.drain()

            task = asyncio.ensure_future(later())
            try:
                while data := await reader.read(65536):
                    queue.put_nowait((self.loop.time() + DELAY, data))
            except ConnectionError:
                pass
            queue.put_nowait((self.loop.time() + DELAY, None))
            await task

        def handler(port):
            async def handle(cr, cw):
                try:
                    sr, sw = await asyncio.open_connection(M, port)
                except OSError:
                    cw.close()
                    return
                await asyncio.gather(pipe(cr, sw), pipe(sr, cw), return_exceptions=True)
            return handle

        async def start():
            for port in (25, 465, 587):
                await asyncio.start_server(handler(port), RELAY_IP, port)
            self.ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()


def env():
    return dict(os.environ, SMTPTEST_PASSWORD=world.PASSWORD, LANG="C.UTF-8")


def ours(w, domain):
    start = time.monotonic()
    p = subprocess.run([CLI, "--diagnose", "--address", f"tester@{domain}", "--cacert", w.ca,
                        "--timeout", "10"], capture_output=True, text=True, env=env())
    took = time.monotonic() - start
    if p.returncode != 0:
        print(p.stdout[-3000:], p.stderr[-1000:])
        raise SystemExit("our discovery found nothing")
    return took


def wizard(w, domain):
    """One thing after another, as an account wizard does."""
    start = time.monotonic()
    for url in (f"https://autoconfig.{domain}/mail/config-v1.1.xml?emailaddress=tester%40{domain}",
                f"https://{domain}/.well-known/autoconfig/mail/config-v1.1.xml",
                f"http://autoconfig.{domain}/mail/config-v1.1.xml"):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", w.ca, "--max-time", "10",
                        url])
    candidates = [(f"smtp.{domain}", 465, "--tlsc"), (f"smtp.{domain}", 587, "--tls")]
    for host in (f"smtp.{domain}", f"mail.{domain}", domain):
        for port, tls in ((465, "--tlsc"), (587, "--tls"), (25, "--tls")):
            if (host, port, tls) not in candidates:
                candidates.append((host, port, tls))
    for host, port, tls in candidates:
        subprocess.run(["swaks", "--server", f"{host}:{port}", tls, "--auth", "PLAIN",
                        "--auth-user", f"tester@{domain}", "--auth-password", world.PASSWORD,
                        "--quit-after", "AUTH", "--timeout", "10"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def summary(values):
    return f"median {statistics.median(values) * 1000:.0f} ms (min {min(values) * 1000:.0f}, " \
           f"max {max(values) * 1000:.0f})"


def main():
    w = world.World(DNS, FILES, NAMES)
    Relay()
    try:
        fast = [ours(w, "fast.test") for _ in range(RUNS)]
        seq = [wizard(w, "fast.test") for _ in range(RUNS)]
        print(f"discovery + diagnosis, all at once: {summary(fast)}")
        print(f"the same candidates one after another: {summary(seq)}")
        print(f"speed-up: {statistics.median(seq) / statistics.median(fast):.1f}x")
        slow = [ours(w, "slow.test") for _ in range(RUNS)]
        rtt = 2 * DELAY
        # connect, greeting, EHLO, STARTTLS, handshake, EHLO, AUTH
        floor = 7 * rtt
        print(f"behind a {rtt * 1000:.0f} ms round trip: {summary(slow)}; longest probe chain's "
              f"floor {floor * 1000:.0f} ms, ratio {statistics.median(slow) / floor:.2f}")
    finally:
        w.close()


if __name__ == "__main__":
    main()

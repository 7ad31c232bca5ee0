#!/usr/bin/env python3
"""An HTTP CONNECT proxy for tests that demands NTLM authentication.

Listens on a free loopback port, prints "PORT <n>" on stdout once it accepts connections, and
ends when stdin closes. A CONNECT without credentials gets a 407 naming NTLM (and the schemes of
--offer); "NTLM <negotiate>" gets a 407 with a challenge on the same kept-alive connection; "NTLM
<authenticate>" is checked with python3-ntlm-auth's hash functions (NTLMv1, NTLM2 session or
NTLMv2 response, as the message carries) and, when right, the tunnel to the target opens. Every
request is logged to --log as one line: the scheme of its Proxy-Authorization (or "none") and
the NTLM message type, then "accepted" or "refused" lines for authenticate messages.
"""

import argparse
import asyncio
import base64
import hashlib
import hmac
import os
import struct
import sys

from ntlm_auth import compute_hash
from ntlm_auth.compute_response import ComputeResponse

BODY = b"<html>proxy authentication required</html>"


def utf16(text):
    return text.encode("utf-16-le")


def challenge_message(server_challenge, domain):
    target_name = utf16(domain.upper())
    info = b""
    for av_id, value in ((2, utf16(domain.upper())), (1, utf16("TESTPROXY"))):
        info += struct.pack("<HH", av_id, len(value)) + value
    info += struct.pack("<HH", 0, 0)
    # UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN, TARGET_TYPE_DOMAIN, TARGET_INFO
    flags = 0x1 | 0x4 | 0x200 | 0x8000 | 0x10000 | 0x800000
    header = b"NTLMSSP\0" + struct.pack("<I", 2)
    header += struct.pack("<HHI", len(target_name), len(target_name), 48)
    header += struct.pack("<I", flags) + server_challenge + b"\0" * 8
    header += struct.pack("<HHI", len(info), len(info), 48 + len(target_name))
    return header + target_name + info


def field(message, at):
    length, _, offset = struct.unpack("<HHI", message[at : at + 8])
    return message[offset : offset + length]


def verify(message, server_challenge, args):
    """True when the authenticate message answers the challenge with the configured login."""
    lm = field(message, 12)
    nt = field(message, 20)
    flags = struct.unpack("<I", message[60:64])[0]
    codec = "utf-16-le" if flags & 1 else "latin-1"
    domain = field(message, 28).decode(codec)
    user = field(message, 36).decode(codec)
    if user.lower() != args.user.lower() or domain.lower() != args.domain.lower():
        return False
    if len(nt) == 24:
        if flags & 0x80000 and lm[8:] == b"\0" * 16:
            expected = ComputeResponse._get_NTLM2_response(args.password, server_challenge, lm[:8])[0]
        else:
            expected = ComputeResponse._get_NTLMv1_response(args.password, server_challenge)[0]
        return hmac.compare_digest(nt, expected)
    if len(nt) <= 16:
        return False
    key = compute_hash._ntowfv2(user, args.password, domain)
    proof = hmac.new(key, server_challenge + nt[16:], digestmod=hashlib.md5).digest()
    return hmac.compare_digest(nt[:16], proof)


class Session:
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.server_challenge = None

    async def send_407(self, writer, authenticate, close=False):
        writer.write(
            b"HTTP/1.1 407 Proxy Authentication Required\r\n"
            + b"".join(b"Proxy-Authenticate: " + a.encode() + b"\r\n" for a in authenticate)
            + (b"Connection: close\r\n" if close else b"Proxy-Connection: keep-alive\r\n")
            + b"Content-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(BODY)
            + BODY
        )
        await writer.drain()

    async def run(self, reader, writer):
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                target = lines[0].split(" ")[1] if lines[0].startswith("CONNECT ") else ""
                auth = ""
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "proxy-authorization":
                        auth = value.strip()
                scheme, _, token = auth.partition(" ")
                if scheme.upper() != "NTLM" or not token:
                    self.log(scheme or "none")
                    offers = ["NTLM"] + [s for s in self.args.offer.split(",") if s]
                    await self.send_407(writer, offers)
                    continue
                message = base64.b64decode(token)
                kind = struct.unpack("<I", message[8:12])[0] if len(message) >= 12 else 0
                self.log("NTLM %d" % kind)
                if kind == 1:
                    self.server_challenge = os.urandom(8)
                    challenge = challenge_message(self.server_challenge, self.args.domain)
                    await self.send_407(writer, ["NTLM " + base64.b64encode(challenge).decode()])
                    if self.args.close_after_challenge:
                        return
                    continue
                try:
                    right = kind == 3 and self.server_challenge is not None and verify(
                        message, self.server_challenge, self.args
                    )
                except Exception as e:  # a message that cannot be read is a refusal
                    self.log("unreadable: %r" % e)
                    right = False
                if not right:
                    self.log("refused")
                    await self.send_407(writer, ["NTLM"], close=True)
                    return
                self.log("accepted")
                host, _, port = target.rpartition(":")
                up_reader, up_writer = await asyncio.open_connection(host.strip("[]"), int(port))
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                await writer.drain()
                await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
                return
        finally:
            writer.close()


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--domain", default="")
    p.add_argument("--offer", default="", help="more schemes for the first 407, comma-separated")
    p.add_argument("--close-after-challenge", action="store_true")
    p.add_argument("--log", required=True)
    args = p.parse_args()

    def log(line):
        with open(args.log, "a") as f:
            f.write(line + "\n")

    async def handle(reader, writer):
        await Session(args, log).run(reader, writer)

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())

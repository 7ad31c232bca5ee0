#!/usr/bin/python3
"""A real SMTP server for the integration tests, built on aiosmtpd.

Listens on a free loopback port, prints "PORT <n>" on stdout once it accepts connections, and
stores every message it receives in the output folder as <n>.json (envelope) and <n>.eml (the
exact DATA bytes). Ends when stdin closes, so it never outlives the test that started it.

With --user and --password it offers AUTH (without TLS) and checks the credentials with its own
code: PLAIN as RFC 4616 reads it (an authorisation identity other than the login is refused),
LOGIN, and CRAM-MD5 / CRAM-SHA1 with a fresh challenge. The login that succeeded is stored with
each message.
"""
import argparse
import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import os
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword, auth_mechanism


class Store:
    def __init__(self, folder, user=None, password=None):
        self.folder = folder
        self.count = 0
        self.user = user.encode() if user is not None else None
        self.password = password.encode() if password is not None else None

    def check(self, server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login == self.user
              and data.password == self.password)
        return AuthResult(success=ok, handled=False, auth_data=data)

    async def _decoded(self, server, text):
        try:
            return base64.b64decode(text, validate=True)
        except binascii.Error:
            await server.push("501 5.5.2 Can't decode base64")
            return None

    async def auth_PLAIN(self, server, args):
        if len(args) == 2:
            blob = await self._decoded(server, args[1])
        else:
            blob = await server.challenge_auth("")
            blob = None if blob is MISSING else blob
        if blob is None:
            return AuthResult(success=False, handled=True)
        parts = blob.split(b"\0")
        if len(parts) != 3:
            await server.push("501 5.5.2 Can't split auth value")
            return AuthResult(success=False, handled=True)
        authz, login, password = parts
        # Acting for another identity needs a right nobody has here.
        if authz and authz != login:
            return AuthResult(success=False, handled=False, message="535 5.7.8 Not authorised to act as "
                              + authz.decode("utf-8", "replace"))
        return self.check(server, None, None, "PLAIN", LoginPassword(login, password))

    async def _cram(self, server, digest):
        challenge = ("<%s.%d@testserver>" % (binascii.hexlify(os.urandom(8)).decode(),
                                            os.getpid())).encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)  # already answered
        if b" " not in answer:
            return AuthResult(success=False, handled=False)
        login, response = answer.rsplit(b" ", 1)
        expected = hmac.new(self.password, challenge, digest).hexdigest().encode()
        ok = login == self.user and hmac.compare_digest(response, expected)
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(login, b""))

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        return await self._cram(server, hashlib.md5)

    @auth_mechanism("CRAM-SHA1")
    async def auth_CRAM_SHA1(self, server, args):
        return await self._cram(server, hashlib.sha1)

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            login = session.login_data
            if isinstance(login, LoginPassword):
                login = login.login
            json.dump({"mail_from": envelope.mail_from,
                       "login": login.decode("utf-8") if login else None,
                       "rcpt_tos": envelope.rcpt_tos,
                       "mail_options": envelope.mail_options}, f)
        return "250 Message accepted for delivery"


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    args = ap.parse_args()
    store = Store(args.out, args.user, args.password)
    loop = asyncio.get_running_loop()
    options = {}
    if args.user is not None:
        options = dict(authenticator=store.check, auth_require_tls=False)
    else:
        options = dict(auth_exclude_mechanism=["PLAIN", "LOGIN", "CRAM-MD5", "CRAM-SHA1"])
    server = await loop.create_server(
        lambda: SMTP(store, hostname="testserver", decode_data=False, enable_SMTPUTF8=False,
                     **options),
        "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, flush=True)
    # Stop when the test closes our stdin.
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())

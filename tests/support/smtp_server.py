#!/usr/bin/python3
"""A real SMTP server for the integration tests, built on aiosmtpd.

Listens on a free loopback port, prints "PORT <n>" on stdout once it accepts connections, and
stores every message it receives in the output folder as <n>.json (envelope) and <n>.eml (the
exact DATA bytes). Ends when stdin closes, so it never outlives the test that started it.

With --user and --password it offers AUTH (without TLS) and checks the credentials with its own
code: PLAIN as RFC 4616 reads it (an authorisation identity other than the login is refused),
LOGIN, and CRAM-MD5 / CRAM-SHA1 with a fresh challenge. The login that succeeded is stored with
each message.

With --tls-cert and --tls-key it speaks TLS through Python's ssl module: STARTTLS, and AUTH only
after it; with --implicit as well, TLS from the first byte. The TLS version, whether the session
was resumed, and the server name the client sent are stored with each message. Every login
attempt is appended to auth.log, and so is every AUTH command line as it arrived ("AUTH <args>",
then " [clear]" or " [TLS]"), refused ones included: a credential sent before TLS shows there.

With --smtputf8 it offers SMTPUTF8 (RFC 6531). Every MAIL and RCPT command it takes is appended
to envelope.log ("MAIL <address> <parameters>", "RCPT <address>"), in UTF-8.

--refuse VERB (EHLO, MAIL, DATA or QUIT) answers that verb with a permanent error, and
--refuse-rcpt ADDRESS refuses that recipient: a server for each step that can fail.
"""
import argparse
import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import os
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword, auth_mechanism, syntax


class Store:
    def __init__(self, folder, user=None, password=None, refuse=(), refuse_rcpt=()):
        self.folder = folder
        self.count = 0
        self.refuse = set(refuse)
        self.refuse_rcpt = set(refuse_rcpt)
        self.user = user.encode() if user is not None else None
        self.password = password.encode() if password is not None else None

    def check(self, server, session, envelope, mechanism, data):
        with open(os.path.join(self.folder, "auth.log"), "a") as f:
            f.write("%s %r\n" % (mechanism, getattr(data, "login", None)))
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

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if "MAIL" in self.refuse:
            return "553 5.1.8 Sender refused by the test"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        self._log_envelope("MAIL %s %s" % (address, " ".join(mail_options)))
        return "250 OK"

    def _log_envelope(self, line):
        with open(os.path.join(self.folder, "envelope.log"), "a", encoding="utf-8") as f:
            f.write(line.rstrip() + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse_rcpt:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        self._log_envelope("RCPT %s" % address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if "DATA" in self.refuse:
            return "554 5.6.0 Message refused by the test"
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        # UTF-8 addresses (SMTPUTF8) are kept as they came, not as \u escapes.
        with open(base + ".json", "w", encoding="utf-8") as f:
            login = session.login_data
            if isinstance(login, LoginPassword):
                login = login.login
            tls = server.transport.get_extra_info("ssl_object")
            json.dump({"mail_from": envelope.mail_from,
                       "tls_version": tls.version() if tls else None,
                       "tls_resumed": tls.session_reused if tls else None,
                       "tls_server_name": getattr(tls, "server_name_seen", None) if tls else None,
                       "login": login.decode("utf-8") if login else None,
                       "rcpt_tos": envelope.rcpt_tos,
                       "mail_options": envelope.mail_options}, f, ensure_ascii=False)
        return "250 Message accepted for delivery"


class StrictSMTP(SMTP):
    """Answers the verbs named in refuse with a permanent error (and ends the session at QUIT)."""

    refuse = set()

    async def smtp_EHLO(self, hostname):
        if "EHLO" in self.refuse:
            await self.push("502 5.5.1 EHLO refused by the test")
            return
        await super().smtp_EHLO(hostname)

    @syntax("AUTH <mechanism>")
    async def smtp_AUTH(self, arg):
        # Logged before the server judges it: a refusal (no TLS yet, unknown mechanism) must not
        # hide that the client sent it.
        with open(os.path.join(self.event_handler.folder, "auth.log"), "a") as f:
            f.write("AUTH %s [%s]\n" % (arg, "TLS" if self._tls_protocol else "clear"))
        await super().smtp_AUTH(arg)

    async def smtp_QUIT(self, arg):
        if "QUIT" in self.refuse:
            await self.push("500 5.5.1 QUIT refused by the test")
            self.transport.close()
            return
        await super().smtp_QUIT(arg)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--implicit", action="store_true")
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--refuse-rcpt", action="append", default=[])
    ap.add_argument("--port", type=int, default=0, help="listen here instead of a free port")
    ap.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8 (RFC 6531)")
    ap.add_argument("--data-size-limit", type=int, default=None,
                    help="largest message taken, in bytes (aiosmtpd's default: 32 MiB)")
    args = ap.parse_args()
    store = Store(args.out, args.user, args.password, args.refuse, args.refuse_rcpt)
    StrictSMTP.refuse = set(args.refuse)
    loop = asyncio.get_running_loop()
    options = {}
    if args.user is not None:
        options = dict(authenticator=store.check, auth_require_tls=False)
    else:
        options = dict(auth_exclude_mechanism=["PLAIN", "LOGIN", "CRAM-MD5", "CRAM-SHA1"])
    tls = None
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

        def note_server_name(sslobj, name, context):
            sslobj.server_name_seen = name
        tls.sni_callback = note_server_name
        if not args.implicit:
            # Credentials only through TLS: a client that did not upgrade is refused.
            options.update(tls_context=tls, auth_require_tls=True)
    if args.data_size_limit is not None:
        options.update(data_size_limit=args.data_size_limit)
    server = await loop.create_server(
        lambda: StrictSMTP(store, hostname="testserver", decode_data=False,
                           enable_SMTPUTF8=args.smtputf8, **options),
        "127.0.0.1", args.port, ssl=tls if args.implicit else None)
    port = server.sockets[0].getsockname()[1]
    print("PORT", port, flush=True)
    # Stop when the test closes our stdin.
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())

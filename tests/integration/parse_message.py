#!/usr/bin/python3
"""Decodes a stored message with Python's email package, independently of the client.

Prints one line per value: a key, a space, and the value in Base64 (text values as UTF-8), so
the test can compare the decoded values with what it sent byte for byte:
  subject, from-name, from-addr, to-name, to-addr, body, body-cte, attachment-name,
  attachment-type, attachment-data, defect
With --smtputf8 (a message whose header carries UTF-8 addresses, RFC 6532) it reads with the
SMTPUTF8 policy and adds the structured header's addresses: from-mailbox, to-mailbox, cc-mailbox.
"""
import base64
import sys
from email import message_from_bytes, policy
from email.header import decode_header, make_header
from email.utils import getaddresses


def out(key, value):
    if value is None:
        value = b""
    if isinstance(value, str):
        # Raw 8-bit header bytes come back as surrogate escapes: give back the bytes as sent.
        value = value.encode("utf-8", "surrogateescape")
    print(key, base64.b64encode(value).decode("ascii"))


def display_name(name):
    # The address parser of the current policy keeps the space between adjacent encoded words
    # of a display name, which RFC 2047 says to drop; the older decoder drops it.
    if "=?" not in name:
        return name
    return str(make_header(decode_header(name)))


def main():
    utf8 = "--smtputf8" in sys.argv[1:]
    path = [a for a in sys.argv[1:] if a != "--smtputf8"][0]
    with open(path, "rb") as f:
        data = f.read()
    msg = message_from_bytes(data, policy=policy.SMTPUTF8 if utf8 else policy.default)
    # Header values as received (unfolded), raw 8-bit bytes kept as surrogate escapes.
    raw = {}
    for name, value in msg.raw_items():
        raw.setdefault(name.lower(), []).append(value.replace("\r", "").replace("\n", ""))
    for defect in msg.defects:
        out("defect", type(defect).__name__)
    out("subject", str(msg["Subject"]))
    for key, field in (("from", "From"), ("to", "To")):
        for name, addr in getaddresses(raw.get(field.lower(), [])):
            out(key + "-name", display_name(name))
            out(key + "-addr", addr)
    if utf8:
        for key, field in (("from", "From"), ("to", "To"), ("cc", "Cc")):
            header = msg[field]
            for address in getattr(header, "addresses", ()):
                out(key + "-mailbox", address.addr_spec)
    body = msg.get_body(preferencelist=("plain",))
    if body is not None:
        out("body", body.get_content())
        out("body-cte", body.get("Content-Transfer-Encoding", ""))
        for defect in body.defects:
            out("defect", type(defect).__name__)
    for part in msg.iter_attachments():
        out("attachment-name", part.get_filename())
        out("attachment-type", part.get_content_type())
        out("attachment-data", part.get_payload(decode=True))
        for defect in part.defects:
            out("defect", type(defect).__name__)


if __name__ == "__main__":
    main()

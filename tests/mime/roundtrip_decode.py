"""Decodes what the MIME encoders produced, with Python's own decoders.

Input: one case per line, "<kind> <charset> <hex payload>". Output: one line per case, the hex of
the decoded bytes (text kinds: of the decoded text in UTF-8), or "ERR <reason>".
  conv  payload is text in <charset>
  b64   Base64, possibly in lines
  qp    quoted-printable
  hdr   a header value of encoded words; the charsets found follow the hex
"""
import base64
import binascii
import email.header
import quopri
import sys


def decode(kind, charset, data):
    if kind == "conv":
        return data.decode(charset).encode("utf-8").hex()
    if kind == "b64":
        return base64.b64decode(data.replace(b"\r\n", b""), validate=True).hex()
    if kind == "qp":
        decoded = quopri.decodestring(data)
        if binascii.a2b_qp(data) != decoded:
            return "ERR quopri and binascii disagree"
        return decoded.hex()
    if kind == "hdr":
        text, charsets = "", []
        for part, cs in email.header.decode_header(data.decode("ascii")):
            if isinstance(part, bytes):
                part = part.decode(cs or "ascii")
            text += part
            charsets.append(cs or "-")
        return text.encode("utf-8").hex() + " " + ",".join(charsets)
    return "ERR unknown kind " + kind


def main():
    with open(sys.argv[1], encoding="ascii") as src, open(sys.argv[2], "w") as dst:
        for line in src:
            kind, charset, payload = (line.rstrip("\n").split(" ") + [""])[:3]
            try:
                result = decode(kind, charset, bytes.fromhex(payload))
            except Exception as e:  # every failure is reported for its own case
                result = "ERR " + type(e).__name__ + ": " + str(e).replace("\n", " ")
            dst.write(result + "\n")


if __name__ == "__main__":
    main()

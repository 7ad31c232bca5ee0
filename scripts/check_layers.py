#!/usr/bin/env python3
"""Fails when a library includes a layer above it.

The layers stand on each other in this order: platform (operating-system services), mime
(encodings, charsets), sasl (authentication: digests, SASLprep, SCRAM, NTLM messages) on mime,
net (sockets, TLS, proxies; its HTTP proxy tunnel speaks NTLM with sasl's messages), smtp on all
of them, logging on platform, the settings diagnosis on smtp, app and cli on top. A folder may
include its own headers and those of the folders it stands on; quoted includes are read, system
headers are not. Usage: check_layers.py [source-root]
"""

import os
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "mime": {"platform", "mime"},
    "sasl": {"platform", "mime", "sasl"},
    "net": {"platform", "mime", "sasl", "net"},
    "smtp": {"platform", "mime", "sasl", "net", "smtp"},
    "logging": {"platform", "logging"},
    "diagnose": {"platform", "mime", "sasl", "net", "smtp", "diagnose"},
    "app": {"platform", "mime", "sasl", "net", "smtp", "logging", "diagnose", "app"},
    "cli": {"platform", "mime", "sasl", "net", "smtp", "logging", "diagnose", "app", "cli"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def violations(root):
    for folder, allowed in sorted(ALLOWED.items()):
        top = os.path.join(root, folder)
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".inl")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if m and m.group(1) in ALLOWED and m.group(1) not in allowed:
                            rel = os.path.relpath(path, root)
                            yield f"{rel}:{number}: {folder}/ must not include {m.group(1)}/"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layering")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())

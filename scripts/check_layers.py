#!/usr/bin/env python3
"""Fails when a library includes a layer above it, or puts its code in another folder's namespace.

The layers stand on each other in this order: platform (operating-system services), mime
(encodings, charsets), sasl (authentication: digests, SASLprep, SCRAM, NTLM messages) on mime,
net (sockets, TLS, proxies; its HTTP proxy tunnel speaks NTLM with sasl's messages), smtp on all
of them, logging on platform, the settings diagnosis on smtp, discovery (from an address to candidate servers, each diagnosed)
on the diagnosis, app and cli on top. A folder may
include its own headers and those of the folders it stands on; quoted includes are read, system
headers are not.

Each folder's code lives in its own namespace (app's send procedure in `sendmail`), so that a
name says where it is defined. A block that only declares classes of another namespace ahead
(`namespace sasl { class ScramClient; }`) is no code of that namespace and passes.

Usage: check_layers.py [source-root]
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
    "discover": {"platform", "mime", "sasl", "net", "smtp", "diagnose", "discover"},
    "app": {"platform", "mime", "sasl", "net", "smtp", "logging", "diagnose", "discover", "app"},
    "cli": {"platform", "mime", "sasl", "net", "smtp", "logging", "diagnose", "discover", "app",
            "cli"},
}
# The namespaces a folder's code may open at file level.
NAMESPACES = {folder: {folder} for folder in ALLOWED}
NAMESPACES["app"] = {"sendmail"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
OPEN = re.compile(r"^namespace\s+([A-Za-z_][\w:]*)?\s*\{")
CLOSE = re.compile(r"^\}\s*//\s*namespace")
AHEAD = re.compile(r"^\s*(class|struct)\s+\w+\s*;\s*$")


def forward_only(lines, start):
    """True when the block opened at lines[start] holds declarations ahead and nothing else."""
    for text in lines[start + 1:]:
        if text.startswith("}"):
            return True
        if text.strip() and not AHEAD.match(text):
            return False
    return False


def sources(root, folder):
    for dirpath, _, files in os.walk(os.path.join(root, folder)):
        for name in sorted(files):
            if name.endswith((".h", ".cpp", ".inl")):
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield os.path.relpath(path, root), f.read().splitlines()


def violations(root):
    for folder, allowed in sorted(ALLOWED.items()):
        for rel, lines in sources(root, folder):
            depth = 0
            for number, text in enumerate(lines, 1):
                m = INCLUDE.match(text)
                if m and m.group(1) in ALLOWED and m.group(1) not in allowed:
                    yield f"{rel}:{number}: {folder}/ must not include {m.group(1)}/"
                m = OPEN.match(text)
                if m and not text.rstrip().endswith("}"):
                    name = (m.group(1) or "").split("::")[0]
                    if depth == 0 and name and name not in NAMESPACES[folder] and not forward_only(
                            lines, number - 1):
                        yield f"{rel}:{number}: {folder}/ code must not open namespace {name}"
                    if not forward_only(lines, number - 1):
                        depth += 1
                elif CLOSE.match(text) and depth > 0:
                    depth -= 1


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} violation(s) of the layering")
        return 1
    print("layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())

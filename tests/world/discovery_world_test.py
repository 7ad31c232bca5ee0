#!/usr/bin/env python3
"""The command-line program finds outgoing settings from an address inside a world in a box
(tests/world/world.py): each source alone, sources that agree and that disagree, a host outside
the domain that must not see the password, plain-HTTP autoconfig, SRV "." records, a domain with
nothing at all, a name server that never answers; and the diagnosis of a host on its real default
ports. Run as a user runs it; its exit code, JSON report (checked against the schema) and the
mail servers' logs are what counts.

Usage: discovery_world_test.py PATH-TO-smtptest-cli SOURCE-DIR
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import world  # noqa: E402

world.enter()

CLI, SOURCE = sys.argv[1], sys.argv[2]
M, E, DEAD, H = world.MAIL_IP, world.EVIL_IP, world.DEAD_IP, world.HTTP_IP

DNS = [
    # srv.test: only _submissions (TLS from the first byte); srv2.test: only _submission.
    "--srv-host=_submissions._tcp.srv.test,out.srv.test,465,0,0",
    f"--host-record=out.srv.test,{M}",
    "--srv-host=_submission._tcp.srv2.test,out.srv2.test,587,0,0",
    f"--host-record=out.srv2.test,{M}",
    # ac.test: only the autoconfig file; wk.test: only the well-known one.
    f"--host-record=autoconfig.ac.test,{H}",
    f"--host-record=relay.ac.test,{M}",
    f"--host-record=wk.test,{H}",
    f"--host-record=relay.wk.test,{M}",
    # hosted.test: MX at a provider whose autoconfig file names its own server.
    "--mx-host=hosted.test,mx1.hoster.test,10",
    f"--host-record=autoconfig.hoster.test,{H}",
    f"--host-record=smtp.hoster.test,{M}",
    # guess.test: only smtp.guess.test exists.
    f"--host-record=smtp.guess.test,{M}",
    # agree.test: SRV, autoconfig file and guess name the same server.
    "--srv-host=_submission._tcp.agree.test,smtp.agree.test,587,0,0",
    f"--host-record=autoconfig.agree.test,{H}",
    f"--host-record=smtp.agree.test,{M}",
    # disagree.test: SRV names a dead host first; the autoconfig file a working one.
    "--srv-host=_submission._tcp.disagree.test,old.disagree.test,587,0,0",
    f"--host-record=old.disagree.test,{DEAD}",
    f"--host-record=autoconfig.disagree.test,{H}",
    f"--host-record=new.disagree.test,{M}",
    # foreign.test: MX at a provider whose file names a host outside both domains.
    "--mx-host=foreign.test,mx.badhost.test,10",
    f"--host-record=autoconfig.badhost.test,{H}",
    f"--host-record=smtp.evil.test,{E}",
    # plainhttp.test: the file only over plain HTTP, naming a host outside the domain.
    f"--host-record=autoconfig.plainhttp.test,{H}",
    f"--host-record=smtp.elsewhere.test,{E}",
    # dot.test: both SRV records say "not offered"; the guess works.
    "--srv-host=_submissions._tcp.dot.test",
    "--srv-host=_submission._tcp.dot.test",
    f"--host-record=smtp.dot.test,{M}",
]
XML = world.autoconfig_xml
FILES = {
    ("https", "autoconfig.ac.test", "/mail/config-v1.1.xml"):
        XML("relay.ac.test", 587, "STARTTLS", "%EMAILLOCALPART%"),
    ("https", "wk.test", "/.well-known/autoconfig/mail/config-v1.1.xml"):
        XML("relay.wk.test", 465, "SSL"),
    ("https", "autoconfig.hoster.test", "/mail/config-v1.1.xml"):
        XML("smtp.hoster.test", 465, "SSL"),
    ("https", "autoconfig.agree.test", "/mail/config-v1.1.xml"):
        XML("smtp.agree.test", 587, "STARTTLS"),
    ("https", "autoconfig.disagree.test", "/mail/config-v1.1.xml"):
        XML("new.disagree.test", 465, "SSL"),
    ("https", "autoconfig.badhost.test", "/mail/config-v1.1.xml"):
        XML("smtp.evil.test", 587, "STARTTLS"),
    ("http", "autoconfig.plainhttp.test", "/mail/config-v1.1.xml"):
        XML("smtp.elsewhere.test", 587, "STARTTLS"),
}
NAMES = ["out.srv.test", "out.srv2.test", "autoconfig.ac.test", "relay.ac.test", "wk.test",
         "relay.wk.test", "autoconfig.hoster.test", "smtp.hoster.test", "smtp.guess.test",
         "autoconfig.agree.test", "smtp.agree.test", "autoconfig.disagree.test",
         "new.disagree.test", "old.disagree.test", "autoconfig.badhost.test", "smtp.evil.test",
         "autoconfig.plainhttp.test", "smtp.elsewhere.test", "smtp.dot.test"]

# address, expected exit code, recommended (host, port, transport, source, login) or None,
# candidate checks [(host, port, sources, logged_in)], finding ids that must be there.
CASES = [
    ("srv alone (submissions)", "tester@srv.test", 0,
     ("out.srv.test", 465, "implicit", "srv-submissions", "tester@srv.test"),
     [("out.srv.test", 465, ["srv-submissions"], True)], []),
    ("srv alone (submission)", "tester@srv2.test", 0,
     ("out.srv2.test", 587, "starttls", "srv-submission", "tester@srv2.test"),
     [("out.srv2.test", 587, ["srv-submission"], True)], []),
    ("autoconfig alone, local part as login", "tester@ac.test", 0,
     ("relay.ac.test", 587, "starttls", "autoconfig", "tester"),
     [("relay.ac.test", 587, ["autoconfig"], True)], []),
    ("well-known autoconfig alone", "tester@wk.test", 0,
     ("relay.wk.test", 465, "implicit", "autoconfig-well-known", "tester@wk.test"),
     [("relay.wk.test", 465, ["autoconfig-well-known"], True)], []),
    ("MX host's autoconfig alone", "tester@hosted.test", 0,
     ("smtp.hoster.test", 465, "implicit", "mx-autoconfig", "tester@hosted.test"),
     [("smtp.hoster.test", 465, ["mx-autoconfig"], True)], []),
    ("guess alone", "tester@guess.test", 0,
     ("smtp.guess.test", None, None, "guess", "tester@guess.test"),
     [("smtp.guess.test", 587, ["guess"], True), ("mail.guess.test", 587, ["guess"], False)], []),
    ("several agreeing", "tester@agree.test", 0,
     ("smtp.agree.test", 587, "starttls", "srv-submission", "tester@agree.test"),
     [("smtp.agree.test", 587, ["srv-submission", "autoconfig", "guess"], True)], []),
    ("several disagreeing: the one that works wins", "tester@disagree.test", 0,
     ("new.disagree.test", 465, "implicit", "autoconfig", "tester@disagree.test"),
     [("old.disagree.test", 587, ["srv-submission"], False),
      ("new.disagree.test", 465, ["autoconfig"], True)], ["candidate_fails"]),
    ("autoconfig naming a host outside the domain", "tester@foreign.test", 11, None,
     [("smtp.evil.test", 587, ["mx-autoconfig"], False)], ["login_not_tried"]),
    ("plain-HTTP autoconfig", "tester@plainhttp.test", 11, None,
     [("smtp.elsewhere.test", 587, ["autoconfig-http"], False)],
     ["plain_http_autoconfig", "login_not_tried"]),
    ("SRV records saying not offered", "tester@dot.test", 0,
     ("smtp.dot.test", None, None, "guess", "tester@dot.test"), [], ["srv_not_offered"]),
    ("a domain with nothing at all", "tester@nothing.test", 11, None, [], ["nothing_found"]),
]


def run_cli(args, timeout=30):
    env = dict(os.environ, SMTPTEST_PASSWORD=world.PASSWORD, LANG="C.UTF-8")
    start = time.monotonic()
    p = subprocess.run([CLI] + args, capture_output=True, text=True, env=env, timeout=timeout)
    return p, time.monotonic() - start


def schema_errors(document):
    try:
        import jsonschema
    except ImportError:
        return ""
    with open(os.path.join(SOURCE, "docs", "diagnosis.schema.json")) as f:
        schema = json.load(f)
    try:
        jsonschema.validate(document, schema)
        return ""
    except jsonschema.ValidationError as e:
        return str(e)[:2000]


def check_case(w, name, address, code, rec, candidates, findings):
    problems = []
    evil_before = w.log(w.evil_log)
    p, took = run_cli(["--diagnose", "--address", address, "--cacert", w.ca, "--json",
                       "--timeout", "8"])
    if p.returncode != code:
        problems.append(f"exit {p.returncode}, wanted {code}; stderr: {p.stderr[-500:]}")
    try:
        doc = json.loads(p.stdout)
    except ValueError:
        return problems + [f"stdout is no JSON: {p.stdout[:500]}"]
    if world.PASSWORD in p.stdout or world.PASSWORD in p.stderr:
        problems.append("the password shows in the output")
    err = schema_errors(doc)
    if err:
        problems.append("schema: " + err)
    got = doc.get("recommended")
    if rec is None:
        if got is not None:
            problems.append(f"recommended {got['host']}:{got['port']}, wanted none")
    elif got is None:
        problems.append("nothing recommended; candidates: " + json.dumps(
            [(c["host"], c["port"], c["result"]) for c in doc["candidates"]]))
    else:
        host, port, transport, source, login = rec
        want = {"host": host, "port": port, "transport": transport, "source": source,
                "login": login}
        for key, value in want.items():
            if value is not None and got.get(key) != value:
                problems.append(f"recommended {key} {got.get(key)!r}, wanted {value!r}")
        if not got.get("mechanism"):
            problems.append("recommended without a mechanism that logged in")
    for host, port, sources, logged_in in candidates:
        found = [c for c in doc["candidates"] if c["host"] == host and c["port"] == port]
        if not found:
            problems.append(f"no candidate {host}:{port}")
            continue
        c = found[0]
        if c["sources"] != sources:
            problems.append(f"{host}:{port} sources {c['sources']}, wanted {sources}")
        if c["logged_in"] != logged_in:
            problems.append(f"{host}:{port} logged_in {c['logged_in']}: {c['result']}")
    ids = {f["id"] for f in doc["findings"]}
    for f in findings:
        if f not in ids:
            problems.append(f"finding {f} missing; got {sorted(ids)}")
    # Nothing outside the address's domain (the evil server) ever sees AUTH.
    if w.log(w.evil_log)[len(evil_before):].count("AUTH command"):
        problems.append("the server outside the domain was sent AUTH")
    if took > 9.5:
        problems.append(f"took {took:.1f} s with a time limit of 8 s")
    return problems


def check_text_report(w):
    """The text report names each source and the recommendation."""
    p, _ = run_cli(["--diagnose", "-s", "tester@disagree.test", "--cacert", w.ca])
    problems = []
    if p.returncode != 0:
        problems.append(f"-s ADDRESS: exit {p.returncode}: {p.stderr[-300:]}")
    for text in ("Settings for tester@disagree.test", "SRV _submission._tcp.disagree.test",
                 "old.disagree.test:587", "new.disagree.test:465", "(from autoconfig)",
                 "Diagnosis of new.disagree.test"):
        if text not in p.stdout:
            problems.append(f"-s ADDRESS: text report lacks {text!r}")
    return problems


def check_trust_host(w):
    """--trust-host lets the password go to the outside host (which then refuses nothing)."""
    before = w.log(w.evil_log)
    p, _ = run_cli(["--diagnose", "--address", "tester@foreign.test", "--cacert", w.ca,
                    "--trust-host", "smtp.evil.test", "--json"])
    problems = []
    doc = json.loads(p.stdout) if p.stdout.startswith("{") else {}
    rec = doc.get("recommended") or {}
    if p.returncode != 0 or rec.get("host") != "smtp.evil.test":
        problems.append(f"--trust-host: exit {p.returncode}, recommended {rec.get('host')}")
    if "AUTH command" not in w.log(w.evil_log)[len(before):]:
        problems.append("--trust-host: the allowed host saw no AUTH")
    return problems


def check_slow_dns(w):
    """A name server that never answers: the run still ends within its time limit."""
    p, took = run_cli(["--diagnose", "--address", "tester@slow.test", "--cacert", w.ca,
                       "--json", "--timeout", "3"])
    problems = []
    if took > 4.0:
        problems.append(f"slow DNS: took {took:.1f} s with a time limit of 3 s")
    if p.returncode != 11:
        problems.append(f"slow DNS: exit {p.returncode}, wanted 11")
    try:
        doc = json.loads(p.stdout)
        if "lookup_timeout" not in {f["id"] for f in doc["findings"]}:
            problems.append("slow DNS: no lookup_timeout finding")
    except ValueError:
        problems.append(f"slow DNS: no JSON: {p.stdout[:300]}")
    return problems


def check_default_ports(w):
    """The diagnosis of a host on its real default ports: 465 speaks TLS from the first byte,
    587 and 25 offer STARTTLS, and the login works."""
    p, _ = run_cli(["--diagnose", "-s", "smtp.guess.test", "-u", "tester@guess.test",
                    "--cacert", w.ca, "--json"])
    problems = []
    if p.returncode != 0:
        return [f"default ports: exit {p.returncode}: {p.stderr[-300:]}"]
    doc = json.loads(p.stdout)
    ports = {x["port"]: x for x in doc["ports"]}
    if sorted(ports) != [25, 465, 587, 2525]:
        problems.append(f"default ports: probed {sorted(ports)}")
    imp = ports.get(465, {}).get("implicit_tls") or {}
    if imp.get("greeting_code") != 220 or not (imp.get("tls") or {}).get("verified"):
        problems.append("default ports: 465 did not greet over verified TLS")
    for port in (25, 587):
        ehlo = (ports.get(port, {}).get("clear") or {}).get("ehlo") or {}
        if not ehlo.get("starttls"):
            problems.append(f"default ports: {port} offers no STARTTLS")
    if ports.get(2525, {}).get("clear", {}).get("connect") != "refused":
        problems.append("default ports: 2525 is not reported refused")
    if not doc.get("working"):
        problems.append("default ports: nothing worked")
    return problems


def main():
    w = world.World(DNS, FILES, NAMES, slow_domains=["slow.test"])
    failures = 0
    try:
        for name, address, code, rec, cands, finds in CASES:
            problems = check_case(w, name, address, code, rec, cands, finds)
            print(("ok   " if not problems else "FAIL ") + name)
            for problem in problems:
                print("       " + problem)
            failures += bool(problems)
        for check in (check_text_report, check_trust_host, check_slow_dns, check_default_ports):
            problems = check(w)
            print(("ok   " if not problems else "FAIL ") + check.__doc__.splitlines()[0])
            for problem in problems:
                print("       " + problem)
            failures += bool(problems)
    finally:
        w.close()
    print(f"{failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
